// The sensor noise estimated from a recording's held stretch: recordings of one rig made with two noise
// levels must give factors in their ratio, with which the replay is as rough as the recording, also when
// the replay that calibrates them runs a rig other than the recorded one (a fit calibrates on its start).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "host/fit/recording.hpp"
#include "host/fit/sensor_noise.hpp"
#include "tests/fit/recorded_rig.hpp"
#include "tests/support/image.hpp"

namespace {

using namespace rig::fit;

TEST(SensorNoise, RoughnessIsTheNoiseAroundASmoothCurve) {
    // A cubic has none; white noise keeps most of its RMS (the smoothing takes 59/231 of its variance).
    std::vector<double> cubic, noisy;
    std::mt19937_64 rng(3);
    std::normal_distribution<double> n(0, 0.1);
    for (int i = 0; i < 4000; ++i) {
        const double x = i * 0.01;
        cubic.push_back(2 + x - 0.3 * x * x + 0.01 * x * x * x);
        noisy.push_back(std::sin(x) + n(rng));
    }
    EXPECT_NEAR(roll_roughness_deg(cubic), 0, 1e-9);
    EXPECT_NEAR(roll_roughness_deg(noisy), 0.1 * std::sqrt(1 - 59.0 / 231), 0.004);
    EXPECT_EQ(roll_roughness_deg({1, 2, 3}), 0);
    EXPECT_EQ(noise_scale(0.05, 0.02), 2.5);
    EXPECT_EQ(noise_scale(0.001, 0.02), kMinNoiseScale);
    EXPECT_EQ(noise_scale(5, 0.02), kMaxNoiseScale);
    EXPECT_EQ(noise_scale(0.05, 0), 1);  // the replay cannot tell: the default stays
}

TEST(SensorNoise, RecordingsOfTwoNoiseLevelsGiveTheirFactors) {
    REQUIRE_IMAGE();
    // The factor is the replay's: the closed loop that records and the replay bring the same nominal
    // noise to the reported roll by different amounts (a held beam's roll is rougher in the replay),
    // so what must hold is that the replay at the factor is as rough as the recording, and that four
    // times the noise gives four times the factor.
    const double truth[2] = {1, 4};
    double est[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        fittest::RecordedRig r;
        r.seconds = 5;
        r.hold_s = 0.8;
        r.noise_scale = truth[k];
        const Target t =
            make_target(parse_recording(fittest::record(r, KEL_ELF_PATH), "rec.csv"), KEL_ELF_PATH);
        sim::RigParams other = r.rig;  // calibrated on a rig 25 % heavier and less damped, 2 degrees off
        other.inertia_kgm2 *= 1.25;
        other.damping_nms *= 0.8;
        const NoiseEstimate e = estimate_noise(t, other, r.tilt_deg - 2);
        ASSERT_TRUE(e.measured);
        EXPECT_GT(e.lines, 60u);
        est[k] = e.scale;

        Target at = t;
        at.plan.noise_scale = e.scale;
        const auto lines = replay(at.plan, r.rig, r.tilt_deg, t.rec.held_start + e.lines);
        std::vector<double> held;
        for (std::size_t i = t.rec.held_start; i < lines.size(); ++i) held.push_back(lines[i].roll_deg);
        EXPECT_NEAR(roll_roughness_deg(held), e.recorded_deg, 0.25 * e.recorded_deg)
            << "noise x" << truth[k] << ": factor " << e.scale << ", replayed at the default "
            << e.default_deg << " deg";
    }
    EXPECT_NEAR(est[1] / est[0], truth[1] / truth[0], 0.2 * truth[1] / truth[0]) << est[0] << ", " << est[1];

    // Released at the first poll: nothing held to measure, the default stays.
    fittest::RecordedRig free;
    free.seconds = 5;
    const Target t =
        make_target(parse_recording(fittest::record(free, KEL_ELF_PATH), "free.csv"), KEL_ELF_PATH);
    const NoiseEstimate e = estimate_noise(t, free.rig, free.tilt_deg);
    EXPECT_FALSE(e.measured);
    EXPECT_EQ(e.scale, 1);
}

}  // namespace
