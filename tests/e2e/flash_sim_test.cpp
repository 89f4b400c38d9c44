// Reflashing the emulated board behind `rig sim --pty` with Debian's stm32flash and with `rig flash`:
// the ROM bootloader on the same pseudo-terminal as the firmware, erase and restore, read-back, refused
// commands, and the new image answering afterwards.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/raw_client.hpp"
#include "tests/e2e/sim_pty.hpp"

extern char** environ;

namespace {

using rigtest::Bytes;
using rigtest::RawClient;
constexpr std::uint8_t kAck = 0x79, kNack = 0x1F;

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

struct ProgramRun {
    int code = -1;
    std::string output;
};

// Runs a program to its end with stdout and stderr captured together.
ProgramRun run_program(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipe_fds[1]);
    ProgramRun r;
    if (rc != 0) {
        ::close(pipe_fds[0]);
        r.output = "cannot start " + args[0];
        return r;
    }
    // A guard against a client stuck on a board that stopped answering, not a measure of speed.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    char buf[4096];
    for (;;) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (std::chrono::steady_clock::now() > guard) {
            ::kill(pid, SIGKILL);
            r.output += "\n[killed by the test's guard]";
            break;
        }
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t k = ::read(pipe_fds[0], buf, sizeof buf);
        if (k <= 0) break;
        r.output.append(buf, static_cast<std::size_t>(k));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

class FlashOnSimPty : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::access(STM32FLASH, X_OK), 0) << "stm32flash not found at " STM32FLASH;
        image = read_file(KEL_BIN_PATH);
        ASSERT_GT(image.size(), 1024u) << KEL_BIN_PATH;
        out = (std::filesystem::temp_directory_path() / ("rom_e2e_" + std::to_string(::getpid()) + ".bin"))
                  .string();
    }
    void TearDown() override { std::filesystem::remove(out); }

    ProgramRun stm32flash(const std::vector<std::string>& action, const std::string& port) {
        std::vector<std::string> args = {STM32FLASH, "-m", "8n1", "-b", "115200"};
        args.insert(args.end(), action.begin(), action.end());
        args.push_back(port);
        return run_program(args);
    }

    // Sends ">" as a terminal program would and waits for the firmware's announcement.
    void enter_rom(rigtest::SimPty& sim, std::size_t entries) {
        {
            RawClient c(sim.path());
            ASSERT_TRUE(c.ok());
            c.write(">");
            const Bytes got = c.read(21, 2000);
            ASSERT_EQ(std::string(got.begin(), got.end()), "Running bootloader...");
        }
        ASSERT_TRUE(sim.wait_for("bootloader entered", entries)) << sim.err();
    }

    // Reads flash from the start, `length` bytes, and checks it holds the image, then erased bytes.
    void expect_flash_holds_image(const std::string& port, std::size_t length) {
        char range[64];
        std::snprintf(range, sizeof range, "0x08000000:%zu", length);
        const auto r = stm32flash({"-r", out, "-S", range}, port);
        ASSERT_EQ(r.code, 0) << r.output;
        const Bytes back = read_file(out);
        ASSERT_EQ(back.size(), length);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), back.begin())) << "read-back differs from kel.bin";
        EXPECT_TRUE(std::all_of(back.begin() + static_cast<long>(image.size()), back.end(),
                                [](std::uint8_t b) { return b == 0xFF; }))
            << "flash beyond the image is not erased";
    }

    Bytes image;
    std::string out;
};

// The telemetry line a "$" gets, or nothing.
std::string poll_once(const std::string& port, int quiet_ms) {
    RawClient c(port);
    c.write("$");
    Bytes got;
    for (Bytes part; (part = c.read(64, quiet_ms)).size() > 0;) {
        got.insert(got.end(), part.begin(), part.end());
        if (got.size() >= 2 && got[got.size() - 2] == '\n' && got.back() == '\r') break;
    }
    return std::string(got.begin(), got.end());
}

TEST_F(FlashOnSimPty, EraseLeavesADeadBoardAndTheRomBringsTheImageBack) {
    rigtest::SimPty sim({"--tilt", "0"});
    ASSERT_FALSE(sim.path().empty());
    ASSERT_TRUE(sim.wait_for("ready after")) << sim.err();
    enter_rom(sim, 1);

    const auto erase = stm32flash({"-o"}, sim.path());
    ASSERT_EQ(erase.code, 0) << erase.output;

    sim.signal(SIGUSR2);
    ASSERT_TRUE(sim.wait_for("core locked up")) << sim.err();
    EXPECT_NE(sim.err().find("(erased flash)"), std::string::npos) << sim.err();
    EXPECT_EQ(poll_once(sim.path(), 500), "") << "a board with erased flash answered";

    sim.signal(SIGUSR1);
    ASSERT_TRUE(sim.wait_for("reset into the bootloader (BOOT0 high)")) << sim.err();
    const auto restore = stm32flash({"-w", KEL_BIN_PATH, "-v", "-g", "0x08000000"}, sim.path());
    ASSERT_EQ(restore.code, 0) << restore.output;
    ASSERT_TRUE(sim.wait_for("Go 0x08000000")) << sim.err();
    ASSERT_TRUE(sim.wait_for("ready after", 2)) << sim.err();

    const std::string line = poll_once(sim.path(), 1000);
    EXPECT_GE(line.size(), 37u) << line;
    EXPECT_LE(line.size(), 46u) << line;
    EXPECT_EQ(line.substr(line.size() >= 2 ? line.size() - 2 : 0), "\n\r");
    const auto r = sim.stop();
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(FlashOnSimPty, ReadBackEqualsTheWrittenImage) {
    rigtest::SimPty sim({"--tilt", "0"});
    ASSERT_TRUE(sim.wait_for("booting")) << sim.err();
    sim.signal(SIGUSR1);
    ASSERT_TRUE(sim.wait_for("bootloader entered")) << sim.err();
    // Erased first, so that only the write can put the image back.
    const auto erase = stm32flash({"-o"}, sim.path());
    ASSERT_EQ(erase.code, 0) << erase.output;
    const auto write = stm32flash({"-w", KEL_BIN_PATH}, sim.path());
    ASSERT_EQ(write.code, 0) << write.output;
    expect_flash_holds_image(sim.path(), image.size() + 2048);
}

TEST_F(FlashOnSimPty, Stm32flashResetRunsItsProgramAndTheChipBootsByBoot0) {
    rigtest::SimPty sim({"--tilt", "0"});
    ASSERT_TRUE(sim.wait_for("booting")) << sim.err();
    sim.signal(SIGUSR1);
    ASSERT_TRUE(sim.wait_for("bootloader entered")) << sim.err();
    // -R puts a small program into SRAM that requests a system reset, and starts it with Go. BOOT0 is
    // still high, so the chip comes back into the ROM, which answers stm32flash again.
    const auto reset = stm32flash({"-R"}, sim.path());
    ASSERT_EQ(reset.code, 0) << reset.output;
    ASSERT_TRUE(sim.wait_for("reset into the bootloader (BOOT0 high)", 2)) << sim.err();
    EXPECT_NE(sim.err().find("Go 0x2000"), std::string::npos) << sim.err();
    const auto id = stm32flash({}, sim.path());
    ASSERT_EQ(id.code, 0) << id.output;
    EXPECT_NE(id.output.find("0x0414"), std::string::npos) << id.output;
}

// Commands a broken client might send after the sync byte, each ending where the ROM refuses it.
struct Corrupt {
    const char* name;
    Bytes bytes;
    Bytes answer;
};

Bytes address(std::uint32_t a, std::uint8_t xor_flip = 0) {
    Bytes b = {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
               static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
    b.push_back(static_cast<std::uint8_t>(b[0] ^ b[1] ^ b[2] ^ b[3] ^ xor_flip));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

TEST_F(FlashOnSimPty, CorruptedCommandsGetANackAndLeaveFlashAlone) {
    // Just past the image's last page: erased, so only the corruption can make a write there fail.
    const std::uint32_t erased = 0x08003800;
    ASSERT_LE(image.size(), erased - 0x08000000u);
    const Bytes data4 = {0x03, 0x11, 0x22, 0x33, 0x44};
    const std::uint8_t good_xor = 0x03 ^ 0x11 ^ 0x22 ^ 0x33 ^ 0x44;
    const std::vector<Corrupt> cases = {
        {"write with a wrong complement", {0x31, 0x00}, {kNack}},
        {"write with a wrong address checksum", cat({{0x31, 0xCE}, address(erased, 0x01)}), {kAck, kNack}},
        {"write outside flash and RAM", cat({{0x31, 0xCE}, address(0x30000000)}), {kAck, kNack}},
        {"write with a wrong data checksum",
         cat({{0x31, 0xCE}, address(erased), data4, {static_cast<std::uint8_t>(good_xor ^ 0x80)}}),
         {kAck, kAck, kNack}},
        {"write over programmed flash",
         cat({{0x31, 0xCE}, address(0x08000100), data4, {good_xor}}),
         {kAck, kAck, kNack}},
        {"page erase with a wrong checksum", {0x43, 0xBC, 0x00, 0x01, 0x00}, {kAck, kNack}},
        {"go with a wrong address checksum", cat({{0x21, 0xDE}, address(0x08000000, 0x10)}), {kAck, kNack}},
    };

    rigtest::SimPty sim({"--tilt", "0"});
    ASSERT_TRUE(sim.wait_for("booting")) << sim.err();
    sim.signal(SIGUSR1);
    ASSERT_TRUE(sim.wait_for("bootloader entered")) << sim.err();
    {
        RawClient c(sim.path());
        ASSERT_TRUE(c.ok());
        c.write(Bytes{0x7F});
        ASSERT_EQ(c.read(1, 2000), Bytes{kAck});
        for (const auto& k : cases) {
            c.write(k.bytes);
            EXPECT_EQ(c.read(k.answer.size(), 2000), k.answer) << k.name;
        }
        // Still in the ROM and in step: a well-formed Get ID is answered.
        c.write(Bytes{0x02, 0xFD});
        EXPECT_EQ(c.read(5, 2000), (Bytes{kAck, 0x01, 0x04, 0x14, kAck}));
    }
    EXPECT_EQ(sim.err().find("Go 0x"), std::string::npos) << sim.err();
    expect_flash_holds_image(sim.path(), erased + 2048 - 0x08000000u);
}

TEST_F(FlashOnSimPty, RigFlashRewritesTheBoardAndTheNewImageAnswers) {
    rigtest::SimPty sim({"--tilt", "0"});
    ASSERT_FALSE(sim.path().empty());
    ASSERT_TRUE(sim.wait_for("ready after")) << sim.err();

    const auto flash =
        rigtest::run_tool({"flash", "--port", sim.path(), "--stm32flash", STM32FLASH, KEL_ELF_PATH});
    ASSERT_EQ(flash.code, 0) << flash.out << flash.err;
    EXPECT_NE(flash.out.find("written, verified and started"), std::string::npos) << flash.out;
    ASSERT_TRUE(sim.wait_for("Go 0x08000000")) << sim.err();
    EXPECT_LT(sim.err().find("bootloader entered"), sim.err().find("Go 0x08000000")) << sim.err();
    ASSERT_TRUE(sim.wait_for("ready after", 2)) << sim.err();

    const auto mon = rigtest::run_tool({"monitor", "--port", sim.path(), "--count", "3", "--timeout", "5"});
    EXPECT_EQ(mon.code, 0) << mon.err;
    EXPECT_NE(mon.out.find("lines_ok=3 lines_bad=0"), std::string::npos) << mon.out;
}

TEST_F(FlashOnSimPty, FlashMonitorWaitsOutTheNewImagesBootAndMonitorsIt) {
    rigtest::SimPty sim({"--tilt", "0"});
    ASSERT_FALSE(sim.path().empty());
    ASSERT_TRUE(sim.wait_for("ready after")) << sim.err();
    const auto csv =
        std::filesystem::temp_directory_path() / ("rig_flash_mon_" + std::to_string(::getpid()) + ".csv");
    const auto r = rigtest::run_tool({"flash", "--port", sim.path(), "--stm32flash", STM32FLASH, "--monitor",
                                      "--count", "5", "--csv", csv.string(), KEL_ELF_PATH});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("written, verified and started"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("board is booting (ESCs arming, about 4 s)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the board has booted"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("lines_ok=5 lines_bad=0 lines_missing=0"), std::string::npos) << r.out;
    // The poll rate is taken over the time the board answered, without the new image's 4 s boot.
    unsigned long polls = 0;
    double duration_s = 0, answering_s = 0, poll_hz = 0;
    const auto summary = r.out.find(" polls=");
    ASSERT_NE(summary, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + summary, " polls=%lu duration_s=%lf answering_s=%lf poll_hz=%lf",
                          &polls, &duration_s, &answering_s, &poll_hz),
              4)
        << r.out;
    EXPECT_GT(duration_s, 3.5) << r.out;
    EXPECT_LT(answering_s, duration_s - 3.5) << r.out;
    // answering_s is printed to the millisecond, a few percent of a run this short
    EXPECT_NEAR(poll_hz, polls / answering_s, 0.05 + 0.05 * poll_hz) << r.out;
    std::ifstream in(csv);
    std::size_t rows = 0;  // beside them, rows of the ESCs' inferred arming in the new image's boot
    for (std::string l; std::getline(in, l);)
        if (l.find(",esc ") == std::string::npos) ++rows;
    EXPECT_EQ(rows, 6u) << "the header and the five lines";
    std::filesystem::remove(csv);
}

TEST(FlashOptions, MonitorOptionsNeedMonitor) {
    const auto r = rigtest::run_tool({"flash", "--port", "/dev/null", "--count", "5", KEL_ELF_PATH});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("--count requires --monitor"), std::string::npos) << r.err;
}

}  // namespace
