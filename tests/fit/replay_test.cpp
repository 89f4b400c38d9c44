// The replay against the closed loop it stands in for: the same rig, tilt and sensor noise, polled at
// the closed loop's line times, must give the closed loop's lines back; another rig must not. And the
// true rig's replay of a recording, planned from the recording alone, must match it to the noise.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "host/fit/fit_model.hpp"
#include "host/fit/fit_target.hpp"
#include "host/fit/replay.hpp"
#include "sim/session/closed_loop.hpp"
#include "tests/fit/recorded_rig.hpp"
#include "tests/support/image.hpp"

namespace {

using namespace rig::fit;

TEST(Replay, GivesBackTheClosedLoopsLines) {
    REQUIRE_IMAGE();
    sim::ClosedLoopOptions o;
    o.image = KEL_ELF_PATH;
    o.duration_s = 1.2;
    o.tilt_deg = 10;
    o.seed = 5;
    sim::ClosedLoopRun run(o);
    run.run();
    const auto& rows = run.rows();
    ASSERT_GT(rows.size(), 150u);
    ReplayPlan plan;
    plan.image = KEL_ELF_PATH;
    plan.seed = o.seed;
    for (const auto& r : rows) plan.line_s.push_back(r.time_s - rows.front().time_s);

    const auto lines = replay(plan, o.rig, o.tilt_deg, rows.size());
    ASSERT_EQ(lines.size(), rows.size());
    // Not to the bit: the closed loop sends its first "$" on the 1 ms grid it watches the boot on, the
    // replay at the boot's end, so the PWM periods fall a fraction of a millisecond apart. How far the
    // two drift apart by the end of the 1.2 s depends on the control cycle's length: at 5.78 ms up to
    // 0.10 degrees of true roll, 0.11 degrees rms of reported roll and 17 ticks.
    double worst_roll = 0, sq_roll = 0;
    int worst_ticks = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_TRUE(lines[i].answered) << i;
        worst_roll = std::max(worst_roll, std::fabs(lines[i].roll_deg - rows[i].roll_deg));
        sq_roll += std::pow(lines[i].roll_deg - rows[i].roll_deg, 2);
        worst_ticks = std::max({worst_ticks, std::abs(lines[i].ch2_ticks - rows[i].ch2_ticks),
                                std::abs(lines[i].ch4_ticks - rows[i].ch4_ticks)});
        EXPECT_NEAR(lines[i].true_roll_deg, rows[i].true_roll_deg, 0.15) << i;
    }
    EXPECT_LT(std::sqrt(sq_roll / static_cast<double>(lines.size())), 0.15);
    EXPECT_LT(worst_roll, 0.5);
    EXPECT_LE(worst_ticks, 24);  // of the 1980 between idle and full

    // A rig 30 % heavier answers differently within the same stretch.
    sim::RigParams heavier = o.rig;
    heavier.inertia_kgm2 *= 1.3;
    const auto other = replay(plan, heavier, o.tilt_deg, rows.size());
    double sq = 0;
    for (std::size_t i = 0; i < other.size(); ++i) sq += std::pow(other[i].roll_deg - rows[i].roll_deg, 2);
    EXPECT_GT(std::sqrt(sq / static_cast<double>(other.size())), 0.5);
}

// A recording and the true rig's replay of it, as a fit sees them: poll times from the recording's
// jittered host times, the release from its plateau (or the first line), the raised sensor noise of
// the recording against the replay's own. What is left between the two is the noise: far below what
// a rig a few per cent off costs.
struct Shape {
    const char* what;
    std::map<std::string, double> rig;
    double tilt_deg, hold_s;
    std::uint64_t seed;
};

TEST(Replay, TheTrueRigMatchesItsOwnRecording) {
    REQUIRE_IMAGE();
    const Shape shapes[] = {
        {"released at once", {}, 10, 0, 21},
        {"held, then let go", {}, 12, 1.0, 26},
        // A slow cycle: the stretch after the fit's horizon ends at another phase of it.
        {"heavier and slower",
         {{"inertia_kgm2", 0.5}, {"damping_nms", 2.5}, {"motor_tau_s", 0.05}},
         6,
         0,
         25},
    };
    for (const auto& s : shapes) {
        fittest::RecordedRig rr;
        for (const auto& [k, v] : s.rig) rr.rig.set_field(k, v);
        rr.tilt_deg = s.tilt_deg;
        rr.hold_s = s.hold_s;
        rr.seed = s.seed;
        rr.seconds = kFitHorizonS + 1.5 + s.hold_s;
        double let_go = 0;
        const Target t =
            make_target(parse_recording(fittest::record(rr, KEL_ELF_PATH, &let_go), s.what), KEL_ELF_PATH);
        ReplayPlan plan = t.plan;
        if (s.hold_s > 0) {
            ASSERT_TRUE(t.rec.held_tilt_deg.has_value()) << s.what;
            // The fit searches the release this far either side of the plateau's end.
            EXPECT_GT(let_go - t.rec.release_s, -kReleaseEarlierS) << s.what;
            EXPECT_LT(let_go - t.rec.release_s, kReleaseLaterS) << s.what;
            plan.release_after_first_line_s = let_go - t.rec.lines.front().t_s;
        }
        for (const std::size_t lines : {t.fit_lines, t.lines()}) {
            const Match m = compare(t, replay(plan, rr.rig, rr.tilt_deg, lines));
            EXPECT_LT(m.cost, 0.02) << s.what << ", " << lines << " lines";
            EXPECT_LT(m.roll_rms_deg, 0.5) << s.what;
            EXPECT_LT(m.pulse_rms_ticks, 40) << s.what;
            EXPECT_LT(std::fabs(m.amp_err_pct), 2) << s.what;
            EXPECT_LT(std::fabs(m.period_err_pct), 2) << s.what;
        }
    }
}

}  // namespace
