// Debian's gdb-multiarch against the GDB server on a board running the image: from a breakpoint at
// the controller's entry, each of 19 `stepi` lands on the next instruction of a trace of the image,
// into every call the controller makes (the float routines), as a step of one instruction does on
// the chip.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "host/gdb/gdb_server.hpp"
#include "sim/board/board.hpp"
#include "tests/support/instruction_trace.hpp"

extern char** environ;

namespace {

constexpr std::size_t kSteps = 19;

TEST(GdbStepi, NineteenStepsFromTheControllersEntryFollowTheTrace) {
    ASSERT_EQ(::access(GDB_MULTIARCH, X_OK), 0) << "gdb-multiarch not found at " GDB_MULTIARCH;
    sim::ImuTruth tilt;  // 20 degrees of roll: the controller works on non-zero numbers
    tilt.accel_g[1] = std::sin(20 * M_PI / 180);
    tilt.accel_g[2] = std::cos(20 * M_PI / 180);
    sim::ConstantImuSource imu{tilt};
    sim::BoardOptions o;
    o.image = KEL_ELF;
    o.imu = &imu;
    const auto want = rigtest::traced_path(o, "pid_SingleAxis", kSteps + 1);
    ASSERT_EQ(want.size(), kSteps + 1);

    sim::Board board(o);
    board.boot();
    rig::gdb::GdbServer server(board, rig::net::ListenAddress{}, true);
    board.set_debug_agent(&server);

    const auto dir = std::filesystem::temp_directory_path();
    const std::string tag = std::to_string(::getpid());
    const std::string script = (dir / ("rig_stepi_" + tag + ".gdb")).string();
    const std::string out = (dir / ("rig_stepi_" + tag + ".out")).string();
    {
        std::ofstream s(script);
        char entry[16];
        std::snprintf(entry, sizeof entry, "0x%x", board.symbol("pid_SingleAxis") & ~1u);
        s << "set pagination off\nset confirm off\ntarget extended-remote " << server.address() << "\n"
          << "break *" << entry << "\ncontinue\nprintf \"@@pc %x\\n\", $pc\n";
        for (std::size_t i = 0; i < kSteps; ++i) s << "stepi\nprintf \"@@pc %x\\n\", $pc\n";
        s << "delete\ndetach\n";
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string args[] = {GDB_MULTIARCH, "-batch", "-nx", "-x", script, KEL_ELF};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                    args[4].data(), args[5].data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    bool exited = false;
    // Should gdb go away without detaching, the board runs on instead of waiting for it.
    server.quit_requested = [&] { return exited || (exited = ::waitpid(pid, &status, WNOHANG) == pid); };

    board.send('$');
    const bool line = board.run_until(
        [&] { return !board.received().empty() && board.received().back().byte == '\r'; }, 0.5);
    if (!exited) ::waitpid(pid, &status, 0);
    std::ifstream in(out);
    const std::string g((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(script);
    std::filesystem::remove(out);
    EXPECT_TRUE(line) << "the control cycle did not end after gdb detached\n" << g;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << g;

    std::vector<std::uint32_t> pcs;
    std::istringstream lines(g);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("@@pc ", 0) == 0)
            pcs.push_back(static_cast<std::uint32_t>(std::stoul(l.substr(5), nullptr, 16)));
    EXPECT_EQ(pcs, want) << g;
}

}  // namespace
