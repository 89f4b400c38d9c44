// What the monitor makes of silence: the boot at the start, a reset in the middle of a run, a lost line,
// a board that stopped answering, a port that went away. Each case is a timeline of answers and misses
// (a 1 s poll timeout, a 6 s boot wait) and what each step is taken for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/cli/board_watch.hpp"

namespace {

using rig::monitor::BoardWatch;

std::string name(BoardWatch::Miss m) {
    switch (m) {
        case BoardWatch::Miss::Boot:
            return "boot";
        case BoardWatch::Miss::FirstOfBoot:
            return "first of boot";
        case BoardWatch::Miss::GapStarts:
            return "gap starts";
        case BoardWatch::Miss::Gap:
            return "gap";
        case BoardWatch::Miss::BootingAgain:
            return "booting again";
        case BoardWatch::Miss::NoAnswerAtStart:
            return "no answer at start";
        case BoardWatch::Miss::SilenceTooLong:
            return "silence too long";
        case BoardWatch::Miss::Lost:
            return "lost";
    }
    return "?";
}

std::string name(BoardWatch::Answer a) {
    switch (a) {
        case BoardWatch::Answer::Running:
            return "running";
        case BoardWatch::Answer::Booted:
            return "booted";
        case BoardWatch::Answer::BootedAgain:
            return "booted again";
        case BoardWatch::Answer::GapLost:
            return "gap lost";
    }
    return "?";
}

struct Step {
    // 'a' an answer, 'm' a miss, 'c' an answer cut short, 'l' the port lost with one poll open, 'b' the
    // port back, 'f' the end
    char what;
    double t;
};

struct Timeline {
    const char* case_name;
    std::vector<Step> steps;
    std::vector<std::string> taken;  // one per answer and miss
    std::uint64_t excused, resets;
    double excused_s;  // the seconds the board could not answer: not part of the poll rate
};

class SilenceIsRead : public ::testing::TestWithParam<Timeline> {};

TEST_P(SilenceIsRead, AsBootLostLinesOrGap) {
    const Timeline& tl = GetParam();
    BoardWatch w(6.0);
    w.expect_boot(0.0);
    std::vector<std::string> taken;
    for (const Step& s : tl.steps) {
        if (s.what == 'a') taken.push_back(name(w.answered(s.t)));
        if (s.what == 'm') taken.push_back(name(w.missed(s.t)));
        if (s.what == 'c') w.cut(s.t);
        if (s.what == 'l') w.port_lost(1);
        if (s.what == 'b') w.expect_boot(s.t);
        if (s.what == 'f') w.finish(s.t);
    }
    EXPECT_EQ(taken, tl.taken);
    EXPECT_EQ(w.excused_polls(), tl.excused) << "polls that are not lost lines";
    EXPECT_EQ(w.resets(), tl.resets);
    EXPECT_NEAR(w.excused_seconds(), tl.excused_s, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Timelines, SilenceIsRead,
    ::testing::Values(
        Timeline{"BootAtTheStart",
                 {{'m', 1}, {'m', 2}, {'m', 3}, {'m', 4}, {'a', 4.5}, {'a', 4.51}},
                 {"first of boot", "boot", "boot", "boot", "booted", "running"},
                 4,
                 0,
                 4.5},
        // The board was already running: the first poll's answer takes the time of a poll, not a boot's.
        Timeline{"AlreadyRunningAtTheStart", {{'a', 0.006}, {'a', 0.012}}, {"running", "running"}, 0, 0, 0.0},
        Timeline{"NoBoardAtAll",
                 {{'m', 1}, {'m', 5.9}, {'m', 6}, {'m', 7}},
                 {"first of boot", "boot", "no answer at start", "lost"},
                 2,
                 0,
                 6.0},
        // Reset right after the line at 10 s: the arming keeps the board silent until 14.01 s, the
        // poll sent at 14 s is dropped too, the one at 15 s is answered.
        Timeline{"ResetMidRun",
                 {{'a', 10}, {'m', 11}, {'m', 12}, {'m', 13}, {'m', 14}, {'m', 15}, {'a', 15.01}},
                 {"running", "gap starts", "booting again", "gap", "gap", "gap", "booted again"},
                 5,
                 1,
                 5.01},
        // An emulated board that fell behind the wall clock catches up during its boot: 2.5 s of
        // silence, two polls.
        Timeline{"ResetOnALaggingEmulatedBoard",
                 {{'a', 10}, {'m', 11}, {'m', 12}, {'a', 12.5}},
                 {"running", "gap starts", "booting again", "booted again"},
                 2,
                 1,
                 2.5},
        // The reset cut the line that was coming, and the poll after it went unanswered.
        Timeline{"ResetCutsALine",
                 {{'a', 10}, {'c', 11}, {'m', 12}, {'a', 12.2}},
                 {"running", "booting again", "booted again"},
                 1,
                 1,
                 2.2},
        // --timeout 5: the reset is one poll that times out, as long as the arming.
        Timeline{"ResetWithALongTimeout",
                 {{'a', 10}, {'m', 15}, {'a', 15.01}},
                 {"running", "gap starts", "booted again"},
                 1,
                 1,
                 5.01},
        Timeline{"OneLostLine",
                 {{'a', 10}, {'m', 11}, {'a', 11.01}},
                 {"running", "gap starts", "gap lost"},
                 0,
                 0,
                 0.0},
        Timeline{
            "BoardStopsAnsweringThenAnswersAgain",
            {{'a', 10}, {'m', 11}, {'m', 14}, {'m', 16}, {'m', 17}, {'a', 17.5}, {'m', 18.5}},
            {"running", "gap starts", "booting again", "silence too long", "lost", "running", "gap starts"},
            1,  // the miss at 18.5 s, whose silence is still open
            0,
            0.0},
        // The port goes with one poll open after one miss: neither is a lost line; once back, the board
        // boots as at the start.
        Timeline{"PortLostAndBack",
                 {{'a', 10}, {'m', 11}, {'l', 11.5}, {'b', 20}, {'m', 21}, {'a', 21.5}},
                 {"running", "gap starts", "first of boot", "booted"},
                 3,
                 0,
                 11.5},
        Timeline{"RunEndsInABootLikeSilence",
                 {{'a', 10}, {'m', 11}, {'m', 12}, {'m', 13}, {'f', 13.5}},
                 {"running", "gap starts", "booting again", "gap"},
                 3,
                 0,
                 3.5},
        Timeline{"RunEndsInAShortSilence",
                 {{'a', 10}, {'m', 11}, {'f', 11.2}},
                 {"running", "gap starts"},
                 0,
                 0,
                 0.0}),
    [](const auto& info) { return std::string(info.param.case_name); });

TEST(BoardWatch, RomFoundInASilenceExcusesItAndEndsTheGap) {
    BoardWatch w(6.0);
    w.expect_boot(0.0);
    w.answered(1.0);
    EXPECT_FALSE(w.rom_possible()) << "a running board is not probed";
    w.missed(2.0);
    EXPECT_TRUE(w.rom_possible());
    w.in_rom(0);
    EXPECT_EQ(w.excused_polls(), 1u) << "the miss of the gap";
    w.finish(2.5);
    EXPECT_NEAR(w.excused_seconds(), 1.5, 1e-9) << "from the last line into the ROM";
    EXPECT_FALSE(w.rom_possible());
    w.answered(3.0);
    w.missed(4.0);
    EXPECT_EQ(w.excused_polls(), 2u) << "a later gap is open again";
}

}  // namespace
