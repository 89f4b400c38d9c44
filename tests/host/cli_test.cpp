// Bad input to the `rig` binary: each a non-zero exit and a message that names the problem.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/elf/elf_image.hpp"
#include "elf_builder.hpp"
#include "fake_serial_board.hpp"
#include "run_tool.hpp"

using rigtest::run_tool;

namespace {

const std::string kLine = std::string("1.5000\0@-12.2500\0@100.0000\0@01620@03600\n\r", 41);

class ScratchDir {
  public:
    ScratchDir() {
        char d[] = "/tmp/rig-cli-XXXXXX";
        if (::mkdtemp(d)) path_ = d;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    std::string script(const std::string& name, const std::string& body) const {
        const std::string p = file(name, std::vector<std::uint8_t>(body.begin(), body.end()));
        ::chmod(p.c_str(), 0755);
        return p;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

struct BadInput {
    const char* name;
    std::vector<std::string> args;  // "@PTY" a live pseudo-terminal, "@FILE" a text file, "@BIN" a good
                                    // image, "@X86ELF" an ELF for x86-64
    std::vector<std::string> says;
};

class BadToolInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadToolInput, NonZeroExitAndAClearMessage) {
    ScratchDir dir;
    rigtest::FakeSerialBoard board([](int) { return std::string(); }, /*answers_bootloader=*/false);
    const std::string file = dir.file("plain.txt", {'h', 'i', '\n'});
    const std::string bin = dir.file("kel.bin", rigtest::vector_table(0x20010000, 0x08000101, 1024));
    const std::string x86_elf = dir.file(
        "host.elf", rigtest::build_elf({{PT_LOAD, 0x08000000, rigtest::vector_table(0x20010000, 0x08000101)}},
                                       EM_X86_64));
    std::vector<std::string> args;
    for (auto a : GetParam().args) {
        if (a == "@PTY") a = board.path();
        if (a == "@FILE") a = file;
        if (a == "@BIN") a = bin;
        if (a == "@X86ELF") a = x86_elf;
        args.push_back(a);
    }
    const auto r = run_tool(args, {"PATH=/usr/bin:/bin"});
    EXPECT_NE(r.code, 0) << r.out << r.err;
    for (const auto& s : GetParam().says)
        EXPECT_NE(r.err.find(s), std::string::npos) << "want: " << s << "\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadToolInput,
    ::testing::Values(
        BadInput{"MonitorMissingPort",
                 {"monitor", "--port", "/dev/nonexistent-tty"},
                 {"cannot open serial port /dev/nonexistent-tty", "No such file"}},
        BadInput{"MonitorDevNull",
                 {"monitor", "--port", "/dev/null"},
                 {"/dev/null is not a serial port", "not a terminal"}},
        BadInput{
            "MonitorRegularFile", {"monitor", "--port", "@FILE"}, {"is not a serial port", "not a terminal"}},
        BadInput{"MonitorNoPort", {"monitor"}, {"--port"}},
        BadInput{"MonitorRateZero",
                 {"monitor", "--port", "@PTY", "--rate", "0"},
                 {"--rate '0' is not a poll rate", "'max'"}},
        BadInput{"MonitorRateText",
                 {"monitor", "--port", "@PTY", "--rate", "fast"},
                 {"--rate 'fast' is not a poll rate"}},
        BadInput{"MonitorRateNegative", {"monitor", "--port", "@PTY", "--rate", "-5"}, {"--rate '-5'"}},
        BadInput{"MonitorCountZero",
                 {"monitor", "--port", "@PTY", "--count", "0"},
                 {"--count: '0': give a number of lines: a whole number from 1 to 1000000000000"}},
        BadInput{"MonitorCountNegative",
                 {"monitor", "--port", "@PTY", "--count", "-5"},
                 {"'-5': give a number of lines"}},
        BadInput{"SimSeedNegative",
                 {"sim", "--seed", "-1"},
                 {"--seed: '-1': give a seed: a whole number from 0 to"}},
        BadInput{"SimSeedTooLarge", {"sim", "--seed", "99999999999999999999999"}, {"give a seed"}},
        BadInput{"MonitorTimeoutText", {"monitor", "--port", "@PTY", "--timeout", "soon"}, {"--timeout"}},
        BadInput{"MonitorWebPortText",
                 {"monitor", "--port", "@PTY", "--web", "web"},
                 {"--web 'web'", "HOST:PORT"}},
        BadInput{"MonitorCsvUnwritable",
                 {"monitor", "--port", "@PTY", "--csv", "/nonexistent/dir/x.csv"},
                 {"cannot write the CSV file /nonexistent/dir/x.csv"}},
        BadInput{"SimMistypedOption",
                 {"sim", "--duraton", "5"},
                 {"rig sim: unknown option '--duraton'; did you mean '--duration'?"}},
        BadInput{"SimMistypedOptionWithValue",
                 {"sim", "--tilt=5", "--sede=3"},
                 {"unknown option '--sede'; did you mean '--seed'?"}},
        BadInput{
            "SimUnknownOption", {"sim", "--colour"}, {"unknown option '--colour' (rig sim --help lists"}},
        BadInput{"MistypedCommand",
                 {"simm", "--duration", "5"},
                 {"rig: unknown command 'simm'; did you mean 'sim'?", "monitor, flash, sim"}},
        BadInput{"UnknownCommand", {"colour"}, {"unknown command 'colour'; no command is near it"}},
        BadInput{"FlashImageBeforeAutoPort",
                 {"flash", "/nonexistent/kel.elf"},
                 {"/nonexistent/kel.elf: no such file"}},
        BadInput{"FlashMissingFile",
                 {"flash", "--port", "@PTY", "/nonexistent/kel.elf"},
                 {"/nonexistent/kel.elf: no such file", "Accepted: an ARM ELF"}},
        BadInput{"FlashDirectory", {"flash", "--port", "@PTY", "/tmp"}, {"/tmp: is a directory", "Accepted"}},
        BadInput{
            "FlashDevice", {"flash", "--port", "@PTY", "/dev/zero"}, {"/dev/zero: is a device, not a file"}},
        BadInput{"FlashTextFile",
                 {"flash", "--port", "@PTY", "@FILE"},
                 {"not an image for this board", "Accepted"}},
        BadInput{"FlashHostElf",
                 {"flash", "--port", "@PTY", "/bin/true"},
                 {"an ELF file for x86-64 (machine 62), not for ARM", "Accepted"}},
        BadInput{"FlashNoStm32flash",
                 {"flash", "--port", "@PTY", "--stm32flash", "/nonexistent/stm32flash", "@BIN"},
                 {"stm32flash not found at /nonexistent/stm32flash", "apt-get install stm32flash"}},
        BadInput{"FlashBadBaud",
                 {"flash", "--port", "@PTY", "--baud", "250000", "@BIN"},
                 {"--baud 250000", "115200"}},
        BadInput{"FlashBadParity", {"flash", "--port", "@PTY", "--parity", "odd", "@BIN"}, {"--parity"}},
        BadInput{"FlashMissingPort",
                 {"flash", "--port", "/dev/nonexistent-tty", "--stm32flash", "/bin/true", "@BIN"},
                 {"cannot open serial port /dev/nonexistent-tty"}},
        BadInput{"FlashDevNull",
                 {"flash", "--port", "/dev/null", "--stm32flash", "/bin/true", "@BIN"},
                 {"/dev/null is not a serial port"}},
        BadInput{"FlashNoAnswer",
                 {"flash", "--port", "@PTY", "--stm32flash", "/bin/true", "--timeout", "0.3", "@BIN"},
                 {"the board did not answer '>'", "Running bootloader..."}}),
    [](const auto& info) { return info.param.name; });

TEST(RigFlash, SaysHowToInstallStm32flashWhenItIsNotOnPath) {
    ScratchDir dir;
    rigtest::FakeSerialBoard board([](int) { return std::string(); });
    const std::string bin = dir.file("kel.bin", rigtest::vector_table(0x20010000, 0x08000101, 1024));
    const auto r = run_tool({"flash", "--port", board.path(), bin}, {"PATH=" + dir.path()});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("stm32flash is not installed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("apt-get install stm32flash"), std::string::npos) << r.err;
    EXPECT_EQ(board.bootloader_requests(), 0) << "the board is left alone until the tools are there";
}

// The whole sequence against a fake board and a stand-in for stm32flash that records its arguments and
// the image it was given: ">" first, then stm32flash with write, verify and go, and its exit code.
struct FlashRun {
    const char* name;
    bool elf;
    std::vector<std::string> extra;
    std::vector<std::string> want_args;  // after the program name; "@IMG" the image, "@PTY" the port
    int tool_exit;
};

class RigFlashSequence : public ::testing::TestWithParam<FlashRun> {};

TEST_P(RigFlashSequence, SendsGreaterThanThenRunsStm32flash) {
    const FlashRun& c = GetParam();
    ScratchDir dir;
    rigtest::FakeSerialBoard board([](int) { return kLine; });
    const auto vectors = rigtest::vector_table(0x20010000, 0x08000101, 512, 0x5A);
    const std::string image = c.elf
                                  ? dir.file("kel.elf", rigtest::build_elf({{PT_LOAD, 0x08000000, vectors}}))
                                  : dir.file("kel.bin", vectors);
    const std::string fake =
        dir.script("stm32flash", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.path() + "/args'\n" +
                                     "for a; do case \"$a\" in *.bin) cp \"$a\" '" + dir.path() +
                                     "/written' ;; esac; done\nexit " + std::to_string(c.tool_exit) + "\n");
    std::vector<std::string> args = {"flash", "--port", board.path(), "--stm32flash", fake};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(image);
    const auto r = run_tool(args);
    EXPECT_EQ(r.code, c.tool_exit) << r.out << r.err;
    EXPECT_EQ(board.bootloader_requests(), 1);

    std::ifstream in(dir.path() + "/args");
    std::vector<std::string> got;
    for (std::string a; std::getline(in, a);) got.push_back(a);
    ASSERT_EQ(got.size(), c.want_args.size()) << r.out << r.err;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (c.want_args[i] == "@PTY") {
            EXPECT_EQ(got[i], board.path());
        } else if (c.want_args[i] == "@IMG") {
            if (!c.elf) {
                EXPECT_EQ(got[i], image);
            }
            std::ifstream w(dir.path() + "/written", std::ios::binary);
            std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(w)),
                                              std::istreambuf_iterator<char>());
            EXPECT_EQ(written, vectors) << "the image stm32flash was given";
            if (c.elf) {
                EXPECT_NE(::access(got[i].c_str(), F_OK), 0) << "converted image left behind: " << got[i];
            }
        } else {
            EXPECT_EQ(got[i], c.want_args[i]) << "argument " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RigFlashSequence,
    ::testing::Values(
        // A pty cannot do 8E1 for stm32flash: 8n1 is chosen by itself.
        FlashRun{"BinOnPty",
                 false,
                 {},
                 {"-b", "115200", "-m", "8n1", "-w", "@IMG", "-v", "-g", "0x08000000", "@PTY"},
                 0},
        FlashRun{"ElfConverted",
                 true,
                 {},
                 {"-b", "115200", "-m", "8n1", "-w", "@IMG", "-v", "-g", "0x08000000", "@PTY"},
                 0},
        FlashRun{"EvenParityAsked",
                 false,
                 {"--parity", "even", "--baud", "57600"},
                 {"-b", "57600", "-w", "@IMG", "-v", "-g", "0x08000000", "@PTY"},
                 0},
        FlashRun{"ToolFails",
                 false,
                 {},
                 {"-b", "115200", "-m", "8n1", "-w", "@IMG", "-v", "-g", "0x08000000", "@PTY"},
                 4}),
    [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

// Ctrl-C while stm32flash runs is stm32flash's to handle: rig waits for it, reports its exit code and
// removes the converted image.
TEST(RigFlash, InterruptWhileStm32flashRunsWaitsForIt) {
    ScratchDir dir;
    rigtest::FakeSerialBoard board([](int) { return std::string(); });
    const std::string elf =
        dir.file("kel.elf",
                 rigtest::build_elf({{PT_LOAD, 0x08000000, rigtest::vector_table(0x20010000, 0x08000041)}}));
    const std::string fake =
        dir.script("stm32flash", "#!/bin/sh\nfor a; do case \"$a\" in *.bin) echo \"$a\" > '" + dir.path() +
                                     "/image' ;; esac; done\necho started\nwhile [ ! -e '" + dir.path() +
                                     "/go' ]; do sleep 0.02; done\nexit 5\n");
    rigtest::ToolRun run({"flash", "--port", board.path(), "--stm32flash", fake, elf});
    ASSERT_TRUE(run.wait_for("started"));
    run.interrupt();
    dir.file("go", {});
    const auto r = run.finish();
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    std::ifstream in(dir.path() + "/image");
    std::string image;
    std::getline(in, image);
    ASSERT_FALSE(image.empty());
    EXPECT_NE(::access(image.c_str(), F_OK), 0) << image << " left behind";
}

}  // namespace

namespace {

TEST(RigVersion, NamesTheBuildAndARateAboveTheLineSaysItsMaximum) {
    const auto v = rigtest::run_tool({"--version"});
    EXPECT_EQ(v.code, 0) << v.err;
    EXPECT_EQ(v.out.rfind("rig ", 0), 0u) << v.out;
    EXPECT_EQ(v.out.find("unknown"), std::string::npos) << "built from a git checkout: " << v.out;
    // The image rig sim uses when none is named, by its path and its build id.
    const std::string image = std::filesystem::canonical(KEL_ELF_PATH).string();
    const auto elf = rig::elf::ElfImage::load(image);
    ASSERT_TRUE(elf.build_id());
    EXPECT_NE(v.out.find("\nimage: " + image + ", " + rig::elf::build_id_text(elf) + "\n"), std::string::npos)
        << v.out;

    // Honoured as 'max', and said so with the figure (the port check that follows fails here).
    const auto r = rigtest::run_tool({"monitor", "--rate", "1000", "--port", "/dev/null"});
    EXPECT_NE(r.err.find("--rate 1000 is above what the line allows"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("at most about 180 polls a second"), std::string::npos) << r.err;
}

}  // namespace
