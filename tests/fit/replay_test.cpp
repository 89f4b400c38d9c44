// The replay against the closed loop it stands in for: the same rig, tilt and sensor noise, polled at
// the closed loop's line times, must give the closed loop's lines back; another rig must not.
#include <gtest/gtest.h>

#include <cmath>

#include "host/fit/replay.hpp"
#include "sim/session/closed_loop.hpp"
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

}  // namespace
