// The firmware image holding the simulated rig level, end to end: board, sensor from physics, ESCs,
// host poller and the run's CSV.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/telemetry/poller.hpp"
#include "host/report/run_report.hpp"
#include "sim/board/board.hpp"
#include "sim/session/closed_loop.hpp"
#include "tests/support/image.hpp"
#include "tests/support/read_text.hpp"

namespace {

sim::ClosedLoopOptions short_run() {
    sim::ClosedLoopOptions o;
    o.image = KEL_ELF_PATH;
    o.duration_s = 6.0;
    o.tilt_deg = 10.0;
    o.seed = 7;
    return o;
}

class ClosedLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_IMAGE();
        dir_ = std::filesystem::temp_directory_path() / ("closed_loop_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(ClosedLoop, HoldsRollFromTenDegreesAndRunsAreRepeatable) {
    sim::ClosedLoopRun first(short_run());
    const auto a = first.run();
    EXPECT_EQ(a.lines_bad(), 0u);
    EXPECT_GT(a.lines_ok, 100u * 6);  // the host polls as fast as the line allows: well over 100 Hz
    EXPECT_NEAR(a.boot_s, 4.0, 0.1);  // 4 s of ESC arming and the sensor set-up
    EXPECT_LE(a.roll_max_deg, 5.0);
    // The run starts at 10 degrees: the controller really moved the beam.
    ASSERT_FALSE(first.rows().empty());
    EXPECT_GT(first.rows().front().true_roll_deg, 9.0);
    double ch2_min = 1e9, ch2_max = 0;
    for (const auto& r : first.rows()) {
        ch2_min = std::min<double>(ch2_min, r.ch2_ticks);
        ch2_max = std::max<double>(ch2_max, r.ch2_ticks);
        EXPECT_GE(r.ch2_ticks, 1620);
        EXPECT_LE(r.ch4_ticks, 3600);
    }
    EXPECT_GT(ch2_max - ch2_min, 100);

    sim::ClosedLoopRun second(short_run());
    const auto b = second.run();
    const std::string fa = (dir_ / "a.csv").string(), fb = (dir_ / "b.csv").string();
    rig::report::write_telemetry_csv(fa, first.rows(), a.boot_s);
    rig::report::write_telemetry_csv(fb, second.rows(), b.boot_s);
    EXPECT_EQ(rigtest::read_text(fa), rigtest::read_text(fb));
    EXPECT_EQ(a.roll_max_deg, b.roll_max_deg);
}

TEST_F(ClosedLoop, PollingOnceASecondDoesNotHoldLevel) {
    // The check above can fail: polled only once a second, the controller's output lags far behind
    // and the beam is still well off level in the second half of the run.
    auto o = short_run();
    o.poll_hz = 1.0;
    sim::ClosedLoopRun run(o);
    const auto s = run.run();
    EXPECT_GT(s.roll_max_deg, 5.0);
}

// A board that stops answering ends the run with the time and the last line, and what ran is kept;
// a stop from the caller ends it as interrupted, with the figures of the second half of what ran.
TEST_F(ClosedLoop, EndsEarlyWhenTheFirmwareStopsAnsweringOrTheCallerStops) {
    auto o = short_run();
    o.duration_s = 4.0;
    sim::ClosedLoopRun dead(o);
    struct LockUp : sim::ClosedLoopObserver {
        void step(sim::Board& b, sim::Rig&, double run_s) override {
            if (run_s >= 1.0 && !b.locked_up()) b.lock_up("a test stops the core");
        }
    } lock_up;
    const auto s = dead.run({&lock_up});
    // The times are those of the last line before the stop, within one control cycle of 1 s.
    auto time_after = [&](const std::string& what) {
        const auto at = s.failure.find(what);
        return at == std::string::npos ? -1.0 : std::stod(s.failure.substr(at + what.size()));
    };
    EXPECT_NEAR(time_after("the firmware stopped answering at t="), 1.0, 0.01) << s.failure;
    EXPECT_NEAR(time_after("), last line at t="), 1.0, 0.01) << s.failure;
    EXPECT_LT(s.sim_s, 2.0);
    EXPECT_FALSE(s.interrupted);
    EXPECT_EQ(s.polls, s.lines_ok + s.lines_malformed + s.lines_missing);
    EXPECT_GT(dead.rows().size(), 150u);

    sim::ClosedLoopRun stopped(o);
    struct StopAt2s : sim::ClosedLoopObserver {
        double run_s = 0;
        void step(sim::Board&, sim::Rig&, double t) override { run_s = t; }
        bool stop() override { return run_s >= 2.0; }
    } stop_at_2s;
    const auto i = stopped.run({&stop_at_2s});
    EXPECT_TRUE(i.interrupted);
    EXPECT_TRUE(i.failure.empty()) << i.failure;
    EXPECT_NEAR(i.sim_s, 2.0, 0.01);
    EXPECT_GT(i.roll_max_deg, 0.0);
    EXPECT_EQ(i.polls, i.lines_ok + i.lines_malformed + i.lines_missing);
    EXPECT_EQ(i.lines_bad(), 0u) << "the open poll gets its line before the run ends";
}

TEST_F(ClosedLoop, PollerHookChangesThePollRateDuringTheRun) {
    // A live view's rate control: 50 polls a second from one second after the release.
    auto o = short_run();
    o.duration_s = 3.0;
    sim::ClosedLoopRun run(o);
    struct RateAfter1s : sim::ClosedLoopObserver {
        double release_s = 0;
        bool changed = false;
        void released(double t) override { release_s = t; }
        void poller(rig::telemetry::Poller& p, double now_s) override {
            if (!changed && now_s - release_s >= 1.0) {
                p.set_rate(50.0, now_s);
                changed = true;
            }
        }
    } rate;
    run.run({&rate});
    const double release_s = rate.release_s;
    std::size_t before = 0, after = 0;
    for (const auto& r : run.rows()) {
        const double t = r.time_s - release_s;
        if (t < 1.0) ++before;
        if (t >= 1.5 && t < 2.5) ++after;
    }
    EXPECT_GT(before, 150u) << "as fast as the line allows before the change";
    EXPECT_NEAR(static_cast<double>(after), 50.0, 2.0) << "50 lines a second after it";
}

// A live view's what-if (rig sim --web) is one of the run's events: applied at the stop it is handed
// over, marked on the next line, a window of the response figures, and one window with a planned event
// of the same instant.
TEST_F(ClosedLoop, LiveEventsAreTheRunsEventsAsAScenariosAre) {
    auto o = short_run();
    o.duration_s = 3.0;
    o.scenario = sim::Scenario::from_json_text(R"({"events": [{"at_s": 1, "type": "impulse", "nms": 0.1}]})");
    sim::ClosedLoopRun run(o);
    struct DeadMotorAt1s : sim::ClosedLoopObserver {
        double release_s = 0, handed_at = -1;
        bool due = false;
        std::vector<sim::TelemetryRow> rows;
        void released(double t) override { release_s = t; }
        void step(sim::Board&, sim::Rig&, double run_s) override {
            due = handed_at < 0 && run_s >= 1.0 - 1e-6;
        }
        void events_now(std::vector<sim::ScenarioEvent>& out) override {
            if (!due) return;
            handed_at = 1.0;
            out.push_back(sim::ScenarioEvent::now_from_json_text(
                R"({"type": "thrust_scale", "motor": "ch4", "scale": 0})", 45));
        }
        void row(const sim::TelemetryRow& r) override { rows.push_back(r); }
        bool takes_rows() const override { return true; }
    } what_if;
    const auto sum = run.run({&what_if});
    const double release_s = what_if.release_s;
    const auto& rows = what_if.rows;
    EXPECT_TRUE(run.rows().empty()) << "an observer took the rows: the run keeps none";

    const std::string both = "impulse 0.1 Nms; thrust_scale ch4 x0";
    std::size_t marked = 0;
    for (const auto& r : rows) {
        if (r.event.empty()) continue;
        ++marked;
        EXPECT_EQ(r.event, both);
        EXPECT_NEAR(r.time_s - release_s, 1.0, 0.02) << "the first line after the events";
    }
    EXPECT_EQ(marked, 1u);
    ASSERT_EQ(sum.events.size(), 1u);
    EXPECT_EQ(sum.events[0].second, both);
    ASSERT_EQ(sum.windows.size(), 2u);
    EXPECT_EQ(sum.windows[1].label, both);
    EXPECT_NEAR(sum.windows[1].at_s, 1.0, 1e-6);
    // The CH4 motor gives nothing from then on (its rotor spins down in a few 30 ms time constants).
    for (const auto& r : rows) {
        if (r.time_s - release_s <= 1.3) continue;
        EXPECT_LT(r.thrust_ch4_n, 0.01) << "at " << r.time_s - release_s;
    }
}

// A cut ESC wire in the whole loop: the status shows the ESC's state as the model has it (arming with
// its countdown during the boot, no signal after the loss time-out), the lines mark each change, and
// the summary keeps them for the plot. The other ESC stays armed.
TEST_F(ClosedLoop, EscStateChangesReachTheStatusTheLinesAndTheSummary) {
    auto o = short_run();
    o.duration_s = 3.0;
    o.scenario = sim::Scenario::from_json_text(R"({"events": [
        {"at_s": 1, "type": "esc_signal", "motor": "ch2", "lost": true},
        {"at_s": 1.5, "type": "esc_signal", "motor": "ch2", "lost": false}]})");
    sim::ClosedLoopRun run(o);
    struct Follow : sim::ClosedLoopObserver {
        std::vector<sim::ClosedLoopStatus> statuses;
        std::vector<sim::TelemetryRow> rows;
        double release_s = 0;
        void status(const sim::ClosedLoopStatus& s) override { statuses.push_back(s); }
        void released(double t) override { release_s = t; }
        void row(const sim::TelemetryRow& r) override { rows.push_back(r); }
        bool takes_rows() const override { return true; }
    } f;
    const auto sum = run.run({&f}, 0.05);

    double boot_left_max = 0;
    bool boot_armed = false;
    for (const auto& s : f.statuses) {
        if (s.booting && s.esc[0].state == sim::EscState::Arming)
            boot_left_max = std::max(boot_left_max, s.esc[0].arming_left_s);
        if (s.booting) boot_armed = boot_armed || s.esc[0].state == sim::EscState::Armed;
        if (s.booting) continue;
        EXPECT_EQ(s.esc[1].state, sim::EscState::Armed) << "CH4 at " << s.run_s;
        if (s.run_s > 1.15 && s.run_s < 1.45) {
            EXPECT_EQ(s.esc[0].state, sim::EscState::NoSignal) << "CH2 at " << s.run_s;
        }
        if (s.run_s < 1.05) {
            EXPECT_EQ(s.esc[0].state, sim::EscState::Armed) << "CH2 at " << s.run_s;
        }
    }
    EXPECT_GT(boot_left_max, 1.5) << "the boot shows the arming countdown from near its 2 s";
    EXPECT_LE(boot_left_max, 2.0);
    EXPECT_TRUE(boot_armed) << "armed before the end of the boot's 4 s of low pulses";

    std::vector<std::pair<double, std::string>> marks;
    for (const auto& r : f.rows) {
        if (!r.event.empty()) marks.emplace_back(r.time_s - f.release_s, r.event);
    }
    ASSERT_GE(marks.size(), 4u);
    EXPECT_EQ(marks[0].second, "esc_signal ch2 lost");
    EXPECT_EQ(marks[1].second, "esc ch2 no_signal");
    EXPECT_NEAR(marks[1].first, 1.0 + o.rig.esc_loss_timeout_s, 0.02) << "the loss time-out after the cut";
    EXPECT_EQ(marks[2].second, "esc_signal ch2 restored");
    // Back on the firmware's pulses: armed only after the arming pulses, so not at once.
    EXPECT_TRUE(marks[3].second == "esc ch2 disarmed" || marks[3].second == "esc ch2 arming")
        << marks[3].second;
    EXPECT_NEAR(marks[3].first, 1.5, 0.05);
    ASSERT_GE(sum.esc_changes.size(), 2u);
    EXPECT_EQ(sum.esc_changes[0].second, "esc ch2 no_signal");
    EXPECT_NEAR(sum.esc_changes[0].first - sum.boot_s, marks[1].first, 1e-9);
    EXPECT_EQ(sum.events.size(), 2u) << "the ESC's changes are not the run's events: no response windows";
}

// The live view's status comes every status_every_s of virtual time from the release on, though the
// image ran its first instructions on the 8 MHz reset clock before switching to 72 MHz.
TEST_F(ClosedLoop, StatusComesEveryStepOfVirtualTimeAfterTheBoot) {
    for (const double step : {0.1, 0.25}) {
        auto o = short_run();
        o.duration_s = 1.05;
        sim::ClosedLoopRun run(o);
        std::vector<double> run_s;
        run.run(
            [&](const sim::ClosedLoopStatus& s) {
                if (!s.booting) run_s.push_back(s.run_s);
            },
            step);
        ASSERT_EQ(run_s.size(), static_cast<std::size_t>(1.05 / step)) << step;
        for (std::size_t k = 0; k < run_s.size(); ++k)
            // At the first stop at or after the step: the CPU stops between blocks, and a skipped bus
            // delay (a few microseconds) is not cut.
            EXPECT_NEAR(run_s[k], static_cast<double>(k + 1) * step, 2e-5)
                << "status " << k << " of " << step;
    }
}

// How often the caller stops the board for its status does not change the run: the same rows, to the
// bit, with the status every 100 ms and every 13.7 ms. The light, lightly damped rig swings hard, so a
// pulse that reaches an ESC a step late or a byte a cycle late shows within a second.
TEST_F(ClosedLoop, RowsDoNotDependOnTheStatusStep) {
    auto o = short_run();
    o.duration_s = 2.0;
    o.rig.inertia_kgm2 = 0.0085;
    o.rig.arm_m = 0.25;
    o.rig.mass_kg = 0.35;
    o.rig.damping_nms = 0.03;
    o.rig.max_thrust_n = 5.0;
    o.rig.motor_tau_s = 0.04;
    std::vector<std::vector<sim::TelemetryRow>> rows;
    std::vector<sim::ClosedLoopSummary> sums;
    for (const double step : {0.1, 0.0137}) {
        sim::ClosedLoopRun run(o);
        sums.push_back(run.run(nullptr, step));
        rows.push_back(run.rows());
        ASSERT_GT(rows.back().size(), 300u);
    }
    EXPECT_EQ(sums[0].boot_s, sums[1].boot_s);
    EXPECT_EQ(sums[0].roll_rms_deg, sums[1].roll_rms_deg);
    ASSERT_EQ(rows[0].size(), rows[1].size());
    auto fields = [](const sim::TelemetryRow& r) {
        return std::vector<double>{r.time_s,          r.pitch_deg,       r.roll_deg,      r.yaw_deg,
                                   r.ch2_ticks * 1.0, r.ch4_ticks * 1.0, r.true_roll_deg, r.true_rate_dps,
                                   r.thrust_ch2_n,    r.thrust_ch4_n};
    };
    for (std::size_t i = 0; i < rows[0].size(); ++i)
        ASSERT_EQ(fields(rows[0][i]), fields(rows[1][i])) << "first differing row " << i;
}

TEST(ClosedLoopSummary, LineHasTheFixedForm) {
    sim::ClosedLoopSummary s;
    s.sim_s = 20;
    s.wall_s = 3.5;
    s.poll_hz = 189.5;
    s.roll_rms_deg = 1.25;
    s.roll_max_deg = 3.5;
    s.lines_missing = 2;
    EXPECT_EQ(rig::report::summary_line(s),
              "summary: sim_s=20.000 wall_s=3.500 poll_hz=189.50 roll_rms_deg=1.250 roll_max_deg=3.500 "
              "lines_bad=2");
    s.interrupted = true;
    EXPECT_NE(rig::report::summary_line(s).find("lines_bad=2 interrupted=1"), std::string::npos);
}

}  // namespace
