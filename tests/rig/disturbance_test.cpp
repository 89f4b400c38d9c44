// Disturbances on the beam (a poke, a hung weight, a moved beam) and faults of an ESC (a weak motor, a
// cut signal wire), checked against what the equation of motion and the ESC's rules say.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/rig/rig.hpp"
#include "tests/rig/esc_feed.hpp"
#include "tests/rig/free_beam.hpp"

namespace {

using sim::Rig;
using sim::RigParams;
using sim::RigPhysics;

constexpr double kPeriod = rigtest::kPwmPeriod_s;
using rigtest::free_beam;

TEST(RigDisturbance, ImpulseChangesTheRateByImpulseOverInertia) {
    const RigParams p = free_beam(0.0, 0.0);  // no torque at all: the rate stays what the poke gave
    RigPhysics ph(p);
    ph.set_state(0.0, 0.0);
    ph.advance_to(0.5);
    ph.apply_impulse(0.2);
    EXPECT_NEAR(ph.rate_rad_s(), 0.2 / p.inertia_kgm2, 1e-12);
    ph.advance_to(1.5);
    EXPECT_NEAR(ph.roll_rad(), 0.2 / p.inertia_kgm2 * 1.0, 1e-12);
    ph.apply_impulse(-0.2);  // the opposite poke stops it
    EXPECT_NEAR(ph.rate_rad_s(), 0.0, 1e-12);
}

TEST(RigDisturbance, ImpulseBetweenGridPointsActsAtTheGridPointBeforeIt) {
    // The same poke asked for at any time inside one step gives the same path afterwards, however the
    // caller splits time.
    const RigParams p = free_beam(-0.02, 0.5);
    RigPhysics a(p), b(p);
    a.set_state(0.1, 0.0);
    b.set_state(0.1, 0.0);
    a.advance_to(0.3002);
    a.apply_impulse(0.1);
    for (double t = 0.3; t < 0.3008; t += 0.0001) b.advance_to(t);
    b.apply_impulse(0.1);
    for (double t = 0.301; t <= 1.0; t += 0.0037) b.advance_to(t);
    a.advance_to(1.0);
    b.advance_to(1.0);
    EXPECT_DOUBLE_EQ(a.roll_rad(), b.roll_rad());
    EXPECT_DOUBLE_EQ(a.rate_rad_s(), b.rate_rad_s());
}

TEST(RigDisturbance, HeldBeamIgnoresAPoke) {
    RigPhysics ph(free_beam(0.0, 0.0));
    ph.hold(0.1);
    ph.apply_impulse(1.0);
    ph.advance_to(0.2);
    EXPECT_EQ(ph.rate_rad_s(), 0.0);
    EXPECT_DOUBLE_EQ(ph.roll_rad(), 0.1);
}

TEST(RigDisturbance, StepTorqueSettlesAStablePendulumAtItsBalanceAngle) {
    // A weight hung on one end against the pendulum's restoring torque: m g |h| sin(phi) = T.
    for (double torque : {0.05, -0.1}) {
        const RigParams p = free_beam(-0.02, 1.5);
        RigPhysics ph(p);
        ph.set_state(0.0, 0.0);
        ph.set_external_torque(torque);
        EXPECT_NEAR(ph.accel_rad_s2(), torque / p.inertia_kgm2, 1e-12);
        ph.advance_to(60.0);  // about 18 times the creep time c / (m g |h|)
        const double mgh = p.mass_kg * RigPhysics::kGravity * 0.02;
        EXPECT_NEAR(ph.roll_rad(), std::asin(torque / mgh), 1e-6) << torque;
        ph.set_external_torque(0.0);  // taken off: back to level
        ph.advance_to(120.0);
        EXPECT_NEAR(ph.roll_rad(), 0.0, 1e-6);
    }
}

TEST(RigDisturbance, StepTorqueOnAFreeBeamAcceleratesItUniformly) {
    const RigParams p = free_beam(0.0, 0.0);
    RigPhysics ph(p);
    ph.set_state(0.0, 0.0);
    ph.set_external_torque(0.01);
    ph.advance_to(1.0);
    EXPECT_NEAR(ph.roll_rad(), 0.5 * 0.01 / p.inertia_kgm2, 1e-12);
}

TEST(RigDisturbance, SetTiltMovesTheBeamAndLetsItGo) {
    Rig rig(free_beam(-0.02, 1.5));
    rig.hold_deg(10.0);
    rig.set_tilt_deg(-20.0);
    EXPECT_FALSE(rig.held());
    EXPECT_DOUBLE_EQ(rig.roll_deg(), -20.0);
    EXPECT_EQ(rig.rate_dps(), 0.0);
    rig.set_tilt_deg(80.0);  // beyond the stop
    EXPECT_DOUBLE_EQ(rig.roll_deg(), rig.params().stop_deg);
    rig.advance_to(0.5);
    EXPECT_LT(rig.roll_deg(), rig.params().stop_deg);  // falls back toward level
}

using Feed = rigtest::EscFeed;

TEST(EscFault, ThrustScaleMultipliesTheThrustAtTheSameRotorSpeed) {
    for (double scale : {0.6, 0.0, 1.3}) {
        Feed f;
        f.feed(2.2, 0.9e-3);
        f.feed(1.0, 1.5e-3);
        const double full = f.esc.thrust_n();
        ASSERT_NEAR(full, f.p.max_thrust_n * 0.25, 1e-6);
        f.esc.set_thrust_scale(scale);
        EXPECT_DOUBLE_EQ(f.esc.thrust_n(), scale * full);
        f.feed(1.0, 1.5e-3);
        EXPECT_NEAR(f.esc.thrust_n(), scale * f.p.max_thrust_n * 0.25, 1e-6);
    }
    Feed f;
    EXPECT_THROW(f.esc.set_thrust_scale(-0.1), std::invalid_argument);
    EXPECT_THROW(f.esc.set_thrust_scale(NAN), std::invalid_argument);
}

TEST(EscFault, CutSignalDisarmsAfterTheLossTimeoutAndNeedsTheArmingAgain) {
    Feed f;
    f.feed(2.2, 0.9e-3);
    f.feed(1.0, 1.5e-3);
    ASSERT_TRUE(f.esc.armed());
    // A pulse already queued past the cut never arrives.
    f.esc.on_pulse(f.t, 1.5e-3, kPeriod);
    f.esc.set_signal_cut(true);
    f.feed(f.p.esc_loss_timeout_s * 0.5, 1.5e-3);
    EXPECT_TRUE(f.esc.armed());
    f.feed(f.p.esc_loss_timeout_s, 1.5e-3);
    EXPECT_FALSE(f.esc.armed());
    f.feed(1.0, 1.5e-3);
    EXPECT_LT(f.esc.thrust_n(), 1e-6);
    f.esc.set_signal_cut(false);
    f.feed(1.0, 1.5e-3);  // back, but not armed: nothing
    EXPECT_FALSE(f.esc.armed());
    EXPECT_EQ(f.esc.throttle(), 0.0);
    f.feed(f.p.esc_arm_hold_s + 0.1, 0.9e-3);  // the firmware's lower bound is an arming pulse
    f.feed(0.5, 1.5e-3);
    EXPECT_TRUE(f.esc.armed());
    EXPECT_GT(f.esc.thrust_n(), 0.1);
}

TEST(RigFault, MotorIndexIsCh2OrCh4) {
    Rig rig;
    rig.set_thrust_scale(1, 0.5);
    EXPECT_EQ(rig.esc(1).thrust_scale(), 0.5);
    EXPECT_EQ(rig.esc(0).thrust_scale(), 1.0);
    rig.set_signal_cut(0, true);
    EXPECT_TRUE(rig.esc(0).signal_cut());
    EXPECT_THROW(rig.set_thrust_scale(2, 0.5), std::invalid_argument);
    EXPECT_THROW(rig.set_signal_cut(-1, true), std::invalid_argument);
}

}  // namespace
