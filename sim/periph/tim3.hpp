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
// Each falling edge of a channel's output inside a period is reported through on_fall as it happens
// (counter match, update event, or a register write that drops the output), with the channel's high
// time so far in the period: for PWM mode 1 the pulse that has just ended. next_fall() is when the next
// counter-driven fall may come, so that a listener can be told on time whatever else stops the clock.
//
// Clock: without its APB1 clock (set_clocked(false)) the timer ignores the firmware, reads 0, raises no
// interrupt and does not count: its outputs hold their levels and no period or fall is reported until
// the clock is back.
//
// Throws: CR1 with DIR or CMS set (down and centre-aligned counting), SMCR with a slave mode, the DMA
// registers and the reserved offsets.
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "sim/core/clock.hpp"
#include "sim/core/peripheral.hpp"
#include "sim/periph/irq_line.hpp"
#include "sim/periph/register_map.hpp"

namespace sim {

struct PwmPeriod {
    Cycles start = 0;                    // HCLK cycle at which the period began (CEN set or update event)
    Cycles length = 0;                   // HCLK cycles up to the update event that ended it
    std::array<Cycles, 4> high{};        // cycles each channel's output was high (index 0 = CH1)
    std::array<bool, 4> enabled{};       // CCxE at the end of the period
    std::array<std::uint16_t, 4> ccr{};  // active compare value at the end of the period
};

// A channel's output fell inside a counter period.
struct PwmFall {
    int channel = 0;    // 1..4
    Cycles at = 0;      // HCLK cycle of the falling edge
    Cycles high = 0;    // cycles the output was high in the period up to the edge
    Cycles period = 0;  // length of the running period at the active ARR and prescaler
    bool operator==(const PwmFall&) const = default;
};

class Tim3 : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0x40000400;
    static constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14,
                                   CCMR1 = 0x18, CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28,
                                   ARR = 0x2C, CCR1 = 0x34, CCR2 = 0x38, CCR3 = 0x3C, CCR4 = 0x40, DCR = 0x48,
                                   DMAR = 0x4C;
    // Register bits; per-channel bits take the channel number 1..4.
    // CR1
    static constexpr std::uint16_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3,
                                   kDir = 1u << 4, kCms = 3u << 5, kArpe = 1u << 7, kCkd = 3u << 8;
    static constexpr std::uint16_t kCr1Writable = kCen | kUdis | kUrs | kOpm | kDir | kCms | kArpe | kCkd;
    // CR2: CCDS, MMS 6:4, TI1S
    static constexpr std::uint16_t kCcds = 1u << 3, kMms = 7u << 4, kTi1s = 1u << 7;
    // SMCR: SMS 2:0 (slave mode)
    static constexpr std::uint16_t kSms = 7u;
    // DIER: UIE, CCxIE, TIE, UDE, CCxDE, TDE
    static constexpr std::uint16_t kUie = 1u << 0, kTie = 1u << 6, kUde = 1u << 8, kTde = 1u << 14;
    static constexpr std::uint16_t cc_ie(int ch) { return static_cast<std::uint16_t>(1u << ch); }
    static constexpr std::uint16_t cc_de(int ch) { return static_cast<std::uint16_t>(1u << (ch + 8)); }
    // SR: UIF, CCxIF, TIF, CCxOF (EGR: UG, CCxG, TG at the same places)
    static constexpr std::uint16_t kUif = 1u << 0, kTif = 1u << 6, kUg = 1u << 0, kTg = 1u << 6;
    static constexpr std::uint16_t cc_if(int ch) { return static_cast<std::uint16_t>(1u << ch); }
    static constexpr std::uint16_t cc_of(int ch) { return static_cast<std::uint16_t>(1u << (ch + 8)); }
    // The four channels' bits at once: CCxIE, CCxDE in DIER; CCxIF, CCxOF in SR; CCxG in EGR; CCxE and
    // CCxP in CCER.
    static constexpr std::uint16_t kCcIes = 0xFu << 1, kCcDes = 0xFu << 9, kCcIfs = 0xFu << 1,
                                   kCcOfs = 0xFu << 9, kCcGs = 0xFu << 1, kCcerBits = 0x3333u,
                                   kCcEs = 0x1111u;
    // CCMR1 (channels 1, 2) and CCMR2 (3, 4): a byte per channel, low byte for the odd channel.
    // CCxS 1:0 (00 = output), OCxFE, OCxPE, OCxM 6:4, OCxCE.
    static constexpr unsigned ccmr_shift(int ch) { return ((ch - 1) % 2) * 8; }
    static constexpr std::uint16_t kCcs = 3u, kOcfe = 1u << 2, kOcpe = 1u << 3, kOcce = 1u << 7;
    static constexpr unsigned kOcmShift = 4;
    static constexpr std::uint16_t kOcm = 7u << kOcmShift;
    static constexpr unsigned kOcmForcedInactive = 4, kOcmForcedActive = 5, kOcmPwm1 = 6, kOcmPwm2 = 7;
    // CCER: CCxE, CCxP
    static constexpr std::uint16_t cc_e(int ch) { return static_cast<std::uint16_t>(1u << (4 * (ch - 1))); }
    static constexpr std::uint16_t cc_p(int ch) {
        return static_cast<std::uint16_t>(1u << (4 * (ch - 1) + 1));
    }
    // DCR: DBA 4:0, DBL 12:8
    static constexpr std::uint16_t kDba = 0x1Fu, kDbl = 0x1Fu << 8;
    static constexpr std::uint16_t kArrReset = 0xFFFF;

    explicit Tim3(const Clock& clock);

    std::string_view name() const override { return "TIM3"; }
    std::uint32_t base() const override { return kBase; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

    void advance_to(Cycles now) override;
    // The next cycle at which an enabled interrupt flag (DIER & SR) gets set: update or compare match.
    // kNever while DIER is 0 or the counter is stopped.
    Cycles next_event() const override;

    void reset() override;
    void set_clocked(bool on) override;

    // The cycle at which the running counter period ends (its update event), kNever while the counter
    // is stopped or blocked (ARR = 0). The board may stop there to hand the period to the ESCs on time.
    Cycles next_period_end() const;

    // Compare value in force for channel 1..4 (what the output compares with now).
    std::uint16_t active_ccr(int channel) const;
    std::uint16_t active_arr() const { return arr_active_; }
    std::uint32_t cr1() const { return cr1_; }
    std::uint16_t active_psc() const { return psc_active_; }
    // Output level of channel 1..4 at the last advance (CCxE = 0 reads low).
    bool output(int channel) const;
    // (DIER & SR) has an update or compare interrupt set (the trigger interrupt is not modelled), and the
    // output that carries it; the output follows the request after every access, advance and reset.
    bool irq_request() const { return clocked() && (dier_ & sr_ & (kUif | kCcIfs)) != 0; }
    IrqLine& irq() { return irq_; }

    // The next cycle at which an output may fall by itself (the compare match of one that is high now,
    // or the update event, where one high to the end falls and a low one may rise), kNever while the
    // counter is stopped or every output is off.
    Cycles next_fall() const;

    // One call per completed counter period, in time order, as time advances.
    std::function<void(const PwmPeriod&)> on_period;
    // One call per falling edge of an output inside a period, in time order, as time advances.
    std::function<void(const PwmFall&)> on_fall;

  private:
    struct IrqUpdate {  // sets the interrupt output from the state when an operation ends
        Tim3& tim;
        ~IrqUpdate() { tim.irq_.set(tim.irq_request()); }
    };
    struct FallCheck {  // reports the outputs that an operation at `at` dropped
        Tim3& tim;
        Cycles at, period_start;
        std::array<bool, 4> was;
        FallCheck(Tim3& t, Cycles when);
        ~FallCheck();
    };
    void report_fall(int ch, Cycles at);
    void catch_up(Cycles now);
    Cycles cycles_per_tick() const;
    bool ref_high(int ch, std::uint32_t cnt) const;  // OCxREF for counter value cnt, before polarity
    bool out_high(int ch, std::uint32_t cnt) const;
    void run_segment(Cycles cycles);  // counts `cycles` without reaching the overflow
    void update_event(Cycles at, bool from_overflow);
    Cycles cycles_to_overflow() const;
    void begin_period(Cycles at);

    // Register hooks (register_map.hpp).
    void write_cr1(std::uint32_t offset, std::uint32_t value, std::uint32_t old);
    void write_sr(std::uint32_t offset, std::uint32_t value, std::uint32_t old);
    void write_egr(std::uint32_t offset, std::uint32_t value, std::uint32_t old);
    void write_arr(std::uint32_t offset, std::uint32_t value, std::uint32_t old);
    std::uint32_t read_ccr(std::uint32_t offset);
    void write_ccr(std::uint32_t offset, std::uint32_t value, std::uint32_t old);
    using Registers = RegisterMap<Tim3, 17, DMAR>;
    static const Registers registers_;

    const Clock& clock_;
    Cycles last_ = 0;  // the state below is valid at this cycle
    // 16-bit registers, held in words as the register map keeps them.
    std::uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0,
                  dcr_ = 0;
    std::uint32_t cnt_ = 0;  // counter value
    Cycles frac_ = 0;        // HCLK cycles into the current tick
    std::uint32_t psc_ = 0, arr_ = kArrReset;
    std::uint16_t psc_active_ = 0, arr_active_ = kArrReset;
    std::array<std::uint16_t, 4> ccr_{}, ccr_active_{};
    bool in_period_ = false;
    PwmPeriod period_{};
    IrqLine irq_;
};

}  // namespace sim
