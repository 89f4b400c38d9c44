// The limit cycle's figures of a stretch of roll: known waves, noise, a poke.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "host/fit/cycle_figures.hpp"

namespace {

using rig::fit::cycle_figures;
using rig::fit::CycleSample;

struct Wave {
    const char* what;
    double amp, period, offset, noise;
    double poke_at;  // <0: none; else a 30 degree spike over 50 ms
    double ch2, ch4;
    double pulse_swing = 0;  // the pulses follow the roll by this many ticks a degree
};

TEST(CycleFigures, AmplitudePeriodAndMeanPulses) {
    const Wave cases[] = {
        {"clean", 3.0, 0.73, 0.0, 0.0, -1, 2610, 2610},
        {"offset and noisy", 14.0, 0.72, -2.0, 0.3, -1, 2500, 2700},
        {"small and noisy", 0.8, 0.3, 0.5, 0.1, -1, 2610, 2610},
        {"poked", 5.0, 1.1, 0.0, 0.05, 4.0, 2610, 2610},
        // 10 s is 7.7 cycles: the means of the whole stretch would lean to the last part-cycle's phase.
        {"pulses swinging with the roll", 10.0, 1.3, 0.0, 0.0, -1, 2600, 2620, 60},
    };
    for (const auto& w : cases) {
        std::mt19937 rng(3);
        std::normal_distribution<double> n(0, w.noise > 0 ? w.noise : 1e-12);
        std::vector<CycleSample> s;
        for (double t = 0; t < 10; t += 0.0058) {
            double r = w.offset + w.amp * std::sin(2 * M_PI * t / w.period) + n(rng);
            if (w.poke_at >= 0 && t >= w.poke_at && t < w.poke_at + 0.05) r += 30;
            const double swing = w.pulse_swing * (r - w.offset);
            s.push_back({t, r, static_cast<int>(std::lround(w.ch2 - swing)),
                         static_cast<int>(std::lround(w.ch4 + swing))});
        }
        const auto f = cycle_figures(s);
        ASSERT_TRUE(f.period_s.has_value()) << w.what;
        EXPECT_NEAR(*f.period_s, w.period, 0.02 * w.period) << w.what;
        EXPECT_NEAR(f.amplitude_deg, w.amp, 0.05 * w.amp + 2 * w.noise) << w.what;
        EXPECT_NEAR(f.ch2_mean_ticks, w.ch2, 2) << w.what;
        EXPECT_NEAR(f.ch4_mean_ticks, w.ch4, 2) << w.what;
        EXPECT_GE(f.cycles, static_cast<std::size_t>(10 / w.period) - 2) << w.what;
    }
}

TEST(CycleFigures, ABeamAtRestHasNoPeriod) {
    std::vector<CycleSample> s;
    for (double t = 0; t < 5; t += 0.0058) s.push_back({t, 2.0 + 0.5 * std::exp(-t), 2610, 2610});
    const auto f = cycle_figures(s);
    EXPECT_FALSE(f.period_s.has_value());
    EXPECT_NEAR(f.amplitude_deg, 0.25, 0.01);
}

}  // namespace
