// `rig monitor` knows what the emulated board is doing: booting (silent while the ESCs arm, not lost
// lines), or in its ROM bootloader (it answers the sync byte, not "$"); `rig flash` goes ahead there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/sim_pty.hpp"

namespace {

TEST(BoardState, MonitorStartedDuringTheBootWaitsItOut) {
    rigtest::SimPty sim({"--tilt", "0"});
    ASSERT_FALSE(sim.path().empty());
    // Straight away: the image is still in its 4 s of ESC arming.
    const auto r = rigtest::run_tool({"monitor", "--port", sim.path(), "--count", "20"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("board is booting (ESCs arming, about 4 s)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the board has booted"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no answer"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("lines_ok=20 lines_bad=0 lines_missing=0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("polls=20 "), std::string::npos) << r.out;
}

TEST(BoardState, MonitorSaysTheBoardIsInItsRomBootloader) {
    rigtest::SimPty sim({"--tilt", "0"});
    ASSERT_TRUE(sim.wait_for("booting"));
    sim.signal(SIGUSR1);  // reset with BOOT0 high: straight into the ROM
    ASSERT_TRUE(sim.wait_for("reset into the bootloader")) << sim.err();
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = rigtest::run_tool({"monitor", "--port", sim.path()});
    const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("ROM bootloader reported after %.2f s\n", took_s);  // measured, not asserted
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("board is in its ROM bootloader"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("rig flash --port " + sim.path()), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("booting"), std::string::npos) << r.err;
}

TEST(BoardState, FlashOnABoardInItsRomGoesAhead) {
    rigtest::SimPty sim({"--tilt", "0"});
    ASSERT_TRUE(sim.wait_for("booting"));
    sim.signal(SIGUSR1);
    ASSERT_TRUE(sim.wait_for("reset into the bootloader")) << sim.err();
    const auto r = rigtest::run_tool(
        {"flash", "--port", sim.path(), "--stm32flash", STM32FLASH, "--timeout", "0.5", KEL_ELF_PATH});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("already in its ROM bootloader"), std::string::npos) << r.out;
    ASSERT_TRUE(sim.wait_for("Go 0x08000000")) << sim.err();
    const auto mon = rigtest::run_tool({"monitor", "--port", sim.path(), "--count", "5"});
    EXPECT_EQ(mon.code, 0) << mon.err;
    EXPECT_NE(mon.out.find("lines_ok=5 lines_bad=0 lines_missing=0"), std::string::npos) << mon.out;
}

}  // namespace

namespace {

TEST(BoardState, SimPtyReportsResetsAndWritesWhatTheClientGotBesideTheTruth) {
    const auto out = std::filesystem::temp_directory_path() / ("rig_pty_out_" + std::to_string(::getpid()));
    std::filesystem::remove_all(out);
    rigtest::SimPty sim({"--tilt", "5", "--out", out.string(), "--no-plot"});
    ASSERT_TRUE(sim.wait_for("ready after")) << sim.err();
    EXPECT_NE(sim.err().find("power-up; ready after 4.0"), std::string::npos) << sim.err();
    const auto mon = rigtest::run_tool({"monitor", "--port", sim.path(), "--count", "50"});
    EXPECT_EQ(mon.code, 0) << mon.err;
    sim.signal(SIGUSR2);
    ASSERT_TRUE(sim.wait_for("ready after", 2)) << sim.err();
    // The reset's time, then how long the boot took after it: not one figure that reads as a long boot.
    EXPECT_NE(sim.err().find("rig sim: reset (BOOT0 low) at t="), std::string::npos) << sim.err();
    EXPECT_NE(sim.err().find(" s; ready after 4.0"), std::string::npos) << sim.err();
    const auto r = sim.stop();
    EXPECT_EQ(r.code, 0) << r.err;

    std::ifstream csv(out / "telemetry.csv");
    std::string header, first;
    std::getline(csv, header);
    EXPECT_EQ(header.rfind("t_s,pitch_deg,roll_deg,yaw_deg,ch2_ticks,ch4_ticks,true_roll_deg", 0), 0u)
        << header;
    // Every line the client got, and rows of their own for what the board did: the ESCs arming in the
    // boot before the release (negative times), the reset after it.
    std::size_t rows = 0;
    std::vector<std::pair<double, std::string>> board_rows;
    for (std::string l; std::getline(csv, l);) {
        const auto comma = l.find(',');
        if (l.compare(comma, 2, ",,") != 0) {
            if (++rows == 1) first = l;
            continue;
        }
        const auto event = l.rfind(','), copy = l.rfind(',', event - 1);
        EXPECT_EQ(l.substr(copy + 1, event - copy - 1), l.substr(0, comma)) << "time_s repeats t_s: " << l;
        board_rows.emplace_back(std::stod(l), l.substr(event + 1));
    }
    EXPECT_EQ(rows, 50u) << "every line the client got";
    const auto row_of = [&](const std::string& label) {
        for (const auto& [t, what] : board_rows)
            if (what == label) return std::optional<double>(t);
        return std::optional<double>();
    };
    for (const char* armed : {"esc ch2 armed", "esc ch4 armed"}) {
        const auto t = row_of(armed);
        ASSERT_TRUE(t) << armed;
        EXPECT_LT(*t, 0.0) << armed << ": in the boot, before the release";
        EXPECT_GT(*t, -4.1) << armed;
    }
    ASSERT_TRUE(row_of("esc ch2 arming"));
    EXPECT_LT(*row_of("esc ch2 arming"), *row_of("esc ch2 armed"));
    ASSERT_TRUE(row_of("reset"));
    EXPECT_GT(*row_of("reset"), 0.0) << "after the release";
    // Seconds since the release, and the true roll still near the tilt the beam was released from.
    ASSERT_FALSE(first.empty());
    EXPECT_LT(std::stod(first), 10.0) << first;
    std::vector<std::string> cells;
    std::stringstream fields(first);
    for (std::string c; std::getline(fields, c, ',');) cells.push_back(c);
    ASSERT_GE(cells.size(), 7u) << first;
    EXPECT_NEAR(std::stod(cells[6]), 5.0, 3.0) << "true_roll_deg: " << first;
    std::filesystem::remove_all(out);
}

// A session can run for hours: each line the client gets reaches the CSV within about a second, not at
// the end, so the file grows as the session runs and one killed outright leaves every row behind.
TEST(BoardState, SimPtyWritesTheLinesToTheCsvAsTheClientGetsThem) {
    const auto out =
        std::filesystem::temp_directory_path() / ("rig_pty_stream_" + std::to_string(::getpid()));
    std::filesystem::remove_all(out);
    rigtest::SimPty sim({"--tilt", "5", "--out", out.string(), "--no-plot"});
    ASSERT_TRUE(sim.wait_for("ready after")) << sim.err();
    const auto part = out / "telemetry.csv.part";
    const auto rows_written = [&] {
        std::ifstream in(part);
        std::size_t lines = 0;  // telemetry lines: not the header, nor the rows of the ESCs' arming
        for (std::string l; std::getline(in, l);)
            if (l.rfind("t_s,", 0) != 0 && l.find(",,") != l.find(',')) ++lines;
        return lines;
    };
    // The board answers every "$" it gets, so the file has a row for each poll the monitor sent: its
    // --count counts good lines only, and on a loaded machine a late answer is counted missing and polled
    // again.
    const auto polls_sent = [](const std::string& out) -> std::size_t {
        const auto at = out.find(" polls=");
        return at == std::string::npos ? 0 : std::stoul(out.substr(at + 7));
    };
    std::size_t polled = 0;
    for (const std::size_t good : {20u, 30u}) {
        const auto mon =
            rigtest::run_tool({"monitor", "--port", sim.path(), "--count", std::to_string(good)});
        ASSERT_EQ(mon.code, 0) << mon.err;
        ASSERT_GE(polls_sent(mon.out), good) << mon.out;
        polled += polls_sent(mon.out);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (rows_written() < polled && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(rows_written(), polled) << "while the session runs";
    }
    sim.signal(SIGKILL);
    sim.stop();
    EXPECT_EQ(rows_written(), polled) << "after a kill";
    EXPECT_FALSE(std::filesystem::exists(out / "telemetry.csv"))
        << "a killed session's file is not passed off as complete";
    std::filesystem::remove_all(out);
}

}  // namespace

namespace {

// A reset in the middle of a run (SIGUSR2: BOOT0 low, the image boots again and its ESCs arm for 4 s):
// the monitor says the board is booting again, and the polls of that boot are not lost lines.
TEST(BoardState, MonitorTakesAResetMidRunForABootNotLostLines) {
    const auto csv =
        std::filesystem::temp_directory_path() / ("rig_reset_" + std::to_string(::getpid()) + ".csv");
    rigtest::SimPty sim({"--tilt", "0"});
    ASSERT_TRUE(sim.wait_for("ready after")) << sim.err();
    // A modest poll rate keeps the emulated board (an ASan build, on a shared machine) up with the wall
    // clock, so that its boot lasts the arming's 4 s there as on a real board; a generous boot wait.
    rigtest::ToolRun mon(
        {"monitor", "--port", sim.path(), "--csv", csv.string(), "--rate", "20", "--boot-wait", "20"});
    ASSERT_TRUE(mon.wait_for("pitch=", 20)) << mon.err();
    sim.signal(SIGUSR2);
    ASSERT_TRUE(sim.wait_for("ready after", 2)) << sim.err();
    ASSERT_TRUE(mon.wait_for("the board has booted again")) << mon.err();
    ASSERT_TRUE(mon.wait_for("pitch=", 60)) << "lines after the boot";
    mon.interrupt();
    const auto r = mon.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("the board seems to be booting again, as after a reset"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("lines_missing=0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("resets=1 "), std::string::npos) << r.out;
    // The reset is a row of its own between the lines before and after it.
    std::ifstream in(csv);
    std::vector<std::string> rows;
    for (std::string l; std::getline(in, l);) rows.push_back(l);
    const auto reset = std::find_if(rows.begin(), rows.end(), [](const std::string& l) {
        // t_s, no line, host_time_s, the mark
        return l.find(",,,,,,") != std::string::npos && l.ends_with(",board reset");
    });
    ASSERT_NE(reset, rows.end());
    EXPECT_GT(reset - rows.begin(), 1) << "lines before the reset";
    EXPECT_LT(reset - rows.begin(), static_cast<long>(rows.size()) - 1) << "lines after it";
    // The ESCs as the monitor infers them from the boot it saw, each channel a row: arming since the
    // silence (marked with the reset, when the first line after the boot shows it), then armed.
    const auto after = [&](const std::string& label, std::vector<std::string>::const_iterator from) {
        return std::find_if(from, rows.cend(),
                            [&](const std::string& l) { return l.ends_with("," + label); });
    };
    const std::vector<std::string>::const_iterator at_reset = reset;
    const auto marks = [&] {
        std::string m;
        for (const auto& l : rows)
            if (!l.ends_with(",")) m += l + "\n";
        return m;
    };
    for (const char* ch : {"ch2", "ch4"}) {
        const auto arming = after(std::string("esc ") + ch + " arming (inferred)", at_reset);
        ASSERT_NE(arming, rows.cend()) << ch << " arming after the reset:\n" << marks();
        EXPECT_NE(after(std::string("esc ") + ch + " armed (inferred)", arming), rows.cend()) << marks();
    }
    std::filesystem::remove(csv);
}

// A reset with BOOT0 high in the middle of a run: the silence is probed and found to be the ROM
// bootloader, and the monitor ends saying so rather than waiting for lines that cannot come.
TEST(BoardState, MonitorFindsTheRomAfterAResetIntoItMidRun) {
    rigtest::SimPty sim({"--tilt", "0"});
    ASSERT_TRUE(sim.wait_for("ready after")) << sim.err();
    rigtest::ToolRun mon({"monitor", "--port", sim.path(), "--rate", "20"});
    ASSERT_TRUE(mon.wait_for("pitch=", 10)) << mon.err();
    sim.signal(SIGUSR1);
    const auto r = mon.finish();
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("board is in its ROM bootloader"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("lines_missing=0 "), std::string::npos) << r.out;
}

}  // namespace

// A bounded session that no client ever polls still ends: the beam is never released, so its --duration
// counts from the image's ready, and the end says so.
TEST(BoardState, SimPtyWithNoClientEndsAtItsDuration) {
    rigtest::SimPty sim({"--duration", "1", "--no-plot"});
    ASSERT_TRUE(sim.wait_for("ready after")) << sim.err();
    const auto r = sim.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("--duration of 1 s reached"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the beam was never released"), std::string::npos) << r.err;
}
