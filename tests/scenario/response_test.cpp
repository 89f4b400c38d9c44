// Response figures on series whose answers are known in closed form: a decaying oscillation, a steady
// sine, a beam that runs onto a stop, and windows split at event times.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "sim/session/response.hpp"

namespace {

using sim::ResponseFigures;
using sim::RollSeries;

constexpr double kPi = std::numbers::pi;
constexpr double kDt = 1e-3;

std::vector<float> sampled(double seconds, auto f) {
    std::vector<float> v;
    for (std::size_t i = 0; i * kDt < seconds; ++i) v.push_back(static_cast<float>(f(i * kDt)));
    return v;
}

TEST(Response, DecayingSwingSettlesWhenItsEnvelopeFallsBelowTheBand) {
    // 20° e^(-t/tau) cos(2 pi t / T): the last excursion beyond 5° is the last peak above it.
    const double tau = 1.0, period = 0.5;
    const auto roll =
        sampled(10.0, [&](double t) { return 20 * std::exp(-t / tau) * std::cos(2 * kPi * t / period); });
    const RollSeries s{0.0, kDt, roll};
    const ResponseFigures f = sim::response_figures(s, 0, roll.size(), 45.0);
    EXPECT_NEAR(f.peak_deg, 20.0, 1e-4);
    ASSERT_TRUE(f.settle_s);
    // Envelope at 5°: t = tau ln 4 = 1.386 s; the swing is outside only near its peaks (|cos| = 1 at
    // multiples of T/2): the one at 1.25 s reaches 5.73° and comes back inside within the next quarter
    // period; the next, at 1.5 s, peaks at 4.46°.
    double lo = 1.25, hi = 1.375;
    for (int k = 0; k < 60; ++k) {
        const double mid = (lo + hi) / 2;
        (std::abs(20 * std::exp(-mid / tau) * std::cos(2 * kPi * mid / period)) > 5 ? lo : hi) = mid;
    }
    EXPECT_NEAR(*f.settle_s, lo, 1.5 * kDt);
    EXPECT_FALSE(f.end_stop);
}

TEST(Response, SteadySineGivesItsAmplitudeAndPeriod) {
    for (const double period : {0.35, 0.8, 2.0}) {
        const auto roll = sampled(12.0, [&](double t) { return 1.0 + 3.0 * std::sin(2 * kPi * t / period); });
        const RollSeries s{5.0, kDt, roll};
        const ResponseFigures f = sim::response_figures(s, 0, roll.size(), 45.0);
        EXPECT_EQ(f.settle_s, 0.0);          // never outside ±5°
        EXPECT_NEAR(f.peak_deg, 4.0, 1e-3);  // sampled: a peak may fall between two samples
        EXPECT_NEAR(f.cycle_amplitude_deg, 3.0, 1e-3);
        ASSERT_TRUE(f.cycle_period_s);
        EXPECT_NEAR(*f.cycle_period_s, period, 1e-4) << period;
    }
}

TEST(Response, RippleOnTheCycleDoesNotCountAsCrossings) {
    // A 1 s cycle with a fast ripple of a tenth of its size: still a 1 s period.
    const auto roll =
        sampled(10.0, [](double t) { return 2 * std::sin(2 * kPi * t) + 0.2 * std::sin(2 * kPi * 37 * t); });
    const ResponseFigures f = sim::response_figures(RollSeries{0, kDt, roll}, 0, roll.size(), 45.0);
    ASSERT_TRUE(f.cycle_period_s);
    EXPECT_NEAR(*f.cycle_period_s, 1.0, 5e-3);
}

TEST(Response, NeverSettlesWhenItEndsOutsideOrTooSoonAfterEntering) {
    const auto outside = sampled(5.0, [](double t) { return 8.0 + std::sin(t); });
    EXPECT_FALSE(sim::response_figures(RollSeries{0, kDt, outside}, 0, outside.size(), 45.0).settle_s);
    // Inside for the last 0.5 s only: too soon to tell.
    const auto late = sampled(5.0, [](double t) { return t < 4.5 ? 10.0 : 1.0; });
    EXPECT_FALSE(sim::response_figures(RollSeries{0, kDt, late}, 0, late.size(), 45.0).settle_s);
    const auto held = sampled(6.0, [](double t) { return t < 4.5 ? 10.0 : 1.0; });
    const auto f = sim::response_figures(RollSeries{0, kDt, held}, 0, held.size(), 45.0);
    ASSERT_TRUE(f.settle_s);
    EXPECT_NEAR(*f.settle_s, 4.5, kDt);
    const std::string text =
        sim::figures_text(sim::response_figures(RollSeries{0, kDt, outside}, 0, outside.size(), 45.0));
    EXPECT_NE(text.find(" settle_s=never "), std::string::npos) << text;
}

TEST(Response, EndStopIsReportedOnlyWhenReached) {
    const auto hit = sampled(3.0, [](double t) { return t < 1 ? -45.0 * t : -45.0; });
    EXPECT_TRUE(sim::response_figures(RollSeries{0, kDt, hit}, 0, hit.size(), 45.0).end_stop);
    const auto near = sampled(3.0, [](double t) { return 44.9 * std::sin(t); });
    EXPECT_FALSE(sim::response_figures(RollSeries{0, kDt, near}, 0, near.size(), 45.0).end_stop);
}

TEST(Response, WindowsSplitAtEventTimesAndTheRunTakesTheWorst) {
    // Level until 2 s, a kick to 12° decaying in about 1 s, then from 6 s a swing that never settles.
    const auto roll = sampled(10.0, [](double t) {
        if (t < 2.0) return 0.5 * std::sin(2 * kPi * t / 0.6);
        if (t < 6.0) return 12.0 * std::exp(-(t - 2.0) / 0.5);
        return 9.0 * std::sin(2 * kPi * (t - 6.0));
    });
    const RollSeries s{100.0, kDt, roll};  // on the run's clock: the release at 100 s
    const std::vector<double> events = {102.0, 106.0};
    const auto w = sim::response_windows(s, events, 45.0);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].settle_s, 0.0);
    EXPECT_NEAR(w[0].cycle_amplitude_deg, 0.5, 1e-3);
    ASSERT_TRUE(w[0].cycle_period_s);
    EXPECT_NEAR(*w[0].cycle_period_s, 0.6, 1e-3);
    EXPECT_NEAR(w[1].peak_deg, 12.0, 1e-3);
    ASSERT_TRUE(w[1].settle_s);
    EXPECT_NEAR(*w[1].settle_s, 0.5 * std::log(12.0 / 5.0), 2 * kDt);
    EXPECT_FALSE(w[2].settle_s);
    const ResponseFigures all = sim::overall_response(w);
    EXPECT_NEAR(all.peak_deg, 12.0, 1e-3);
    EXPECT_FALSE(all.settle_s);
    EXPECT_NEAR(all.cycle_amplitude_deg, 9.0, 1e-3);
    const std::vector<ResponseFigures> settled = {w[0], w[1]};
    EXPECT_NEAR(*sim::overall_response(settled).settle_s, *w[1].settle_s, 1e-12);
}

TEST(Response, LimitCycleOfALongSteadyPartIsItsLastMinute) {
    // Never outside the band, so the whole window is steady: a 3° cycle for 80 s, then a 1° one of 2 s
    // for 70 s. The peak is the window's; the cycle is that of the last kCycleKeepS.
    ASSERT_LT(sim::kCycleKeepS, 70.0);
    const auto roll = sampled(150.0, [](double t) {
        return t < 80.0 ? 3.0 * std::sin(2 * kPi * t / 0.8) : 1.0 * std::sin(2 * kPi * t / 2.0);
    });
    const ResponseFigures f = sim::response_figures(RollSeries{0, kDt, roll}, 0, roll.size(), 45.0);
    EXPECT_EQ(f.settle_s, 0.0);
    EXPECT_NEAR(f.peak_deg, 3.0, 1e-3);
    EXPECT_NEAR(f.cycle_amplitude_deg, 1.0, 1e-3);
    ASSERT_TRUE(f.cycle_period_s);
    EXPECT_NEAR(*f.cycle_period_s, 2.0, 1e-3);
}

// A run learns of an event when it applies it, between samples: those cuts give the windows of the
// same cuts known beforehand. A cut given late takes effect before the next sample, and one never
// reached leaves an empty window.
TEST(Response, CutsGivenAsTheSamplesComeGiveTheSameWindows) {
    const auto roll =
        sampled(8.0, [](double t) { return t < 3.0 ? 9.0 * std::cos(2 * kPi * t) : 2.0 * std::sin(7 * t); });
    const RollSeries s{50.0, kDt, roll};
    const std::vector<double> events = {51.5004, 53.0, 58.5};  // the last one after the series' end
    std::vector<std::string> want;
    for (const auto& w : sim::response_windows(s, events, 45.0)) want.push_back(sim::figures_text(w));
    ASSERT_EQ(want.size(), 4u);
    EXPECT_EQ(want[3], sim::figures_text(ResponseFigures{})) << "never reached";

    sim::WindowedResponse live(s.t0_s, s.dt_s, 45.0);
    std::size_t next = 0;
    for (std::size_t i = 0; i < roll.size(); ++i) {
        for (; next < events.size() && events[next] <= s.time_of(i); ++next) live.cut_at(events[next]);
        live.add(roll[i]);
    }
    for (; next < events.size(); ++next) live.cut_at(events[next]);
    std::vector<std::string> got;
    for (const auto& w : live.windows()) got.push_back(sim::figures_text(w));
    EXPECT_EQ(got, want);

    sim::WindowedResponse late(s.t0_s, s.dt_s, 45.0);
    for (std::size_t i = 0; i < 2000; ++i) late.add(roll[i]);
    late.cut_at(51.5);  // sample 1500 is already in
    for (std::size_t i = 2000; i < roll.size(); ++i) late.add(roll[i]);
    const auto w = late.windows();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(sim::figures_text(w[0]), sim::figures_text(sim::response_figures(s, 0, 2000, 45.0)));
    EXPECT_EQ(sim::figures_text(w[1]), sim::figures_text(sim::response_figures(s, 2000, roll.size(), 45.0)));
}

}  // namespace
