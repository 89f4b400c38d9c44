// `rig monitor` against a fake board behind a real pseudo-terminal (the termios path).
#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake_serial_board.hpp"
#include "run_tool.hpp"

using namespace std::string_literals;

namespace {

// Five distinct lines; the board answers poll n with kLines[(n - 1) % 5].
const std::vector<std::string> kLines = {
    "1.5000\0@-12.2500\0@100.0000\0@01620@03600\n\r"s, "-0.5000\0@3.1415\0@-179.9998\0@01700@03520\n\r"s,
    "0.0000\0@0.0000\0@0.0000\0@00000@00000\n\r"s,     "-180.0099\0@-179.9998\0@-255.9999\0@32767@03600\n\r"s,
    "12.3450\0@-0.0001\0@7.0000\0@-----@02000\n\r"s,
};
// The same lines as the CSV gives them, without the time column (the event column is empty).
const std::vector<std::string> kRows = {
    "1.5000,-12.2500,100.0000,1620,3600,", "-0.5000,3.1415,-179.9998,1700,3520,",
    "0.0000,0.0000,0.0000,0,0,",           "-180.0099,-179.9998,-255.9999,32767,3600,",
    "12.3450,-0.0001,7.0000,,2000,",
};
// host_time_s, the time's earlier name, is a copy of t_s at the end.
const char* kHeader = "t_s,pitch_deg,roll_deg,yaw_deg,ch2_ticks,ch4_ticks,host_time_s,event";

std::string temp_csv() {
    char name[] = "/tmp/rig-monitor-XXXXXX.csv";
    const int fd = ::mkstemps(name, 4);
    if (fd >= 0) ::close(fd);
    return name;
}

struct Csv {
    std::string header;
    std::vector<double> times;
    std::vector<std::string> rows;  // without the time columns
    bool times_copied = true;       // host_time_s repeats t_s on every row
};

Csv read_csv(const std::string& path) {
    Csv c;
    std::ifstream in(path);
    std::getline(in, c.header);
    for (std::string line; std::getline(in, line);) {
        // The copy is the second last column: cut it out of the row.
        const auto comma = line.find(','), event = line.rfind(','), copy = line.rfind(',', event - 1);
        c.times.push_back(std::stod(line.substr(0, comma)));
        c.rows.push_back(line.substr(comma + 1, copy - comma) + line.substr(event + 1));
        c.times_copied = c.times_copied && line.substr(copy + 1, event - copy - 1) == line.substr(0, comma);
    }
    return c;
}

struct RateCase {
    const char* name;
    std::vector<std::string> extra;
};

class MonitorCsv : public ::testing::TestWithParam<RateCase> {};

TEST_P(MonitorCsv, FiveLinesDecodedAndLogged) {
    rigtest::FakeSerialBoard board([](int n) {
        const std::string& l = kLines[(n - 1) % kLines.size()];
        return l;
    });
    const std::string csv = temp_csv();
    // A generous --timeout: a busy machine must not turn a slow answer into a lost one.
    std::vector<std::string> args = {"monitor", "--port", board.path(), "--count", "5",
                                     "--csv",   csv,      "--timeout",  "5"};
    args.insert(args.end(), GetParam().extra.begin(), GetParam().extra.end());
    const auto r = rigtest::run_tool(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(board.polls(), 5) << "one \"$\" per line, none while a line is still coming";

    const Csv c = read_csv(csv);
    EXPECT_EQ(c.header, kHeader);
    EXPECT_EQ(c.rows, kRows);
    EXPECT_TRUE(c.times_copied);
    ASSERT_EQ(c.times.size(), 5u);
    EXPECT_GE(c.times[0], 0.0);
    for (std::size_t i = 1; i < c.times.size(); ++i) EXPECT_GT(c.times[i], c.times[i - 1]);
    EXPECT_NE(r.out.find("summary: lines_ok=5 lines_bad=0 lines_missing=0"), std::string::npos) << r.out;
    // Not a terminal: one plain text line per telemetry line.
    EXPECT_NE(r.out.find("pitch=-180.0099 roll=-179.9998 yaw=-255.9999 ch2=32767 ch4=3600"),
              std::string::npos)
        << r.out;
    std::remove(csv.c_str());
}

INSTANTIATE_TEST_SUITE_P(Rates, MonitorCsv,
                         ::testing::Values(RateCase{"AsFastAsTheLine", {}},
                                           RateCase{"Max", {"--rate", "max"}},
                                           RateCase{"SetRate", {"--rate", "200"}}),
                         [](const auto& info) { return info.param.name; });

TEST(Monitor, LostAndMalformedAnswersAreCountedShownAndPolledAgain) {
    // Poll 2 gets no answer, poll 4 a line with three decimals in roll; the rest are good.
    rigtest::FakeSerialBoard board([](int n) {
        if (n == 2) return ""s;
        if (n == 4) return "1.5000\0@-12.250\0@100.0000\0@01620@03600\n\r"s;
        return kLines[0];
    });
    const std::string csv = temp_csv();
    const auto r = rigtest::run_tool(
        {"monitor", "--port", board.path(), "--count", "3", "--timeout", "1.5", "--csv", csv});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(board.polls(), 5);
    EXPECT_NE(r.err.find("no answer to \"$\" (poll 2)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bad line: expected decimal 4 of 4 in roll at byte 15, got 0x00"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("31 2E 35 30 30 30 00 40 2D 31 32 2E 32 35 30 00"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("lines_ok=3 lines_bad=1 lines_missing=1"), std::string::npos) << r.out;
    EXPECT_EQ(read_csv(csv).rows.size(), 3u);
    std::remove(csv.c_str());
}

TEST(Monitor, AnswerCutShortIsABadLine) {
    rigtest::FakeSerialBoard board([](int n) { return n == 1 ? kLines[0].substr(0, 20) : kLines[1]; });
    const auto r = rigtest::run_tool({"monitor", "--port", board.path(), "--count", "1", "--timeout", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("cut short after 20 bytes"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("lines_ok=1 lines_bad=1 lines_missing=0"), std::string::npos) << r.out;
}

TEST(Monitor, SaturatedAngleIsFlagged) {
    rigtest::FakeSerialBoard board([](int) { return "999.9999\0@1.0000\0@2.0000\0@01620@01620\n\r"s; });
    const std::string csv = temp_csv();
    const auto r = rigtest::run_tool(
        {"monitor", "--port", board.path(), "--count", "2", "--csv", csv, "--timeout", "5"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("saturated"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("out_of_range=2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pitch=999.9999(sat)"), std::string::npos) << r.out;
    EXPECT_EQ(read_csv(csv).rows.front(), "999.9999,1.0000,2.0000,1620,1620,");
    std::remove(csv.c_str());
}

TEST(Monitor, CtrlCEndsCleanlyWithSummaryAndCsv) {
    rigtest::FakeSerialBoard board([](int) { return kLines[1]; });
    const std::string csv = temp_csv();
    rigtest::ToolRun run({"monitor", "--port", board.path(), "--csv", csv});
    ASSERT_TRUE(run.wait_for("pitch=-0.5000"));
    run.interrupt();
    const auto r = run.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    const auto at = r.out.find("summary: lines_ok=");
    ASSERT_NE(at, std::string::npos) << r.out;
    const long ok = std::strtol(r.out.c_str() + at + 18, nullptr, 10);
    EXPECT_GE(ok, 1);
    const Csv c = read_csv(csv);
    EXPECT_EQ(c.header, kHeader);
    EXPECT_EQ(static_cast<long>(c.rows.size()), ok) << "every line counted is in the CSV";
    std::remove(csv.c_str());
}

TEST(Monitor, SilentBoardIsReportedAndExitIsNonZero) {
    // Silence first reads as the boot (not counted), then, after --boot-wait, as a board that answers
    // neither "$" nor the ROM's sync byte; from there every poll is a lost line.
    rigtest::FakeSerialBoard board([](int) { return ""s; });
    rigtest::ToolRun run({"monitor", "--port", board.path(), "--timeout", "0.2", "--boot-wait", "1"});
    ASSERT_TRUE(run.wait_for("neither the firmware")) << run.err();
    ASSERT_TRUE(run.wait_for("no answer to \"$\" (poll ")) << "re-polls after a timeout";
    run.interrupt();
    const auto r = run.finish();
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("board is booting (ESCs arming, about 4 s)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no answer on " + board.path() + " for 1 s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no telemetry line was received"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("summary: lines_ok=0"), std::string::npos) << r.out;
}

}  // namespace

namespace {

TEST(Monitor, BoardGoingAwayEndsTheRunWithASummary) {
    auto board = std::make_unique<rigtest::FakeSerialBoard>([](int) { return kLines[0]; });
    rigtest::ToolRun run({"monitor", "--port", board->path()});
    ASSERT_TRUE(run.wait_for("pitch=1.5000"));
    board.reset();
    const auto r = run.finish();
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("went away"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("summary: lines_ok="), std::string::npos) << r.out;
}

}  // namespace

namespace {

// --reconnect on a fixed path (a symlink, as /dev/serial/by-id names are) whose board goes away: its
// pty closes under the monitor (reads fail with EIO), or the link is removed while the old board lives
// on (the node is gone); then a new board appears at the same path, or never does.
struct LossCase {
    const char* name;
    bool close_the_board;  // else remove the link
    bool comes_back;
};

class MonitorReconnect : public ::testing::TestWithParam<LossCase> {};

TEST_P(MonitorReconnect, WaitsForTheSamePathAndMarksTheGap) {
    const LossCase& lc = GetParam();
    char dir_name[] = "/tmp/rig-reconnect-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_name), nullptr);
    const std::string dir = dir_name, link = dir + "/ttyRIG", csv = dir + "/monitor.csv";
    auto first = std::make_unique<rigtest::FakeSerialBoard>([](int) { return kLines[0]; });
    ASSERT_EQ(::symlink(first->path().c_str(), link.c_str()), 0);

    rigtest::ToolRun run({"monitor", "--port", link, "--reconnect", "--csv", csv, "--timeout", "5"});
    ASSERT_TRUE(run.wait_for("pitch=1.5000")) << run.err();
    ::unlink(link.c_str());
    if (lc.close_the_board) first.reset();
    ASSERT_TRUE(run.wait_for("waiting for " + link + " to come back")) << run.err();
    std::unique_ptr<rigtest::FakeSerialBoard> second;
    if (lc.comes_back) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        second = std::make_unique<rigtest::FakeSerialBoard>([](int) { return kLines[1]; });
        ASSERT_EQ(::symlink(second->path().c_str(), link.c_str()), 0);
        ASSERT_TRUE(run.wait_for("pitch=-0.5000")) << run.err();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    run.interrupt();
    const auto r = run.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(link + ": the device went away"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no answer"), std::string::npos) << "the gap is not silence: " << r.err;
    // The poll open when the port went is not a lost line; every other poll has its outcome.
    unsigned long ok = 0, bad = 0, missing = 0, polls = 0, reconnects = 9;
    const auto at = r.out.find("summary: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::sscanf(r.out.c_str() + at,
                "summary: lines_ok=%lu lines_bad=%lu lines_missing=%lu out_of_range=%*u polls=%lu", &ok, &bad,
                &missing, &polls);
    const auto rc = r.out.find("reconnects=", at);
    ASSERT_NE(rc, std::string::npos) << r.out;
    reconnects = std::strtoul(r.out.c_str() + rc + 11, nullptr, 10);
    EXPECT_EQ(missing, 0u) << r.out;
    EXPECT_EQ(reconnects, lc.comes_back ? 1u : 0u) << r.out;
    EXPECT_LE(polls - (ok + bad + missing), 1u) << "at most the poll open at the Ctrl-C: " << r.out;

    // Lines of the first board, the loss, (the return, lines of the second board); times never go back.
    const Csv c = read_csv(csv);
    EXPECT_EQ(c.header, kHeader);
    std::vector<std::string> shape;
    for (const auto& row : c.rows) {
        const std::string kind = row == kRows[0] ? "first" : row == kRows[1] ? "second" : row;
        if (shape.empty() || shape.back() != kind) shape.push_back(kind);
    }
    const std::vector<std::string> expected =
        lc.comes_back ? std::vector<std::string>{"first", ",,,,,port lost", ",,,,,port back", "second"}
                      : std::vector<std::string>{"first", ",,,,,port lost"};
    EXPECT_EQ(shape, expected);
    for (std::size_t i = 1; i < c.times.size(); ++i) EXPECT_GE(c.times[i], c.times[i - 1]);
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Losses, MonitorReconnect,
                         ::testing::Values(LossCase{"BoardClosesAndANewOneComes", true, true},
                                           LossCase{"LinkRemovedAndMadeAgain", false, true},
                                           LossCase{"NeverBackCtrlCEndsTheWait", true, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
