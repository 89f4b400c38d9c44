// The idle skip changes nothing a run records: with it and without it, a closed-loop run writes the same
// telemetry.csv, byte for byte, at the poll rates where the firmware idles most and least and across a
// scenario's events (a change of poll rate among them).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host/report/run_report.hpp"
#include "sim/board/board.hpp"
#include "sim/session/closed_loop.hpp"
#include "sim/session/scenario.hpp"
#include "tests/support/image.hpp"
#include "tests/support/scratch_dir.hpp"

namespace {

struct IdleRunCase {
    const char* name;
    double poll_hz;        // 0: as fast as the line allows
    const char* scenario;  // JSON text, or empty
};

class IdleSkipRun : public ::testing::TestWithParam<IdleRunCase> {};

std::string csv_of(const IdleRunCase& c, bool idle_skip) {
    sim::ClosedLoopOptions o;
    o.image = KEL_ELF_PATH;
    o.duration_s = 1.5;
    o.poll_hz = c.poll_hz;
    o.seed = 3;
    if (*c.scenario) o.scenario = sim::Scenario::from_json_text(c.scenario);
    o.attach = [idle_skip](sim::Board& board) { board.cpu().set_idle_skip(idle_skip); };
    sim::ClosedLoopRun run(o);
    const auto summary = run.run();
    EXPECT_GT(summary.lines_ok, 3u);
    const auto path =
        rigtest::scratch_dir() / (std::string(c.name) + (idle_skip ? "_skip.csv" : "_turn.csv"));
    rig::report::write_telemetry_csv(path.string(), run.rows(), summary.boot_s);
    std::ifstream f(path, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

TEST_P(IdleSkipRun, WritesTheSameCsvAsTheLoopTurnedThrough) {
    REQUIRE_IMAGE();
    const std::string turned = csv_of(GetParam(), false), skipped = csv_of(GetParam(), true);
    ASSERT_FALSE(turned.empty());
    EXPECT_TRUE(skipped == turned) << "the CSVs differ";
}

INSTANTIATE_TEST_SUITE_P(Rates, IdleSkipRun,
                         ::testing::Values(IdleRunCase{"Rate25", 25, ""}, IdleRunCase{"Rate3", 3, ""},
                                           IdleRunCase{"RateMax", 0, ""},
                                           IdleRunCase{"ScenarioEvents", 40, R"({"events": [
                          {"at_s": 0.3, "type": "impulse", "nms": 0.3},
                          {"at_s": 0.6, "type": "poll_rate", "hz": "max"},
                          {"at_s": 0.9, "type": "esc_signal", "motor": "ch2", "lost": true},
                          {"at_s": 1.1, "type": "poll_rate", "hz": 15}]})"}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
