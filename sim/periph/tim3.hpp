#pragma once
// General-purpose timer TIM3 (0x40000400): 16-bit registers on 32-bit spacing.
//
// The counter runs in whole HCLK cycles: one counter tick lasts (HCLK / APB1 timer clock) x (PSC + 1)
// HCLK cycles, exact in integers (the ratio HCLK / timer clock is always a whole number). Up-counting,
// edge-aligned only. PSC is always buffered; ARR is buffered when ARPE = 1 and CCRx when OCxPE = 1; an
// update event (overflow from ARR to 0, or UG) copies the buffers into the active registers. No update
// is forced when the counter starts, so the first period runs with the reset prescaler and the compare
// values that are active at that time.
//
// Outputs: PWM mode 1 (OCxM = 110) is high while CNT < active CCRx, PWM mode 2 (111) the inverse, forced
// active/inactive (101/100) high/low; frozen and the match modes (000..011) give a low reference; CCxP
// inverts. Each completed counter period is reported through on_period with the exact high time of
// every channel (a compare value that changes inside the period is accounted from the cycle it changes).
//
// Throws: CR1 with DIR or CMS set (down and centre-aligned counting), SMCR with a slave mode, the DMA
// registers and the reserved offsets.
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "sim/core/clock.hpp"
#include "sim/core/peripheral.hpp"

namespace sim {

struct PwmPeriod {
    Cycles start = 0;                    // HCLK cycle at which the period began (CEN set or update event)
    Cycles length = 0;                   // HCLK cycles up to the update event that ended it
    std::array<Cycles, 4> high{};        // cycles each channel's output was high (index 0 = CH1)
    std::array<bool, 4> enabled{};       // CCxE at the end of the period
    std::array<std::uint16_t, 4> ccr{};  // active compare value at the end of the period
};

class Tim3 : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0x40000400;
    static constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14,
                                   CCMR1 = 0x18, CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28,
                                   ARR = 0x2C, CCR1 = 0x34, CCR2 = 0x38, CCR3 = 0x3C, CCR4 = 0x40, DCR = 0x48,
                                   DMAR = 0x4C;

    explicit Tim3(const Clock& clock);

    std::string_view name() const override { return "TIM3"; }
    std::uint32_t base() const override { return kBase; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

    void advance_to(Cycles now) override;
    // The next cycle at which an enabled interrupt flag (DIER & SR) gets set: update or compare match.
    // kNever while DIER is 0 or the counter is stopped.
    Cycles next_event() const override;

    void reset();

    // The cycle at which the running counter period ends (its update event), kNever while the counter
    // is stopped or blocked (ARR = 0). The board may stop there to hand the period to the ESCs on time.
    Cycles next_period_end() const;

    // Compare value in force for channel 1..4 (what the output compares with now).
    std::uint16_t active_ccr(int channel) const;
    std::uint16_t active_arr() const { return arr_active_; }
    std::uint16_t active_psc() const { return psc_active_; }
    // Output level of channel 1..4 at the last advance (CCxE = 0 reads low).
    bool output(int channel) const;
    // (DIER & SR) has an interrupt bit set.
    bool irq_request() const { return (dier_ & sr_ & 0x1Fu) != 0; }

    // One call per completed counter period, in time order, as time advances.
    std::function<void(const PwmPeriod&)> on_period;

  private:
    Cycles cycles_per_tick() const;
    bool ref_high(int ch, std::uint32_t cnt) const;  // OCxREF for counter value cnt, before polarity
    bool out_high(int ch, std::uint32_t cnt) const;
    void run_segment(Cycles cycles);  // counts `cycles` without reaching the overflow
    void update_event(Cycles at, bool from_overflow);
    Cycles cycles_to_overflow() const;
    void begin_period(Cycles at);

    const Clock& clock_;
    Cycles last_ = 0;  // the state below is valid at this cycle
    std::uint16_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0,
                  dcr_ = 0;
    std::uint32_t cnt_ = 0;  // counter value
    Cycles frac_ = 0;        // HCLK cycles into the current tick
    std::uint16_t psc_ = 0, psc_active_ = 0;
    std::uint16_t arr_ = 0xFFFF, arr_active_ = 0xFFFF;
    std::array<std::uint16_t, 4> ccr_{}, ccr_active_{};
    bool in_period_ = false;
    PwmPeriod period_{};
};

}  // namespace sim
