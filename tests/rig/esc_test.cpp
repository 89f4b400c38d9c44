#include <gtest/gtest.h>

#include <ostream>

#include <cmath>

#include "sim/rig/esc.hpp"
#include "tests/rig/esc_feed.hpp"

namespace {

using sim::Esc;
using sim::RigParams;

constexpr double kPeriod = rigtest::kPwmPeriod_s;

class EscTest : public ::testing::Test, protected rigtest::EscFeed {
  protected:
    void arm() {
        feed(p.esc_arm_hold_s + 0.1, 0.9e-3);
        ASSERT_TRUE(esc.armed());
    }
};

TEST_F(EscTest, HighPulsesBeforeArmingDriveNothing) {
    feed(3.0, 1.8e-3);
    EXPECT_FALSE(esc.armed());
    EXPECT_EQ(esc.throttle(), 0.0);
    EXPECT_EQ(esc.thrust_n(), 0.0);
}

TEST_F(EscTest, ArmsOnlyAfterTheLowPulseHold) {
    feed(p.esc_arm_hold_s - 0.05, 0.9e-3);
    EXPECT_FALSE(esc.armed());
    feed(0.1, 0.9e-3);
    EXPECT_TRUE(esc.armed());
    feed(1.0, 0.9167e-3);  // the firmware's idle after arming: armed, motor still
    EXPECT_TRUE(esc.armed());
    EXPECT_EQ(esc.thrust_n(), 0.0);
}

TEST_F(EscTest, AHighPulseRestartsTheArmingCount) {
    feed(1.5, 0.9e-3);
    feed(kPeriod, 1.5e-3);
    feed(1.5, 0.9e-3);  // 3 s of low pulses in all, but only 1.5 s since the break
    EXPECT_FALSE(esc.armed());
    feed(0.6, 0.9e-3);
    EXPECT_TRUE(esc.armed());
}

TEST_F(EscTest, NonPulsesNeitherArmNorKeepTheSignal) {
    for (double w : {0.0, kPeriod, 3.0e-3, 0.2e-3}) {  // flat low, flat high, too long, a glitch
        feed(3.0, w);
        EXPECT_FALSE(esc.armed()) << w;
    }
    arm();
    feed(1.0, 1.5e-3);
    feed(p.esc_loss_timeout_s + 2 * kPeriod, kPeriod);  // output stuck high: no falling edge
    EXPECT_FALSE(esc.armed());
    EXPECT_EQ(esc.throttle(), 0.0);
}

// The state a person is shown, through a power-up, an arming, a cut wire and its return with the
// pulses still at full throttle (the firmware's last output), and a second arming.
TEST_F(EscTest, StateFollowsArmingLossAndReturn) {
    using sim::EscState;
    struct Step {
        const char* what;
        double seconds, width_s;  // width 0: the wire quiet
        EscState state;
        double arming_left_s;
    } steps[] = {
        {"power-up, no pulse yet", 0.5, 0, EscState::NoSignal, 0},
        {"1.2 s of the arming pulse", 1.2, 0.9e-3, EscState::Arming, 2.0 - 1.2 + kPeriod},
        {"the hold complete", 0.9, 0.9e-3, EscState::Armed, 0},
        {"flying", 1.0, 1.6e-3, EscState::Armed, 0},
        {"wire cut, inside the loss time-out", 0.06, 0, EscState::Armed, 0},
        {"wire cut, past the time-out", 0.1, 0, EscState::NoSignal, 0},
        {"back, at full throttle", 1.0, 2.0e-3, EscState::Disarmed, 0},
        {"throttle low again", 0.5, 0.9e-3, EscState::Arming, 2.0 - 0.5 + kPeriod},
        {"armed again", 1.6, 0.9e-3, EscState::Armed, 0},
    };
    for (const Step& st : steps) {
        if (st.width_s > 0)
            feed(st.seconds, st.width_s);
        else
            silence(st.seconds);
        EXPECT_EQ(esc.state(), st.state) << st.what << ": " << sim::esc_state_name(esc.state());
        EXPECT_NEAR(esc.arming_left_s(), st.arming_left_s, 1e-9) << st.what;
    }
}

struct MapCase {
    double width_s, throttle;
    friend void PrintTo(const MapCase& c, std::ostream* os) { *os << c.width_s * 1e3 << " ms"; }
};
class EscMap : public EscTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(EscMap, SteadyThrustIsMaxThrustTimesThrottleSquared) {
    arm();
    feed(20 * p.motor_tau_s, GetParam().width_s);
    EXPECT_NEAR(esc.throttle(), GetParam().throttle, 1e-12);
    EXPECT_NEAR(esc.thrust_n(), p.max_thrust_n * GetParam().throttle * GetParam().throttle, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Widths, EscMap,
                         ::testing::Values(MapCase{0.9e-3, 0.0}, MapCase{0.9167e-3, 0.0},
                                           MapCase{1.0e-3, 0.0}, MapCase{1.25e-3, 0.25}, MapCase{1.5e-3, 0.5},
                                           MapCase{1.8e-3, 0.8}, MapCase{2.0e-3, 1.0}, MapCase{2.2e-3, 1.0}));

TEST_F(EscTest, RotorSpeedFollowsAStepWithTheMotorTimeConstant) {
    arm();
    feed(1.0, 0.9167e-3);
    // The step takes effect at the first 2.0 ms pulse's falling edge.
    const double edge = t + 2.0e-3;
    esc.on_pulse(t, 2.0e-3, kPeriod);
    for (double start = t + kPeriod; start < edge + 3 * p.motor_tau_s; start += kPeriod) {
        esc.on_pulse(start, 2.0e-3, kPeriod);
    }
    esc.advance_to(edge + p.motor_tau_s);
    EXPECT_NEAR(esc.speed(), 1.0 - std::exp(-1.0), 1e-9);
    EXPECT_NEAR(esc.thrust_n(), p.max_thrust_n * esc.speed() * esc.speed(), 1e-12);
    esc.advance_to(edge + 2 * p.motor_tau_s);
    EXPECT_NEAR(esc.speed(), 1.0 - std::exp(-2.0), 1e-9);
}

TEST_F(EscTest, LosingThePulsesDisarmsAndItMustBeArmedAgain) {
    arm();
    feed(1.0, 1.5e-3);
    ASSERT_GT(esc.thrust_n(), 0.0);
    silence(p.esc_loss_timeout_s * 0.5);
    EXPECT_TRUE(esc.armed());  // a short gap is not a loss
    silence(p.esc_loss_timeout_s);
    EXPECT_FALSE(esc.armed());
    EXPECT_EQ(esc.throttle(), 0.0);
    silence(1.0);
    EXPECT_LT(esc.thrust_n(), 1e-6);  // spun down
    const double residual = esc.thrust_n();
    feed(1.0, 1.5e-3);
    EXPECT_FALSE(esc.armed());
    EXPECT_EQ(esc.throttle(), 0.0);
    EXPECT_LE(esc.thrust_n(), residual);  // no spin-up until armed again
    arm();
}

TEST(EscLate, PulseReportedAtThePeriodEndActsAsIfAtItsEdge) {
    // TIM3 reports a period when it has ended; the rotor must not lag by the rest of the period.
    RigParams p;
    Esc on_time(p), late(p);
    for (int k = 0; k < 200; ++k) {
        const double start = k * kPeriod, end = start + kPeriod;
        const double w = k < 110 ? 0.9e-3 : (k < 150 ? 1.7e-3 : 1.2e-3);
        on_time.on_pulse(start, w, kPeriod);
        on_time.advance_to(end);
        late.advance_to(end);
        late.on_pulse(start, w, kPeriod);
        late.advance_to(end);
        ASSERT_EQ(late.armed(), on_time.armed()) << k;
        ASSERT_NEAR(late.speed(), on_time.speed(), 1e-12) << k;
    }
    EXPECT_GT(on_time.speed(), 0.1);
}

}  // namespace
