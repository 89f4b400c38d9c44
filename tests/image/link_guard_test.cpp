// The linker script refuses images that would silently misbehave: a global that needs a
// constructor (the start-up runs none) and initialised plus zeroed data that leave under 256 bytes
// of RAM for the stack. Each case links a small program against the script; a control links clean.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct LinkResult {
    int status;
    std::string output;
};

LinkResult link_with_script(const std::string& name, const std::string& source) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("kel_link_guard_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto src = dir / (name + ".cpp");
    std::ofstream(src) << source;
    const std::string cmd = std::string(KEL_CXX) +
                            " -mcpu=cortex-m3 -mthumb -Os -ffreestanding -fno-exceptions -fno-rtti"
                            " -fno-threadsafe-statics -nostartfiles --specs=nano.specs -T " KEL_LD " " +
                            src.string() + " -o " + (dir / (name + ".elf")).string() + " 2>&1";
    LinkResult r{0, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return {-1, "popen failed"};
    std::array<char, 512> buf;
    while (fgets(buf.data(), buf.size(), p) != nullptr) r.output += buf.data();
    r.status = pclose(p);
    std::filesystem::remove_all(dir);
    return r;
}

const char* const kBase = R"(
extern "C" void Reset_Handler(void) { for (;;) {} }
__attribute__((section(".isr_vector"), used)) void (*const vectors[2])(void) = {nullptr, Reset_Handler};
)";

TEST(LinkGuard, PlainProgramLinks) {
    auto r = link_with_script("plain", std::string(kBase) + "int counter = 3; int zeroed[100];\n");
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST(LinkGuard, GlobalWithConstructorFailsTheLink) {
    const char* const cases[] = {
        "extern int f(); int g = f(); int f() { return 1; }\n",
        "struct S { S(); int v; }; S::S() : v(2) {} S s;\n",
    };
    for (const char* c : cases) {
        auto r = link_with_script("ctor", std::string(kBase) + c);
        EXPECT_NE(r.status, 0) << c;
        EXPECT_NE(r.output.find("constructor"), std::string::npos) << r.output;
    }
}

TEST(LinkGuard, TooLittleFreeRamFailsTheLink) {
    // 64 KB minus what the stack reservation needs, give or take a few words.
    const std::pair<unsigned, bool> cases[] = {
        {65536 - 256 - 64, true}, {65536 - 256 + 4, false}, {65536, false}};
    for (const auto& [bytes, links] : cases) {
        auto r = link_with_script(
            "ram", std::string(kBase) + "char big[" + std::to_string(bytes) + "] __attribute__((used));\n");
        EXPECT_EQ(r.status == 0, links) << bytes << " bytes: " << r.output;
    }
}

}  // namespace
