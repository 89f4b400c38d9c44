#pragma once
// System Control Space of the Cortex-M3 (0xE000E000, 4 KB): SysTick, the NVIC and the System Control
// Block, plus the exception priority rules the board needs to decide which exception to take. SysTick's
// counter is sim/periph/systick.hpp; a peripheral's IrqLine is wired to nvic().input(n) by the board.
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
#include <utility>
#include <vector>

#include "sim/core/clock.hpp"
#include "sim/core/peripheral.hpp"
#include "sim/periph/irq_line.hpp"
#include "sim/periph/systick.hpp"

namespace sim {

// NVIC state for the 60 interrupt lines (register slots for 64; bits of lines 60..63 and ISER2..7 read 0
// and ignore writes). A line is level-sensitive: while it is high and the interrupt is not active it is
// pending; a pending interrupt stays pending (also after the line drops) until it is taken or cleared;
// when a handler returns with its line still high it is pending again.
class Nvic {
  public:
    static constexpr unsigned kIrqs = 60;
    static constexpr std::uint32_t ISER = 0x100, ICER = 0x180, ISPR = 0x200, ICPR = 0x280, IABR = 0x300,
                                   IPR = 0x400;  // SCS offsets of the first word of each bank
    // Each bit bank spans 0x80 bytes of which the first 0x20 (ISER0..7 etc.) are registers.
    static constexpr std::uint32_t kBankSpan = 0x80, kBankWords = 0x20, kIprSpan = 0xF0;
    static constexpr std::uint8_t kPriorityBits = 0xF0;  // the bits of a priority byte this part has

    // The controller's input for line `irq`, for a peripheral's IrqLine (std::out_of_range when the
    // part has no such line).
    IrqLine::Input input(unsigned irq);
    void set_irq_line(unsigned irq, bool level);
    bool line(unsigned irq) const { return bit(line_, irq); }
    bool enabled(unsigned irq) const { return bit(enabled_, irq); }
    bool pending(unsigned irq) const { return bit(pending_, irq); }
    bool active(unsigned irq) const { return bit(active_, irq); }
    std::uint8_t priority(unsigned irq) const { return irq < kIrqs ? ipr_[irq] : 0; }  // byte, bits 7:4

    void set_pending(unsigned irq, bool p);
    void set_active(unsigned irq, bool a);  // taking clears pending; return re-pends a high line
    // Core reset: enables, priorities, pending and active bits cleared. The input lines are driven by the
    // peripherals and keep their levels: a line that is still high pends again at once.
    void reset();
    // True when a line rose since the last call (and clears the mark).
    bool take_rise() { return std::exchange(rose_, false); }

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
    bool rose_ = false;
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
    // ICSR
    static constexpr std::uint32_t kVectActive = 0x1FFu, kRetToBase = 1u << 11, kVectPendingShift = 12,
                                   kVectPending = 0x3FFu << kVectPendingShift, kIsrPending = 1u << 22,
                                   kPendStClr = 1u << 25, kPendStSet = 1u << 26, kPendSvClr = 1u << 27,
                                   kPendSvSet = 1u << 28, kNmiPendSet = 1u << 31;
    // VTOR: TBLOFF 29:7
    static constexpr std::uint32_t kTblOff = 0x3FFFFF80u;
    // AIRCR: VECTKEY (writes) / VECTKEYSTAT (reads) 31:16, PRIGROUP 10:8
    static constexpr unsigned kVectKeyShift = 16, kPrigroupShift = 8;
    static constexpr std::uint32_t kVectKey = 0x05FAu, kVectKeyStat = 0xFA05u, kPrigroup = 7u,
                                   kSysResetReq = 1u << 2, kVectClrActive = 1u << 1, kVectReset = 1u << 0;
    // SCR
    static constexpr std::uint32_t kSleepOnExit = 1u << 1, kSleepDeep = 1u << 2, kSevOnPend = 1u << 4;
    // CCR
    static constexpr std::uint32_t kNonBaseThrdEna = 1u << 0, kUserSetMPend = 1u << 1, kUnalignTrp = 1u << 3,
                                   kDiv0Trp = 1u << 4, kBfhfnmIgn = 1u << 8, kStkAlign = 1u << 9;
    // SHCSR: active bits of the system exceptions, and the fault handler enables
    static constexpr std::uint32_t kMemFaultAct = 1u << 0, kBusFaultAct = 1u << 1, kUsgFaultAct = 1u << 3,
                                   kSvcallAct = 1u << 7, kMonitorAct = 1u << 8, kPendSvAct = 1u << 10,
                                   kSysTickAct = 1u << 11, kMemFaultEna = 1u << 16, kBusFaultEna = 1u << 17,
                                   kUsgFaultEna = 1u << 18;
    // r1p1 resets STKALIGN to 0 (r2p0 and later reset it to 1): exception frames are then only
    // word-aligned unless the firmware sets it.
    static constexpr std::uint32_t kCcrReset = 0x00000000;

    std::uint32_t vtor() const { return vtor_; }
    unsigned prigroup() const { return prigroup_; }
    std::uint32_t ccr() const { return ccr_; }
    bool stkalign() const { return (ccr_ & kStkAlign) != 0; }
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
    static constexpr std::uint32_t kIntLinesNum = 1;  // ICTR: 64 lines' worth of NVIC registers
    static constexpr std::uint32_t kStirIntId = 0x1FFu;
    static constexpr int kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6, kSvc = 11,
                         kDebugMonitor = 12, kPendSv = 14, kSysTick = 15, kIrq0 = 16;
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
    void reset() override;

    SysTick& systick() { return systick_; }
    Nvic& nvic() { return nvic_; }
    Scb& scb() { return scb_; }
    const SysTick& systick() const { return systick_; }
    const Nvic& nvic() const { return nvic_; }
    const Scb& scb() const { return scb_; }
    std::uint32_t vtor() const { return scb_.vtor(); }
    unsigned prigroup() const { return scb_.prigroup(); }

    // A peripheral's interrupt line (level); the wiring goes through nvic().input(irq).
    void set_irq_line(unsigned irq, bool level) { nvic_.set_irq_line(irq, level); }

    // True when, since the last call, a register of the SCS was accessed or an interrupt line rose:
    // the ways other than the passage of time in which an exception can become one to take. Clears
    // the mark.
    bool take_change() {
        const bool rose = nvic_.take_rise();  // both marks are cleared, whichever is set
        return std::exchange(accessed_, false) || rose;
    }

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
    bool accessed_ = false;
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
