#pragma once
// System Control Space of the Cortex-M3 (0xE000E000, 4 KB): SysTick, the NVIC and the System Control
// Block, plus the exception priority rules the board needs to decide which exception to take.
//
// Exception numbers as the core counts them: 2 NMI, 3 HardFault, 11 SVCall, 14 PendSV, 15 SysTick,
// 16 + n for IRQ n. This part has 60 IRQ lines and 4 priority bits (7:4 of each priority byte).
//
// Throws UnmodelledRegister: SCS offsets not modelled here (MPU, debug, CPUID feature registers),
// word-only registers accessed by byte or half-word, and the debug-only AIRCR VECTRESET/VECTCLRACTIVE
// written with a valid key.
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "sim/core/clock.hpp"
#include "sim/core/peripheral.hpp"

namespace sim {

// SysTick: a 24-bit down-counter on HCLK/8 (CLKSOURCE = 0) or HCLK (CLKSOURCE = 1). The reference
// clock's edges fall on multiples of 8 HCLK cycles of the virtual time. A count of 0 reloads LOAD at the
// next tick; the step from 1 to 0 sets COUNTFLAG (and pends the exception when TICKINT); LOAD = 0 stops
// it at 0 without ever setting COUNTFLAG. COUNTFLAG is cleared by a read of CTRL and by any write of VAL,
// which also clears VAL.
class SysTick {
  public:
    static constexpr std::uint32_t CTRL = 0x010, LOAD = 0x014, VAL = 0x018, CALIB = 0x01C;  // SCS offsets
    static constexpr std::uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2,
                                   kCountFlag = 1u << 16;
    static constexpr std::uint32_t kCalib = 0x00002328;  // TENMS = 9000: 1 ms of the 9 MHz reference

    explicit SysTick(const Clock& clock);

    std::uint32_t read(std::uint32_t offset);  // CTRL read clears COUNTFLAG
    void write(std::uint32_t offset, std::uint32_t value);
    void advance_to(Cycles now);
    Cycles next_event() const;  // next 1 -> 0 step while enabled, else kNever
    void reset();

    // Values without side effects (for the board and tests).
    std::uint32_t ctrl() const { return ctrl_; }
    std::uint32_t load() const { return load_; }
    std::uint32_t val() const { return val_; }
    bool enabled() const { return ctrl_ & kEnable; }

    // The SysTick exception's pending bit (ICSR PENDSTSET), set by the counter when TICKINT.
    bool exception_pending() const { return pend_; }
    void set_exception_pending(bool p) { pend_ = p; }

  private:
    Cycles tick_cycles() const;  // HCLK cycles per count
    void count(std::uint64_t ticks);

    const Clock& clock_;
    Cycles last_ = 0;
    std::uint32_t ctrl_ = 0, load_ = 0, val_ = 0;
    bool pend_ = false;
};

// NVIC state for the 60 interrupt lines (register slots for 64; bits of lines 60..63 and ISER2..7 read 0
// and ignore writes). A line is level-sensitive: while it is high and the interrupt is not active it is
// pending; a pending interrupt stays pending (also after the line drops) until it is taken or cleared;
// when a handler returns with its line still high it is pending again.
class Nvic {
  public:
    static constexpr unsigned kIrqs = 60;
    static constexpr std::uint32_t ISER = 0x100, ICER = 0x180, ISPR = 0x200, ICPR = 0x280, IABR = 0x300,
                                   IPR = 0x400;  // SCS offsets of the first word of each bank

    void set_irq_line(unsigned irq, bool level);
    bool line(unsigned irq) const { return bit(line_, irq); }
    bool enabled(unsigned irq) const { return bit(enabled_, irq); }
    bool pending(unsigned irq) const { return bit(pending_, irq); }
    bool active(unsigned irq) const { return bit(active_, irq); }
    std::uint8_t priority(unsigned irq) const { return irq < kIrqs ? ipr_[irq] : 0; }  // byte, bits 7:4

    void set_pending(unsigned irq, bool p);
    void set_active(unsigned irq, bool a);  // taking clears pending; return re-pends a high line
    void reset();

    // Register access at an SCS offset in 0x100..0x4EF (IPR by byte, half-word or word).
    bool handles(std::uint32_t offset) const { return offset >= ISER && offset < IPR + 0xF0; }
    std::uint32_t read(std::uint32_t offset, unsigned size) const;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value);

  private:
    static bool bit(const std::array<std::uint32_t, 2>& a, unsigned irq) {
        return irq < kIrqs && ((a[irq / 32] >> (irq % 32)) & 1u);
    }
    static void put(std::array<std::uint32_t, 2>& a, unsigned irq, bool v) {
        if (irq >= kIrqs) return;
        if (v)
            a[irq / 32] |= 1u << (irq % 32);
        else
            a[irq / 32] &= ~(1u << (irq % 32));
    }
    static constexpr std::array<std::uint32_t, 2> kImplemented{0xFFFFFFFFu, 0x0FFFFFFFu};
    std::array<std::uint32_t, 2> enabled_{}, pending_{}, active_{}, line_{};
    std::array<std::uint8_t, 64> ipr_{};
};

// System Control Block registers (CPUID, ICSR, VTOR, AIRCR, SCR, CCR, SHPR1-3, SHCSR, fault status).
// AIRCR writes take effect only with VECTKEY 0x05FA in bits 31:16; reads show 0xFA05 there.
class Scb {
  public:
    static constexpr std::uint32_t CPUID = 0xD00, ICSR = 0xD04, VTOR = 0xD08, AIRCR = 0xD0C, SCR = 0xD10,
                                   CCR = 0xD14, SHPR1 = 0xD18, SHPR2 = 0xD1C, SHPR3 = 0xD20, SHCSR = 0xD24,
                                   CFSR = 0xD28, HFSR = 0xD2C, DFSR = 0xD30, MMFAR = 0xD34, BFAR = 0xD38,
                                   AFSR = 0xD3C;
    static constexpr std::uint32_t kCpuid = 0x411FC231;  // Cortex-M3 r1p1
    // r1p1 resets STKALIGN to 0 (r2p0 and later reset it to 1): exception frames are then only
    // word-aligned unless the firmware sets it.
    static constexpr std::uint32_t kCcrReset = 0x00000000;

    std::uint32_t vtor() const { return vtor_; }
    unsigned prigroup() const { return prigroup_; }
    std::uint32_t ccr() const { return ccr_; }
    bool stkalign() const { return (ccr_ >> 9) & 1u; }
    std::uint32_t scr() const { return scr_; }
    std::uint32_t shcsr() const { return shcsr_; }
    // Priority byte of system exception 4..15 (SHPR), 0 for others.
    std::uint8_t system_priority(int exception) const;
    void reset();

  private:
    friend class Scs;
    std::uint32_t vtor_ = 0, scr_ = 0, ccr_ = kCcrReset, shcsr_ = 0;
    unsigned prigroup_ = 0;
    std::array<std::uint8_t, 12> shpr_{};  // exceptions 4..15
};

class Scs : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0xE000E000;
    static constexpr std::uint32_t ICTR = 0x004, STIR = 0xF00;
    static constexpr int kNmi = 2, kHardFault = 3, kSvc = 11, kPendSv = 14, kSysTick = 15, kIrq0 = 16;
    static constexpr int kThreadPriority = 256;  // execution priority with no exception active

    explicit Scs(const Clock& clock);

    std::string_view name() const override { return "SCS"; }
    std::uint32_t base() const override { return kBase; }
    std::uint32_t span() const override { return 0x1000; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void advance_to(Cycles now) override;
    Cycles next_event() const override { return systick_.next_event(); }
    bool skippable_poll(std::uint32_t offset) const override { return offset == SysTick::CTRL; }

    // Core reset: SysTick, NVIC and SCB to reset values, no exception active or pending.
    void reset();

    SysTick& systick() { return systick_; }
    Nvic& nvic() { return nvic_; }
    Scb& scb() { return scb_; }
    const SysTick& systick() const { return systick_; }
    const Nvic& nvic() const { return nvic_; }
    const Scb& scb() const { return scb_; }
    std::uint32_t vtor() const { return scb_.vtor(); }
    unsigned prigroup() const { return scb_.prigroup(); }

    // A peripheral's interrupt line (level).
    void set_irq_line(unsigned irq, bool level) { nvic_.set_irq_line(irq, level); }

    // Priority of an exception: -2 NMI, -1 HardFault, else its priority byte (bits 7:4 implemented).
    int priority(int exception) const;
    // The part of a priority that decides pre-emption under PRIGROUP (sub-priority bits cleared).
    int group_priority(int priority) const;
    // Group priority of the running code: the lowest among the active exceptions, kThreadPriority in
    // thread mode. (PRIMASK/BASEPRI live in the CPU: the board lowers this value itself if it uses them.)
    int execution_priority() const;
    // The pending, enabled exception that would pre-empt code running at `execution_priority` (a group
    // priority as returned above): the one with the lowest priority value, then the lowest number.
    // 0 when none may pre-empt. An active exception is never returned (it cannot pre-empt itself).
    int highest_pending_exception(int execution_priority) const;
    // highest_pending_exception(execution_priority()).
    int exception_to_take() const { return highest_pending_exception(execution_priority()); }

    // Exception entry: becomes active, its pending bit is cleared. Exception return: no longer active;
    // an IRQ whose line is still high becomes pending again.
    void activate(int exception);
    void deactivate(int exception);
    bool is_active(int exception) const;
    // The exception that runs now (the last activated still active; 0 in thread mode): ICSR VECTACTIVE.
    int active_exception() const { return active_stack_.empty() ? 0 : active_stack_.back(); }
    bool is_pending(int exception) const;
    void set_pending(int exception, bool pending);

    // AIRCR SYSRESETREQ written with a valid key.
    std::function<void()> on_reset_request;

  private:
    std::uint32_t read_icsr() const;
    void write_icsr(std::uint32_t v);
    std::uint32_t read_scb(std::uint32_t offset, unsigned size) const;
    void write_scb(std::uint32_t offset, unsigned size, std::uint32_t value);

    const Clock& clock_;
    SysTick systick_;
    Nvic nvic_;
    Scb scb_;
    bool nmi_pending_ = false, pendsv_pending_ = false;
    std::vector<int> active_stack_;  // in activation order
};

// Debug MCU block (0xE0042000): IDCODE (DEV_ID 0x414, high density) and CR as a plain register.
class Dbgmcu : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0xE0042000;
    static constexpr std::uint32_t IDCODE = 0x00, CR = 0x04;
    static constexpr std::uint32_t kIdcode = 0x10036414;  // REV_ID 0x1003, DEV_ID 0x414

    std::string_view name() const override { return "DBGMCU"; }
    std::uint32_t base() const override { return kBase; }
    std::uint32_t span() const override { return 0x8; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  private:
    std::uint32_t cr_ = 0;
};

}  // namespace sim
