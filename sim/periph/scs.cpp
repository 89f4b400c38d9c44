#include "sim/periph/scs.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "sim/periph/access.hpp"

namespace sim {

using periph_detail::require_word;
using periph_detail::unmodelled;

// ---------------------------------------------------------------------------------------------------
// SysTick

SysTick::SysTick(const Clock& clock) : clock_(clock) {
    reset();
}

void SysTick::reset() {
    last_ = clock_.now();
    ctrl_ = load_ = val_ = 0;
    pend_ = false;
}

Cycles SysTick::tick_cycles() const {
    if (ctrl_ & kClkSource) return 1;
    const ClockTree& t = clock_.tree();
    return std::max<Cycles>(static_cast<Cycles>(std::llround(t.hclk_hz / t.systick_ref_hz)), 1);
}

void SysTick::count(std::uint64_t ticks) {
    if (ticks == 0) return;
    auto flag = [this] {
        ctrl_ |= kCountFlag;
        if (ctrl_ & kTickInt) pend_ = true;
    };
    if (val_ > 0) {
        if (ticks < val_) {
            val_ -= static_cast<std::uint32_t>(ticks);
            return;
        }
        ticks -= val_;
        val_ = 0;
        flag();
    }
    // From 0: the next tick reloads LOAD, LOAD more ticks reach 0 again.
    if (load_ == 0 || ticks == 0) return;
    const std::uint64_t cycle = static_cast<std::uint64_t>(load_) + 1;
    const std::uint64_t r = ticks % cycle;
    if (ticks >= cycle) flag();
    val_ = r == 0 ? 0 : static_cast<std::uint32_t>(cycle - r);
}

void SysTick::advance_to(Cycles now) {
    if (now <= last_) return;
    if (ctrl_ & kEnable) {
        const Cycles cpt = tick_cycles();
        count(now / cpt - last_ / cpt);  // reference edges fall on multiples of cpt
    }
    last_ = now;
}

Cycles SysTick::next_event() const {
    if (!(ctrl_ & kEnable)) return kNever;
    const std::uint64_t k = val_ > 0 ? val_ : (load_ > 0 ? static_cast<std::uint64_t>(load_) + 1 : 0);
    if (k == 0) return kNever;
    const Cycles cpt = tick_cycles();
    return (last_ / cpt + k) * cpt;
}

std::uint32_t SysTick::read(std::uint32_t offset) {
    switch (offset) {
        case CTRL: {
            const std::uint32_t v = ctrl_;
            ctrl_ &= ~kCountFlag;
            return v;
        }
        case LOAD:
            return load_;
        case VAL:
            return val_;
        case CALIB:
            return kCalib;
    }
    unmodelled("SysTick", "register not modelled", offset, 4);
}

void SysTick::write(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
        case CTRL:
            ctrl_ = (ctrl_ & kCountFlag) | (value & 7u);
            return;
        case LOAD:
            load_ = value & 0x00FFFFFFu;
            return;
        case VAL:
            val_ = 0;
            ctrl_ &= ~kCountFlag;
            return;
        case CALIB:
            return;  // read-only
    }
    unmodelled("SysTick", "register not modelled", offset, 4);
}

// ---------------------------------------------------------------------------------------------------
// NVIC

void Nvic::reset() {
    enabled_ = pending_ = active_ = line_ = {};
    ipr_.fill(0);
}

void Nvic::set_irq_line(unsigned irq, bool level) {
    if (irq >= kIrqs) throw std::out_of_range("NVIC: IRQ number out of range");
    const bool was = line(irq);
    put(line_, irq, level);
    // A high line pends an interrupt that is not active; a rising edge pends it in any case.
    if (level && (!was || !active(irq))) put(pending_, irq, true);
}

void Nvic::set_pending(unsigned irq, bool p) {
    if (irq >= kIrqs) throw std::out_of_range("NVIC: IRQ number out of range");
    put(pending_, irq, p || (line(irq) && !active(irq)));
}

void Nvic::set_active(unsigned irq, bool a) {
    if (irq >= kIrqs) throw std::out_of_range("NVIC: IRQ number out of range");
    put(active_, irq, a);
    if (a)
        put(pending_, irq, false);
    else if (line(irq))
        put(pending_, irq, true);  // level still asserted at return: taken again
}

std::uint32_t Nvic::read(std::uint32_t offset, unsigned size) const {
    if (offset >= IPR) {
        if ((size != 1 && size != 2 && size != 4) || (offset % size) != 0)
            unmodelled("NVIC", "access size not modelled", offset, size);
        std::uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i) {
            const unsigned irq = offset - IPR + i;
            v |= static_cast<std::uint32_t>(irq < ipr_.size() ? ipr_[irq] : 0) << (8 * i);
        }
        return v;
    }
    require_word("NVIC", offset, size);
    const unsigned word = (offset & 0x7Fu) / 4;
    if ((offset & 0x7Fu) >= 0x20) unmodelled("NVIC", "reserved offset", offset, size);
    auto bank = [&](const std::array<std::uint32_t, 2>& a) -> std::uint32_t {
        return word < 2 ? a[word] : 0;
    };
    switch (offset & ~0x7Fu) {
        case ISER:
        case ICER:
            return bank(enabled_);
        case ISPR:
        case ICPR:
            return bank(pending_);
        case IABR:
            return bank(active_);
    }
    unmodelled("NVIC", "reserved offset", offset, size);
}

void Nvic::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    if (offset >= IPR) {
        if ((size != 1 && size != 2 && size != 4) || (offset % size) != 0)
            unmodelled("NVIC", "access size not modelled", offset, size);
        for (unsigned i = 0; i < size; ++i) {
            const unsigned irq = offset - IPR + i;
            if (irq < kIrqs) ipr_[irq] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xF0u);
        }
        return;
    }
    require_word("NVIC", offset, size);
    const unsigned word = (offset & 0x7Fu) / 4;
    if ((offset & 0x7Fu) >= 0x20) unmodelled("NVIC", "reserved offset", offset, size);
    if (word >= 2) return;  // lines that do not exist
    const std::uint32_t v = value & kImplemented[word];
    switch (offset & ~0x7Fu) {
        case ISER:
            enabled_[word] |= v;
            return;
        case ICER:
            enabled_[word] &= ~v;
            return;
        case ISPR:
            pending_[word] |= v;
            return;
        case ICPR:
            // A level that is still high pends again at once.
            pending_[word] = (pending_[word] & ~v) | (line_[word] & ~active_[word] & v);
            return;
        case IABR:
            return;  // read-only
    }
    unmodelled("NVIC", "reserved offset", offset, size);
}

// ---------------------------------------------------------------------------------------------------
// SCB

void Scb::reset() {
    vtor_ = 0;
    scr_ = 0;
    ccr_ = kCcrReset;
    shcsr_ = 0;
    prigroup_ = 0;
    shpr_.fill(0);
}

std::uint8_t Scb::system_priority(int exception) const {
    return exception >= 4 && exception <= 15 ? shpr_[exception - 4] : 0;
}

// ---------------------------------------------------------------------------------------------------
// SCS

Scs::Scs(const Clock& clock) : clock_(clock), systick_(clock) {}

void Scs::reset() {
    systick_.reset();
    nvic_.reset();
    scb_.reset();
    nmi_pending_ = pendsv_pending_ = false;
    active_stack_.clear();
}

void Scs::advance_to(Cycles now) {
    systick_.advance_to(now);
}

int Scs::priority(int exception) const {
    if (exception == kNmi) return -2;
    if (exception == kHardFault) return -1;
    if (exception >= kIrq0) return nvic_.priority(static_cast<unsigned>(exception - kIrq0));
    return scb_.system_priority(exception);
}

int Scs::group_priority(int priority) const {
    if (priority < 0 || priority >= kThreadPriority) return priority;
    // PRIGROUP n: bits n:0 are sub-priority, the bits above decide pre-emption.
    const unsigned mask = (0xFFu << (scb_.prigroup() + 1)) & 0xFFu;
    return static_cast<int>(static_cast<unsigned>(priority) & mask);
}

int Scs::execution_priority() const {
    int p = kThreadPriority;
    for (int e : active_stack_) p = std::min(p, group_priority(priority(e)));
    return p;
}

bool Scs::is_active(int exception) const {
    return std::find(active_stack_.begin(), active_stack_.end(), exception) != active_stack_.end();
}

bool Scs::is_pending(int exception) const {
    if (exception == kNmi) return nmi_pending_;
    if (exception == kPendSv) return pendsv_pending_;
    if (exception == kSysTick) return systick_.exception_pending();
    if (exception >= kIrq0 && exception < kIrq0 + static_cast<int>(Nvic::kIrqs))
        return nvic_.pending(static_cast<unsigned>(exception - kIrq0));
    return false;
}

void Scs::set_pending(int exception, bool pending) {
    if (exception == kNmi)
        nmi_pending_ = pending;
    else if (exception == kPendSv)
        pendsv_pending_ = pending;
    else if (exception == kSysTick)
        systick_.set_exception_pending(pending);
    else if (exception >= kIrq0 && exception < kIrq0 + static_cast<int>(Nvic::kIrqs))
        nvic_.set_pending(static_cast<unsigned>(exception - kIrq0), pending);
    else
        throw std::logic_error("SCS: exception " + std::to_string(exception) + " has no pending state here");
}

int Scs::highest_pending_exception(int execution_priority) const {
    int best = 0, best_prio = 0;
    auto consider = [&](int e) {
        if (is_active(e)) return;
        const int p = priority(e);
        if (best == 0 || p < best_prio) {  // equal priority: the lower number, considered first, wins
            best = e;
            best_prio = p;
        }
    };
    if (nmi_pending_) consider(kNmi);
    if (pendsv_pending_) consider(kPendSv);
    if (systick_.exception_pending()) consider(kSysTick);
    for (unsigned irq = 0; irq < Nvic::kIrqs; ++irq)
        if (nvic_.pending(irq) && nvic_.enabled(irq)) consider(kIrq0 + static_cast<int>(irq));
    if (best == 0) return 0;
    return group_priority(best_prio) < execution_priority ? best : 0;
}

void Scs::activate(int exception) {
    if (is_active(exception))
        throw std::logic_error("SCS: exception " + std::to_string(exception) + " is already active");
    active_stack_.push_back(exception);
    if (exception >= kIrq0)
        nvic_.set_active(static_cast<unsigned>(exception - kIrq0), true);
    else if (exception == kNmi || exception == kPendSv || exception == kSysTick)
        set_pending(exception, false);
}

void Scs::deactivate(int exception) {
    auto it = std::find(active_stack_.rbegin(), active_stack_.rend(), exception);
    if (it == active_stack_.rend())
        throw std::logic_error("SCS: exception " + std::to_string(exception) + " is not active");
    active_stack_.erase(std::next(it).base());
    if (exception >= kIrq0) nvic_.set_active(static_cast<unsigned>(exception - kIrq0), false);
}

std::uint32_t Scs::read_icsr() const {
    std::uint32_t v = static_cast<std::uint32_t>(active_exception()) & 0x1FFu;
    if (active_stack_.size() == 1) v |= 1u << 11;  // RETTOBASE
    const int pending = highest_pending_exception(kThreadPriority + 1);
    v |= (static_cast<std::uint32_t>(pending) & 0x3FFu) << 12;
    bool any_irq = false;
    for (unsigned irq = 0; irq < Nvic::kIrqs; ++irq) any_irq = any_irq || nvic_.pending(irq);
    if (any_irq) v |= 1u << 22;  // ISRPENDING
    if (systick_.exception_pending()) v |= 1u << 26;
    if (pendsv_pending_) v |= 1u << 28;
    if (nmi_pending_) v |= 1u << 31;
    return v;
}

void Scs::write_icsr(std::uint32_t v) {
    if (v & (1u << 31)) nmi_pending_ = true;
    if (v & (1u << 28)) pendsv_pending_ = true;
    if (v & (1u << 27)) pendsv_pending_ = false;
    if (v & (1u << 26)) systick_.set_exception_pending(true);
    if (v & (1u << 25)) systick_.set_exception_pending(false);
}

std::uint32_t Scs::read_scb(std::uint32_t offset, unsigned size) const {
    // SHPR1-3 and CFSR also take byte and half-word accesses.
    const bool sub_word_ok =
        (offset >= Scb::SHPR1 && offset < Scb::SHCSR) || (offset >= Scb::CFSR && offset < Scb::HFSR);
    if (sub_word_ok) {
        if ((size != 1 && size != 2 && size != 4) || (offset % size) != 0)
            unmodelled(name(), "access size not modelled", offset, size);
        if (offset >= Scb::CFSR) return 0;
        std::uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i)
            v |= static_cast<std::uint32_t>(scb_.shpr_[offset - Scb::SHPR1 + i]) << (8 * i);
        return v;
    }
    require_word(name(), offset, size);
    switch (offset) {
        case Scb::CPUID:
            return Scb::kCpuid;
        case Scb::ICSR:
            return read_icsr();
        case Scb::VTOR:
            return scb_.vtor_;
        case Scb::AIRCR:
            return 0xFA050000u | (scb_.prigroup_ << 8);
        case Scb::SCR:
            return scb_.scr_;
        case Scb::CCR:
            return scb_.ccr_;
        case Scb::SHCSR: {
            std::uint32_t v = scb_.shcsr_;
            static constexpr std::pair<int, unsigned> act[] = {{4, 0},  {5, 1},   {6, 3},  {11, 7},
                                                               {12, 8}, {14, 10}, {15, 11}};
            for (auto [e, b] : act)
                if (is_active(e)) v |= 1u << b;
            return v;
        }
        case Scb::HFSR:
        case Scb::DFSR:
        case Scb::MMFAR:
        case Scb::BFAR:
        case Scb::AFSR:
            return 0;
    }
    unmodelled(name(), "register not modelled", offset, size);
}

void Scs::write_scb(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const bool sub_word_ok =
        (offset >= Scb::SHPR1 && offset < Scb::SHCSR) || (offset >= Scb::CFSR && offset < Scb::HFSR);
    if (sub_word_ok) {
        if ((size != 1 && size != 2 && size != 4) || (offset % size) != 0)
            unmodelled(name(), "access size not modelled", offset, size);
        if (offset >= Scb::CFSR) return;  // fault flags are never raised: clearing them does nothing
        for (unsigned i = 0; i < size; ++i) {
            const unsigned idx = offset - Scb::SHPR1 + i;
            const int exception = static_cast<int>(idx) + 4;
            // Bytes of reserved exceptions read 0; the part implements bits 7:4.
            const bool exists = exception <= 6 || exception == 11 || exception == 12 || exception >= 14;
            scb_.shpr_[idx] = exists ? static_cast<std::uint8_t>((value >> (8 * i)) & 0xF0u) : 0;
        }
        return;
    }
    require_word(name(), offset, size);
    switch (offset) {
        case Scb::CPUID:
            return;
        case Scb::ICSR:
            write_icsr(value);
            return;
        case Scb::VTOR:
            scb_.vtor_ = value & 0x3FFFFF80u;
            return;
        case Scb::AIRCR:
            if ((value >> 16) != 0x05FAu) return;  // no key: the write is ignored
            if (value & 3u) unmodelled(name(), "AIRCR VECTRESET/VECTCLRACTIVE not modelled", offset, size);
            scb_.prigroup_ = (value >> 8) & 7u;
            if ((value & 4u) && on_reset_request) on_reset_request();
            return;
        case Scb::SCR:
            scb_.scr_ = value & 0x16u;
            return;
        case Scb::CCR:
            scb_.ccr_ = value & 0x31Bu;
            return;
        case Scb::SHCSR:
            scb_.shcsr_ = value & 0x00070000u;
            return;  // fault handler enables
        case Scb::HFSR:
        case Scb::DFSR:
        case Scb::MMFAR:
        case Scb::BFAR:
        case Scb::AFSR:
            return;
    }
    unmodelled(name(), "register not modelled", offset, size);
}

std::uint32_t Scs::read(std::uint32_t offset, unsigned size) {
    advance_to(clock_.now());
    if (offset == ICTR) {
        require_word(name(), offset, size);
        return 1;  // 64 interrupt lines' worth of registers
    }
    if (offset >= SysTick::CTRL && offset <= SysTick::CALIB) {
        require_word(name(), offset, size);
        return systick_.read(offset);
    }
    if (nvic_.handles(offset)) return nvic_.read(offset, size);
    if (offset >= Scb::CPUID && offset <= Scb::AFSR) return read_scb(offset, size);
    if (offset == STIR) {
        require_word(name(), offset, size);
        return 0;
    }
    unmodelled(name(), "register not modelled", offset, size);
}

void Scs::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    advance_to(clock_.now());
    if (offset == ICTR) {
        require_word(name(), offset, size);
        return;
    }
    if (offset >= SysTick::CTRL && offset <= SysTick::CALIB) {
        require_word(name(), offset, size);
        systick_.write(offset, value);
        return;
    }
    if (nvic_.handles(offset)) {
        nvic_.write(offset, size, value);
        return;
    }
    if (offset >= Scb::CPUID && offset <= Scb::AFSR) {
        write_scb(offset, size, value);
        return;
    }
    if (offset == STIR) {
        require_word(name(), offset, size);
        if ((value & 0x1FFu) < Nvic::kIrqs) nvic_.set_pending(value & 0x1FFu, true);
        return;
    }
    unmodelled(name(), "register not modelled", offset, size);
}

// ---------------------------------------------------------------------------------------------------
// DBGMCU

std::uint32_t Dbgmcu::read(std::uint32_t offset, unsigned size) {
    require_word(name(), offset, size);
    if (offset == IDCODE) return kIdcode;
    if (offset == CR) return cr_;
    unmodelled(name(), "register not modelled", offset, size);
}

void Dbgmcu::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    require_word(name(), offset, size);
    if (offset == IDCODE) return;
    if (offset == CR) {
        cr_ = value;
        return;
    }
    unmodelled(name(), "register not modelled", offset, size);
}

}  // namespace sim
