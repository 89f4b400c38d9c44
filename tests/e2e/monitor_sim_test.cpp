// `rig monitor` on the pseudo-terminal of `rig sim --pty`: the whole host path (termios, polling,
// decoding, CSV) against the real image on the emulated board.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "tests/e2e/sim_pty.hpp"

namespace {

// `rig ports` lists the pty of a running `rig sim --pty` beside the adapters, and forgets it once the
// session ended, also one killed outright.
TEST(PortsOnSimPty, ListsRunningSessionsAndForgetsEndedOnes) {
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path() / ("rig_ports_sim_" + std::to_string(::getpid()));
    const fs::path runtime = base / "run", no_adapters = base / "root";
    fs::create_directories(runtime);
    fs::create_directories(no_adapters / "dev");
    fs::permissions(runtime, fs::perms::owner_all);
    const std::vector<std::string> env = {"RIG_RUNTIME_DIR=" + runtime.string()};
    auto ports = [&] { return rigtest::run_tool({"ports", "--root", no_adapters.string()}, env); };
    std::ofstream(runtime / "sim-pty-999999999") << "/dev/pts/0\n";  // a session long gone
    // The entry follows the "pty:" line at once; wait for it rather than race it.
    auto registered = [&](pid_t pid) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(runtime / ("sim-pty-" + std::to_string(pid))) &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(runtime / ("sim-pty-" + std::to_string(pid)));
    };

    std::string listed;
    {
        rigtest::SimPty sim({}, env);
        ASSERT_FALSE(sim.path().empty());
        ASSERT_TRUE(registered(sim.pid()));
        listed = sim.path() + "  the emulated board of rig sim --pty (pid " + std::to_string(sim.pid()) + ")";
        const auto r = ports();
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find(listed), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("(pid 999999999)"), std::string::npos)
            << "a dead session is not listed: " << r.out;
        EXPECT_FALSE(fs::exists(runtime / "sim-pty-999999999"));
    }
    const auto after = ports();
    EXPECT_EQ(after.out.find(listed), std::string::npos) << after.out;
    EXPECT_NE(after.code, 0) << "nothing to list";
    EXPECT_TRUE(fs::is_empty(runtime));

    rigtest::SimPty killed({}, env);
    ASSERT_FALSE(killed.path().empty());
    ASSERT_TRUE(registered(killed.pid()));
    killed.signal(SIGKILL);
    killed.finish();
    EXPECT_EQ(ports().out.find(killed.path() + "  the emulated"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(runtime)) << "its entry is removed by the reader";
    fs::remove_all(base);
}

std::vector<std::vector<std::string>> read_csv(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
        std::vector<std::string> cells;
        std::stringstream s(line);
        for (std::string c; std::getline(s, c, ',');) cells.push_back(c);
        rows.push_back(cells);
    }
    return rows;
}

TEST(MonitorOnSimPty, DecodesLinesOfTheLevelRig) {
    // A level beam: the sensor reads no tilt and the controller leaves both motors at their idle 1650.
    rigtest::SimPty sim({"--tilt", "0"});
    ASSERT_FALSE(sim.path().empty()) << "rig sim --pty printed no 'pty: ' line first";
    EXPECT_EQ(sim.path().rfind("/dev/pts/", 0), 0u) << sim.path();
    ASSERT_TRUE(sim.wait_for("ready after"));

    const std::string csv =
        (std::filesystem::temp_directory_path() / ("monitor_sim_" + std::to_string(::getpid()) + ".csv"))
            .string();
    const auto mon =
        rigtest::run_tool({"monitor", "--port", sim.path(), "--count", "20", "--csv", csv, "--timeout", "5"});
    EXPECT_EQ(mon.code, 0) << mon.err;
    EXPECT_NE(mon.out.find("lines_ok=20 lines_bad=0"), std::string::npos) << mon.out;

    const auto rows = read_csv(csv);
    std::filesystem::remove(csv);
    ASSERT_EQ(rows.size(), 21u);  // header and 20 lines
    EXPECT_EQ(rows[0][0], "t_s");
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 7u);  // the empty event is no cell here
        EXPECT_EQ(rows[i][6], rows[i][0]) << "host_time_s, the earlier name, a copy of t_s";
        EXPECT_LT(std::fabs(std::stod(rows[i][1])), 1.0) << "pitch of a level rig";
        EXPECT_LT(std::fabs(std::stod(rows[i][2])), 1.0) << "roll of a level rig";
        // The sensor's noise moves the controller a few ticks a step, and which noise a step meets depends
        // on when the host's "$" arrives in virtual time (the pty runs on the wall clock): 20 steps have
        // been seen to drift 11 ticks. The two outputs move by the same amount in opposite directions.
        EXPECT_NEAR(std::stoi(rows[i][4]), 1650, 30) << "CH2 compare value";
        EXPECT_NEAR(std::stoi(rows[i][5]), 1650, 30) << "CH4 compare value";
        EXPECT_EQ(std::stoi(rows[i][4]) + std::stoi(rows[i][5]), 3300) << "CH2 and CH4 move oppositely";
    }
    const auto r = sim.stop();
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(MonitorOnSimPty, TiltedRigIsReportedTiltedAndDriven) {
    // Balanced on the pivot (no pendulum torque) and with the motors idle below their zero-throttle
    // pulse, the released beam stays at 10 degrees until the controller acts, however long the monitor
    // takes to start while the board keeps pace with the wall clock.
    rigtest::SimPty sim({"--tilt", "10", "--param", "com_height_m=0"});
    ASSERT_FALSE(sim.path().empty());
    ASSERT_TRUE(sim.wait_for("ready after"));
    const auto mon = rigtest::run_tool({"monitor", "--port", sim.path(), "--count", "30", "--timeout", "5"});
    EXPECT_EQ(mon.code, 0) << mon.err;
    // The first lines see the beam near 10 degrees and the controller raising CH2 above its idle, so
    // CH4 goes down to its 0.9 ms bound.
    EXPECT_NE(mon.out.find("roll=9."), std::string::npos) << mon.out;
    EXPECT_NE(mon.out.find("ch4=1620"), std::string::npos) << mon.out;
}

// Another program's terminal, as the kernel hands out a freed pty number: the master end, read to see
// whether anyone wrote to the terminal.
class StrangerTerminal {
  public:
    StrangerTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        char name[128];
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 &&
            ::ptsname_r(master_, name, sizeof name) == 0)
            path_ = name;
    }
    ~StrangerTerminal() {
        if (master_ >= 0) ::close(master_);
    }
    const std::string& path() const { return path_; }
    std::string written() const {
        char buf[256];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

  private:
    int master_ = -1;
    std::string path_;
};

// --reconnect on a fixed path while `rig sim --pty` is stopped and a new one started behind it: the
// monitor waits, leaves alone the terminal of another program that the path names meanwhile (the kernel
// reuses a freed pty number at once), reopens the new board, waits out its boot (its silence is no lost
// line) and goes on.
TEST(MonitorOnSimPty, ReconnectsToANewEmulatedBoardBehindTheSamePath) {
    const auto dir = std::filesystem::temp_directory_path() / ("rig_reconnect_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    // The sessions of other tests running beside this one are not ours to reopen.
    const std::vector<std::string> env = {"RIG_RUNTIME_DIR=" + (dir / "run").string()};
    const std::string link = (dir / "ttyRIG").string(), csv = (dir / "monitor.csv").string();
    auto first = std::make_unique<rigtest::SimPty>(std::vector<std::string>{"--tilt", "0"}, env);
    ASSERT_TRUE(first->wait_for("ready after"));
    std::filesystem::create_symlink(first->path(), link);
    rigtest::ToolRun mon({"monitor", "--port", link, "--reconnect", "--csv", csv, "--boot-wait", "20"}, env);
    ASSERT_TRUE(mon.wait_for("pitch=", 10)) << mon.err();
    first->stop();
    std::filesystem::remove(link);
    ASSERT_TRUE(mon.wait_for("to come back")) << mon.err();
    {
        StrangerTerminal stranger;
        ASSERT_FALSE(stranger.path().empty());
        std::filesystem::create_symlink(stranger.path(), link);
        // Either the monitor says why it leaves the terminal alone, or it takes it as the board's.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (mon.err().find("session owns") == std::string::npos &&
               mon.err().find("is back after") == std::string::npos &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(mon.err().find("is back after"), std::string::npos) << mon.err();
        ASSERT_NE(mon.err().find("session owns"), std::string::npos) << mon.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // two more looks at the path
        EXPECT_EQ(stranger.written(), "") << "the monitor polled another program's terminal";
        EXPECT_EQ(mon.err().find("is back after"), std::string::npos) << mon.err();
        std::filesystem::remove(link);
    }
    rigtest::SimPty second({"--tilt", "0"}, env);
    ASSERT_FALSE(second.path().empty());
    std::filesystem::create_symlink(second.path(), link);
    ASSERT_TRUE(mon.wait_for("the board has booted")) << mon.err();
    ASSERT_TRUE(mon.wait_for("pitch=", 20)) << mon.err();
    mon.interrupt();
    const auto r = mon.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    const auto back = r.err.find("is back after");
    ASSERT_NE(back, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("board is booting (ESCs arming, about 4 s)", back), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("lines_missing=0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("reconnects=1"), std::string::npos) << r.out << r.err;
    const auto rows = read_csv(csv);
    std::vector<std::string> events;
    for (const auto& row : rows)
        if (row.size() == 8 && row[7].rfind("esc ", 0) != 0) events.push_back(row[7]);
    EXPECT_EQ(events, (std::vector<std::string>{"event", "port lost", "port back"}));
    // The new board's boot: its ESCs arming and then armed, as the monitor infers them.
    std::vector<std::string> escs;
    for (const auto& row : rows)
        if (row.size() == 8 && row[7].rfind("esc ch2 ", 0) == 0) escs.push_back(row[7]);
    EXPECT_EQ(escs, (std::vector<std::string>{"esc ch2 arming (inferred)", "esc ch2 armed (inferred)"}));
    std::filesystem::remove_all(dir);
}

}  // namespace
