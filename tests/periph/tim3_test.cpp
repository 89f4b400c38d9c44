#include "sim/periph/tim3.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/core/fault.hpp"
#include "tests/support/clock_trees.hpp"

namespace {

using sim::Cycles;
using sim::Tim3;

// 72 MHz timer clock, PSC 39, ARR 35999: 40 HCLK cycles per tick, 1,440,000 per 20 ms period.
constexpr Cycles kTick = 40;
constexpr Cycles kPeriod = 36000 * kTick;

struct Tim3Setup {
    sim::Clock clock;
    Tim3 tim{clock};
    std::vector<sim::PwmPeriod> periods;

    Tim3Setup() {
        clock.set_tree(rigtest::tree72(), 0);
        tim.on_period = [this](const sim::PwmPeriod& p) { periods.push_back(p); };
    }
    void set(std::uint32_t off, std::uint32_t bits) { tim.write(off, 2, tim.read(off, 2) | bits); }
    void at(Cycles t) {
        clock.set_now(t);
        tim.advance_to(t);
    }
    // The motor set-up: ARR and PSC, PWM mode 1 with preload on all four channels, outputs on, ARPE,
    // counter on. No update is forced.
    void motor_init(bool preload = true) {
        tim.write(Tim3::ARR, 2, 35999);
        tim.write(Tim3::PSC, 2, 39);
        set(Tim3::CCMR1, 0x0060);
        if (preload) set(Tim3::CCMR1, 0x0008);
        set(Tim3::CCMR1, 0x6000);
        if (preload) set(Tim3::CCMR1, 0x0800);
        set(Tim3::CCMR2, 0x0060);
        if (preload) set(Tim3::CCMR2, 0x0008);
        set(Tim3::CCMR2, 0x6000);
        if (preload) set(Tim3::CCMR2, 0x0800);
        for (std::uint32_t e : {0x0001u, 0x0010u, 0x0100u, 0x1000u}) set(Tim3::CCER, e);
        tim.write(Tim3::CR1, 2, 0x0080);
        set(Tim3::CR1, 0x0001);
    }
    void write_all_ccr(std::uint16_t v) {
        for (std::uint32_t off : {Tim3::CCR4, Tim3::CCR3, Tim3::CCR2, Tim3::CCR1}) tim.write(off, 2, v);
    }
};

struct Tim3Fixture : ::testing::Test, Tim3Setup {};

TEST_F(Tim3Fixture, FirstPeriodRunsUndividedAndLowThenPrescalerApplies) {
    at(1000);
    motor_init();
    write_all_ccr(1620);
    EXPECT_EQ(tim.active_ccr(1), 0);  // preloaded: waits for the update
    at(1000 + 36000 + 3 * kPeriod + 1);
    ASSERT_EQ(periods.size(), 4u);
    // 36000 undivided ticks of 72 MHz: 0.5 ms, all outputs low.
    EXPECT_EQ(periods[0].start, 1000u);
    EXPECT_EQ(periods[0].length, 36000u);
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(periods[0].high[ch], 0u);
    for (std::size_t i = 1; i < periods.size(); ++i) {
        EXPECT_EQ(periods[i].start, periods[i - 1].start + periods[i - 1].length);
        EXPECT_EQ(periods[i].length, kPeriod);
        for (int ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(periods[i].high[ch], 1620 * kTick);
            EXPECT_TRUE(periods[i].enabled[ch]);
            EXPECT_EQ(periods[i].ccr[ch], 1620);
        }
    }
    EXPECT_EQ(tim.read(Tim3::PSC, 2), 39u);
    EXPECT_EQ(tim.read(Tim3::CR1, 2), 0x0081u);
    EXPECT_EQ(tim.active_psc(), 39);
}

TEST_F(Tim3Fixture, PulseWidthsOfTheMotorValues) {
    struct Case {
        std::uint16_t ccr;
        double ms;
    };
    const Case cases[] = {{1620, 0.900}, {1650, 0.9166667}, {3600, 2.000}, {0, 0.0}, {36000, 20.0}};
    motor_init();
    Cycles t = 36000;  // end of the first period
    at(t);
    for (const Case& c : cases) {
        write_all_ccr(c.ccr);
        periods.clear();
        t += 2 * kPeriod;
        at(t);
        ASSERT_EQ(periods.size(), 2u);
        const sim::PwmPeriod& p = periods.back();  // the first whole period after the write
        EXPECT_NEAR(static_cast<double>(p.length) / 72e3, 20.0, 1e-9);
        for (int ch = 0; ch < 4; ++ch)
            EXPECT_NEAR(static_cast<double>(p.high[ch]) / 72e3, c.ms, 1e-6)
                << "ccr " << c.ccr << " ch " << ch;
    }
}

TEST_F(Tim3Fixture, FourSecondsOfArmingGiveTwoHundredPeriods) {
    motor_init();
    write_all_ccr(1620);
    at(4 * 72'000'000ull);
    // The 0.5 ms first period, then 199 whole periods of 20 ms end within 4 s.
    EXPECT_EQ(periods.size(), 200u);
}

TEST_F(Tim3Fixture, PreloadedCompareWrittenMidPeriodShowsFromTheNextPeriod) {
    motor_init();
    write_all_ccr(1620);
    const Cycles start = 36000 + 2 * kPeriod;  // a period boundary
    // Written inside the high phase and after it: neither changes the running period.
    at(start + 500 * kTick);
    tim.write(Tim3::CCR2, 2, 3600);
    at(start + 30000 * kTick);
    tim.write(Tim3::CCR4, 2, 1000);
    EXPECT_EQ(tim.read(Tim3::CCR2, 2), 3600u);
    EXPECT_EQ(tim.active_ccr(2), 1620);
    at(start + 2 * kPeriod);
    ASSERT_EQ(periods.size(), 5u);
    EXPECT_EQ(periods[3].start, start);
    EXPECT_EQ(periods[3].high[1], 1620 * kTick);
    EXPECT_EQ(periods[3].high[3], 1620 * kTick);
    EXPECT_EQ(periods[4].high[1], 3600 * kTick);
    EXPECT_EQ(periods[4].high[3], 1000 * kTick);
    EXPECT_EQ(periods[4].high[0], 1620 * kTick);
}

TEST_F(Tim3Fixture, UnbufferedCompareActsWithinThePeriodExactly) {
    struct Case {
        Cycles when;        // cycles into the period
        std::uint16_t ccr;  // new value of CCR1
        Cycles high;        // resulting high time of that period
    };
    const Case cases[] = {
        {500 * kTick, 3600, 3600 * kTick},  // longer: the output stays high up to the new value
        {500 * kTick, 100, 500 * kTick},    // below the counter: falls at once
        {2000 * kTick, 3000, 1620 * kTick + 1000 * kTick},  // after the fall: high again from 2000 to 3000
        {500 * kTick + 17, 501, 501 * kTick},               // mid-tick: the compare is per tick
    };
    motor_init(false);
    write_all_ccr(1620);  // no preload: active at once
    Cycles start = 36000 + kPeriod;
    for (const Case& c : cases) {
        at(start);
        tim.write(Tim3::CCR1, 2, 1620);
        periods.clear();
        at(start + c.when);
        tim.write(Tim3::CCR1, 2, c.ccr);
        at(start + kPeriod);
        ASSERT_EQ(periods.size(), 1u);
        EXPECT_EQ(periods[0].high[0], c.high) << "ccr " << c.ccr << " at " << c.when;
        EXPECT_EQ(periods[0].high[1], 1620 * kTick);
        start += kPeriod;
    }
}

// Falling edges are told at their own cycle with the high time up to them, the same however time is
// cut: one step, steps that end exactly on each announced fall, or small odd steps.
TEST(Tim3Falls, ReportedAtTheirCycleWhateverTheSteps) {
    const std::uint16_t ccr[4] = {1620, 3600, 2000, 1650};
    const Cycles first = 36000;  // the first update loads them
    std::vector<sim::PwmFall> expected;
    for (Cycles p = first; p < first + 2 * kPeriod; p += kPeriod)
        for (int ch : {1, 4, 3, 2})
            expected.push_back({ch, p + ccr[ch - 1] * kTick, ccr[ch - 1] * kTick, kPeriod});
    const Cycles end = first + 2 * kPeriod;
    enum class Steps { One, OnEachFall, Odd };
    for (const Steps steps : {Steps::One, Steps::OnEachFall, Steps::Odd}) {
        Tim3Setup s;
        std::vector<sim::PwmFall> falls;
        s.tim.on_fall = [&](const sim::PwmFall& f) { falls.push_back(f); };
        s.motor_init();
        for (int ch = 0; ch < 4; ++ch)
            s.tim.write(Tim3::CCR1 + 4 * static_cast<std::uint32_t>(ch), 2, ccr[ch]);
        Cycles t = 0;
        while (t < end) {
            switch (steps) {
                case Steps::One:
                    t = end;
                    break;
                case Steps::OnEachFall:
                    ASSERT_GT(s.tim.next_fall(), t);
                    t = std::min(end, s.tim.next_fall());
                    break;
                case Steps::Odd:
                    t = std::min(end, t + 7919);
                    break;
            }
            const std::size_t before = falls.size();
            s.at(t);
            // Told on time: no fall reported lies behind the previous step's end.
            if (steps == Steps::OnEachFall && falls.size() > before) {
                EXPECT_EQ(falls.back().at, t);
            }
        }
        EXPECT_EQ(falls, expected) << "steps "
                                   << static_cast<int>(steps);  // none in the flat-low first period
    }
}

// A register write that drops an output is a fall at the write's cycle; an output high up to the end
// of the period (PWM mode 2) falls at the update.
TEST_F(Tim3Fixture, FallsFromWritesAndAtTheUpdate) {
    std::vector<sim::PwmFall> falls;
    tim.on_fall = [&](const sim::PwmFall& f) { falls.push_back(f); };
    motor_init(false);
    write_all_ccr(1620);
    tim.write(Tim3::CCMR2, 2, 0x7070);  // CH3, CH4 in PWM mode 2: high from CCR to the update
    const Cycles start = 36000 + kPeriod;
    at(start + 500 * kTick);
    falls.clear();                     // those of the periods before
    tim.write(Tim3::CCER, 2, 0x1110);  // CH1 off while high
    tim.write(Tim3::CCR2, 2, 100);     // CH2 below the counter: falls at once
    ASSERT_EQ(falls.size(), 2u);
    EXPECT_EQ(falls[0], (sim::PwmFall{1, start + 500 * kTick, 500 * kTick, kPeriod}));
    EXPECT_EQ(falls[1], (sim::PwmFall{2, start + 500 * kTick, 500 * kTick, kPeriod}));
    falls.clear();
    EXPECT_EQ(tim.next_fall(), start + kPeriod);  // every output that is on is low now
    at(start + kPeriod);
    ASSERT_EQ(falls.size(), 2u);
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(falls[k], (sim::PwmFall{3 + k, start + kPeriod, kPeriod - 1620 * kTick, kPeriod}));
}

TEST_F(Tim3Fixture, AutoReloadPreloadAndUpdateGeneration) {
    motor_init();
    // ARPE: a new ARR waits for the update.
    at(36000 + 100);
    tim.write(Tim3::ARR, 2, 17999);
    at(36000 + kPeriod + kPeriod / 2 + 1);
    ASSERT_EQ(periods.size(), 3u);
    EXPECT_EQ(periods[1].length, kPeriod);
    EXPECT_EQ(periods[2].length, kPeriod / 2);
    // UG ends the period early, restarts the counter and loads PSC at once.
    tim.write(Tim3::PSC, 2, 0);
    tim.write(Tim3::SR, 2, 0);
    tim.write(Tim3::EGR, 2, 1);
    EXPECT_EQ(tim.read(Tim3::CNT, 2), 0u);
    EXPECT_EQ(tim.active_psc(), 0);
    ASSERT_EQ(periods.size(), 4u);
    EXPECT_EQ(periods[3].length, 1u);
    EXPECT_NE(tim.read(Tim3::SR, 2) & 1u, 0u);  // UIF
}

TEST_F(Tim3Fixture, CounterReadsAndUpdateInterruptTime) {
    motor_init();
    at(36000 + 123 * kTick + 39);
    EXPECT_EQ(tim.read(Tim3::CNT, 2), 123u);
    EXPECT_EQ(tim.next_event(), sim::kNever);  // no interrupt enabled
    EXPECT_EQ(tim.next_period_end(), 36000 + kPeriod);
    tim.write(Tim3::SR, 2, 0);
    tim.write(Tim3::DIER, 2, 1);
    EXPECT_EQ(tim.next_event(), 36000 + kPeriod);
    EXPECT_FALSE(tim.irq_request());
    at(36000 + kPeriod);
    EXPECT_TRUE(tim.irq_request());
    tim.write(Tim3::SR, 2, 0xFFFE);  // writing 0 clears UIF
    EXPECT_FALSE(tim.irq_request());
}

TEST_F(Tim3Fixture, InterruptOutputFollowsUpdateFlagAndReset) {
    std::vector<bool> edges;
    tim.irq().connect([&](bool level) { edges.push_back(level); });
    motor_init();
    at(36000 + 1);  // past the first, undivided period
    tim.write(Tim3::SR, 2, 0);
    tim.write(Tim3::DIER, 2, Tim3::kUie);
    at(36000 + kPeriod - 1);
    EXPECT_EQ(edges, std::vector<bool>{false});
    at(36000 + kPeriod);
    EXPECT_EQ(edges, (std::vector<bool>{false, true}));
    tim.reset();  // DIER back to 0: the request drops
    EXPECT_EQ(edges, (std::vector<bool>{false, true, false}));
}

TEST_F(Tim3Fixture, ResetAutoReloadGivesFullSixteenBitPeriods) {
    // ARR 0xFFFF and PSC 0 from reset: 65536 ticks of 72 MHz per period, each ending in an update.
    tim.write(Tim3::CR1, 2, 1);
    at(3 * 65536 + 5);
    ASSERT_EQ(periods.size(), 3u);
    for (std::size_t i = 0; i < periods.size(); ++i) {
        EXPECT_EQ(periods[i].start, i * 65536);
        EXPECT_EQ(periods[i].length, 65536u);
    }
    EXPECT_EQ(tim.read(Tim3::CNT, 2), 5u);
}

TEST_F(Tim3Fixture, UnmodelledModesAndOffsetsThrow) {
    EXPECT_THROW(tim.write(Tim3::CR1, 2, 0x0011), sim::UnmodelledRegister);  // down-counting
    EXPECT_THROW(tim.write(Tim3::CR1, 2, 0x0020), sim::UnmodelledRegister);  // centre-aligned
    EXPECT_THROW(tim.read(0x30, 2), sim::UnmodelledRegister);
    EXPECT_THROW(tim.read(Tim3::DMAR, 2), sim::UnmodelledRegister);
    EXPECT_THROW(tim.read(Tim3::CNT, 1), sim::UnmodelledRegister);
    EXPECT_EQ(tim.read(Tim3::ARR, 4), 0xFFFFu);
}

}  // namespace
