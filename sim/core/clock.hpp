#pragma once
// Virtual time of the emulated board.
//
// Time is counted in core clock cycles (HCLK) since reset, advanced by the CPU model from the
// instructions it executes. HCLK itself changes when the firmware switches the clock tree (8 MHz HSI at
// reset, 72 MHz from the PLL after the clock set-up), so converting cycles to seconds goes through the
// history of HCLK changes kept here.
#include <cstdint>
#include <limits>
#include <vector>

namespace sim {

using Cycles = std::uint64_t;
constexpr Cycles kNever = std::numeric_limits<Cycles>::max();

// The frequencies the board derives from what the firmware wrote into RCC.
struct ClockTree {
    double sysclk_hz = 8e6;
    double hclk_hz = 8e6;
    double pclk1_hz = 8e6;
    double pclk2_hz = 8e6;
    double tim_apb1_hz = 8e6;  // timers on APB1 (TIM2..TIM7): PCLK1 x2 when the APB1 divider is not 1
    double tim_apb2_hz = 8e6;
    double systick_ref_hz = 1e6;  // HCLK / 8
    bool pll_used = false;
    bool hse_used = false;
};

class Clock {
  public:
    Cycles now() const { return now_; }
    void set_now(Cycles c) { now_ = c; }
    void advance(Cycles n) { now_ += n; }

    const ClockTree& tree() const { return tree_; }
    double hclk_hz() const { return tree_.hclk_hz; }

    // Called by the RCC model when the tree changes; time before `at` keeps the old HCLK.
    void set_tree(const ClockTree& t, Cycles at) {
        if (t.hclk_hz != tree_.hclk_hz) {
            segments_.push_back({at, seconds(at), t.hclk_hz});
        }
        tree_ = t;
    }

    // Seconds of virtual time at cycle c (c may lie in the past).
    double seconds(Cycles c) const {
        double base_s = 0.0, hz = reset_hz_;
        Cycles base_c = 0;
        for (const auto& s : segments_) {
            if (s.at > c) break;
            base_c = s.at;
            base_s = s.at_s;
            hz = s.hz;
        }
        return base_s + static_cast<double>(c - base_c) / hz;
    }
    double seconds() const { return seconds(now_); }
    double ns(Cycles c) const { return seconds(c) * 1e9; }

    // Cycles after `from` that span `s` seconds at the current HCLK.
    Cycles cycles_for(double s) const { return static_cast<Cycles>(s * tree_.hclk_hz + 0.5); }

  private:
    struct Segment {
        Cycles at;
        double at_s;
        double hz;
    };
    static constexpr double reset_hz_ = 8e6;
    Cycles now_ = 0;
    ClockTree tree_{};
    std::vector<Segment> segments_;
};

}  // namespace sim
