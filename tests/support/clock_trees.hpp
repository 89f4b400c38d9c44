#pragma once
// Clock trees the model tests run on, as the firmware's clock set-up leaves them.
#include <gtest/gtest.h>

#include "sim/core/clock.hpp"

namespace rigtest {

// 72 MHz from the PLL, APB1 at 36 MHz (its timers doubled back to 72 MHz), APB2 at 72 MHz.
inline sim::ClockTree tree72() {
    sim::ClockTree t;
    t.sysclk_hz = t.hclk_hz = 72e6;
    t.pclk1_hz = 36e6;
    t.pclk2_hz = 72e6;
    t.tim_apb1_hz = 72e6;
    t.tim_apb2_hz = 72e6;
    t.systick_ref_hz = 9e6;
    t.pll_used = t.hse_used = true;
    return t;
}

// Every frequency and source of `got` as `want` has it.
inline void expect_tree(const sim::ClockTree& got, const sim::ClockTree& want) {
    EXPECT_DOUBLE_EQ(got.sysclk_hz, want.sysclk_hz);
    EXPECT_DOUBLE_EQ(got.hclk_hz, want.hclk_hz);
    EXPECT_DOUBLE_EQ(got.pclk1_hz, want.pclk1_hz);
    EXPECT_DOUBLE_EQ(got.pclk2_hz, want.pclk2_hz);
    EXPECT_DOUBLE_EQ(got.tim_apb1_hz, want.tim_apb1_hz);
    EXPECT_DOUBLE_EQ(got.tim_apb2_hz, want.tim_apb2_hz);
    EXPECT_DOUBLE_EQ(got.systick_ref_hz, want.systick_ref_hz);
    EXPECT_EQ(got.pll_used, want.pll_used);
    EXPECT_EQ(got.hse_used, want.hse_used);
}

// A clock on that tree from cycle 0.
inline sim::Clock clock_72mhz() {
    sim::Clock c;
    c.set_tree(tree72(), 0);
    return c;
}

}  // namespace rigtest
