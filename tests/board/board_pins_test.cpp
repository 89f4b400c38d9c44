// The motor pins of the real image: the ESC arming pulses, then the run width, the 20 ms period,
// and a compare value written by a control cycle showing from the next period.
#include <cmath>

#include "board_fixture.hpp"

namespace sim {
namespace {

constexpr Cycles kTick = 40;  // HCLK cycles per timer tick: 72 MHz / (72 MHz timer clock / 40)
constexpr Cycles kPeriod = 36000 * kTick;

struct Seen {
    PwmPeriod p;
    PwmRouting routed;
};

TEST(MotorPins, ArmingPulsesThenRunWidthOnAllFourChannels) {
    REQUIRE_IMAGE();
    Board b(rigtest::image_options());
    std::vector<Seen> seen;
    b.on_pwm_period([&](const PwmPeriod& p, const PwmRouting& r) { seen.push_back({p, r}); });
    b.boot();
    b.run_for_seconds(0.2);

    // Full periods only: the first one runs before the prescaler and the compare values are loaded.
    std::vector<Seen> full;
    for (const auto& s : seen)
        if (s.p.length == kPeriod) full.push_back(s);
    ASSERT_GT(full.size(), 200u);
    std::size_t arming = 0;
    while (arming < full.size() && full[arming].p.high[0] == 1620 * kTick) ++arming;
    // 4 s of 20 ms periods at 1620 ticks (0.9 ms), give or take the periods cut by the set-up.
    EXPECT_GE(arming, 199u);
    EXPECT_LE(arming, 201u);
    for (std::size_t i = 0; i < full.size(); ++i) {
        const Cycles width = (i < arming ? 1620 : 1650) * kTick;
        for (int ch = 0; ch < 4; ++ch)
            ASSERT_EQ(full[i].p.high[ch], width) << "period " << i << " ch " << ch + 1;
        EXPECT_EQ(full[i].routed, (PwmRouting{true, true, true, true})) << "period " << i;
    }
    // Every period after the first is a full one, back to back.
    for (std::size_t i = 1; i < full.size(); ++i) EXPECT_EQ(full[i].p.start, full[i - 1].p.start + kPeriod);
    // The arming ends 4 s after the first 1620 period began (the set-up takes a few microseconds more).
    const double arming_s = b.seconds(full[arming].p.start) - b.seconds(full[0].p.start);
    EXPECT_NEAR(arming_s, 4.0, 0.021);
}

TEST(MotorPins, ControlCycleWidthShowsFromTheNextPeriod) {
    REQUIRE_IMAGE();
    ConstantImuSource imu(rigtest::rolling_truth(40.0, 0.5));
    BoardOptions o = rigtest::image_options();
    o.imu = &imu;
    Board b(o);
    b.boot();
    std::vector<PwmPeriod> periods;
    b.on_pwm_period([&](const PwmPeriod& p, const PwmRouting&) { periods.push_back(p); });
    // 5 ms into a period: the cycle's compare writes and its line's first byte (about 2.4 ms after the
    // "$") fall in the same period, whatever the cycle's exact length.
    b.run_for_seconds(0.03);
    ASSERT_FALSE(periods.empty());
    b.run_until(periods.back().start + 2 * periods.back().length + b.cycles_for(0.005));
    b.send('$');
    ASSERT_TRUE(b.run_until([&] { return !b.received().empty() && b.received().back().byte == '\r'; }, 0.1));
    const Cycles written = b.received().front().end;  // the compare values are written before the line
    const std::uint32_t ccr2 = b.tim3().read(Tim3::CCR2, 4), ccr4 = b.tim3().read(Tim3::CCR4, 4);
    ASSERT_NE(ccr2, 1650u) << "the cycle did not move the motors";
    // Opposite directions, within the controller's bounds.
    EXPECT_TRUE((ccr2 > 1650 && ccr4 <= 1650) || (ccr2 < 1650 && ccr4 >= 1650)) << ccr2 << " " << ccr4;
    for (std::uint32_t v : {ccr2, ccr4}) {
        EXPECT_GE(v, 1620u);
        EXPECT_LE(v, 3600u);
    }
    b.run_for_seconds(0.05);

    std::size_t k = 0;
    while (k < periods.size() && periods[k].start + periods[k].length < written) ++k;
    ASSERT_LT(k + 1, periods.size());
    // The period in which the cycle ran keeps the old widths, the next shows the new ones.
    EXPECT_EQ(periods[k].high[1], 1650 * kTick);
    EXPECT_EQ(periods[k].high[3], 1650 * kTick);
    EXPECT_EQ(periods[k + 1].high[1], ccr2 * kTick);
    EXPECT_EQ(periods[k + 1].high[3], ccr4 * kTick);
    EXPECT_EQ(periods[k + 1].high[0], 1650 * kTick);  // channels 1 and 3 are not controlled
    EXPECT_EQ(periods[k + 1].high[2], 1650 * kTick);
}

}  // namespace
}  // namespace sim
