#include "sim/core/block_timing.hpp"

#include <algorithm>

namespace sim::timing {

namespace {

using thumb::Class;
using thumb::Insn;

bool addresses_with(const Insn& i, unsigned reg) {
    if (reg == thumb::kNoReg || i.access == thumb::Access::None || i.access == thumb::Access::Literal)
        return false;
    return i.rn == reg || (i.access == thumb::Access::RegOffset && i.rm == reg);
}

// The core's cost of `i` after `prev` (nullptr at the block start), before any fetch stall.
unsigned core_cycles(const Insn& i, const Insn* prev, bool literal_from_flash, FlashTiming flash) {
    if (i.access == thumb::Access::Literal && literal_from_flash && flash.wait_states > 0)
        return 2 + flash.wait_states;  // a data read of the flash, blocking
    unsigned c = i.cycles;
    if (prev) {
        const bool after_load = prev->cls == Class::Load && !prev->base_update;
        if (after_load && !addresses_with(i, prev->rt)) {
            if (i.cls == Class::Load || (i.cls == Class::Store && i.access == thumb::Access::RegOffset))
                c = 1;
        }
        if (prev->cls == Class::Alu && addresses_with(i, prev->dest)) ++c;
    }
    return c;
}

}  // namespace

namespace {

// The rules applied one instruction after the other from a start state: fresh (the start line is
// there at t0 and the next one is read from then on) or carried on from the instruction before.
class Walker {
  public:
    Walker(std::uint32_t address, bool in_flash, FlashTiming flash, std::int64_t t0, const FetchCarry* carry)
        : address_(address),
          in_flash_(in_flash),
          flash_(flash),
          lines_(in_flash && flash.wait_states > 0),
          access_(1 + flash.wait_states),
          t_(t0),
          line_(address & ~(kFlashLine - 1)),
          next_ready_(t0 + access_) {
        if (!carry) return;
        if (carry->has_prev) prev_ = &carry->prev;
        // Straight on from the line the core was reading (or from the one before it, when the block
        // starts on a new line): its prefetch state holds.
        if (lines_ && carry->lines && (carry->line == line_ || carry->line + kFlashLine == line_)) {
            line_ = carry->line;
            next_ready_ = carry->next_ready;
        }
    }

    // Issue time of `i`; the walker moves past it.
    std::int64_t step(const Insn& i) {
        if (lines_) {
            const std::uint32_t need = (address_ + i.offset + i.width - 1) & ~(kFlashLine - 1);
            while (line_ < need) {
                line_ += kFlashLine;
                const std::int64_t ready = flash_.prefetch ? next_ready_ : t_ + flash_.wait_states;
                if (t_ < ready) t_ = ready;
                next_ready_ = t_ + access_;
                crossed_ = true;
            }
        }
        const std::int64_t issue = t_;
        t_ += core_cycles(i, prev_, in_flash_, flash_);
        prev_ = &i;
        return issue;
    }

    std::int64_t now() const { return t_; }
    bool crossed() const { return crossed_; }
    FetchCarry carry() const {
        FetchCarry c;
        c.has_prev = prev_ != nullptr;
        if (prev_) c.prev = *prev_;
        c.lines = lines_;
        c.line = line_;
        c.next_ready = next_ready_;
        return c;
    }

  private:
    std::uint32_t address_;
    bool in_flash_;
    FlashTiming flash_;
    bool lines_;
    unsigned access_;
    std::int64_t t_;
    std::uint32_t line_;
    std::int64_t next_ready_;
    const Insn* prev_ = nullptr;
    bool crossed_ = false;
};

}  // namespace

BlockCost cost_block(const std::vector<Insn>& insns, std::uint32_t address, bool in_flash,
                     FlashTiming flash) {
    BlockCost out;
    out.before.reserve(insns.size());
    Walker w(address, in_flash, flash, 0, nullptr);
    for (std::size_t k = 0; k < insns.size(); ++k) {
        const bool crossed = w.crossed();
        out.before.push_back(static_cast<std::uint32_t>(w.step(insns[k])));
        if (!crossed && w.crossed()) out.first_cross = static_cast<std::uint32_t>(k);
    }
    out.cycles = static_cast<std::uint32_t>(w.now());
    out.exit = insns.empty() ? thumb::Exit::None : insns.back().exit;
    out.exit_carry = w.carry();
    return out;
}

EntryShift entry_shift(const std::vector<Insn>& insns, const std::vector<std::uint32_t>& before,
                       std::uint32_t cycles, std::uint32_t first_cross, std::uint32_t address, bool in_flash,
                       FlashTiming flash, const FetchCarry& carry, FetchCarry* whole) {
    EntryShift out;
    if (insns.empty()) return out;
    const bool lines = in_flash && flash.wait_states > 0;
    const std::int32_t delta =
        carry.has_prev ? static_cast<std::int32_t>(core_cycles(insns[0], &carry.prev, in_flash, flash)) -
                             static_cast<std::int32_t>(core_cycles(insns[0], nullptr, in_flash, flash))
                       : 0;
    const bool fresh_lines =
        !lines || !carry.lines ||
        (carry.line == (address & ~(kFlashLine - 1)) && carry.next_ready == 1 + flash.wait_states);
    if (fresh_lines) {  // only the first instruction's neighbour differs (the common case, and no lines)
        out.n = 1;
        out.rest = out.end = delta;
        return out;
    }
    // Past the block's first line change (where both walks read the next line afresh) and past the
    // first instruction (the only one whose neighbour differs), the carried walk keeps a constant
    // distance from the fresh one. Without a line change, the whole block.
    const std::size_t last =
        first_cross != BlockCost::kNone ? std::max<std::size_t>(1, first_cross) : insns.size() - 1;
    Walker w(address, in_flash, flash, 0, &carry);
    std::size_t k = 0;
    for (; k < insns.size() && k <= last; ++k) {
        const auto shift = static_cast<std::int32_t>(w.step(insns[k]) - before[k]);
        if (k < EntryShift::kMax) out.shift[k] = shift;
        out.rest = shift;
    }
    out.n = static_cast<std::uint32_t>(std::min<std::size_t>(k, EntryShift::kMax));
    out.end = k >= insns.size() ? static_cast<std::int32_t>(w.now() - cycles) : out.rest;
    if (k >= insns.size() && whole) {
        *whole = w.carry();
        out.walked_whole = true;
    }
    return out;
}

FetchCarry carry_through(const std::vector<Insn>& insns, std::size_t count, std::uint32_t address,
                         bool in_flash, FlashTiming flash, std::int64_t t0, const FetchCarry* entry,
                         std::int64_t* issue_of_next) {
    Walker w(address, in_flash, flash, t0, entry);
    for (std::size_t k = 0; k < count && k < insns.size(); ++k) w.step(insns[k]);
    if (issue_of_next) *issue_of_next = w.now();
    return w.carry();
}

unsigned branch_cycles(thumb::Exit exit, std::uint32_t branch_end, std::uint32_t target, bool target_in_flash,
                       FlashTiming flash) {
    unsigned p = 1;
    if (exit == thumb::Exit::Register) p = 2;
    if (exit == thumb::Exit::LoadPc) p = 3;
    if (target_in_flash && flash.wait_states > 0) {
        const std::uint32_t held = (branch_end - 1) & ~(kFlashLine - 1);
        const std::uint32_t want = target & ~(kFlashLine - 1);
        const bool buffered = want == held || (flash.prefetch && want == held + kFlashLine);
        if (!buffered) p += flash.wait_states;
    }
    return p;
}

unsigned exception_entry_cycles(bool vector_in_flash, bool handler_in_flash, FlashTiming flash) {
    return kExceptionEntryCycles + (vector_in_flash ? flash.wait_states : 0) +
           (handler_in_flash ? flash.wait_states : 0);
}

unsigned exception_return_cycles(bool return_in_flash, FlashTiming flash) {
    return kExceptionReturnCycles + (return_in_flash ? flash.wait_states : 0);
}

}  // namespace sim::timing
