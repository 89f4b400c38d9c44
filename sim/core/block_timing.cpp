#include "sim/core/block_timing.hpp"

#include <algorithm>
#include <utility>

namespace sim::timing {

namespace {

using thumb::Class;
using thumb::Insn;

bool addresses_with(const Insn& i, unsigned reg) {
    if (reg == thumb::kNoReg || i.access == thumb::Access::None || i.access == thumb::Access::Literal)
        return false;
    return i.rn == reg || (i.access == thumb::Access::RegOffset && i.rm == reg);
}

bool reads_flash_data(const Insn& i, bool literal_from_flash, FlashTiming flash) {
    return i.access == thumb::Access::Literal && literal_from_flash && flash.wait_states > 0;
}

// The core's cost of `i` after `prev` (nullptr at the block start), before any fetch stall and any
// wait for a read under way.
unsigned core_cycles(const Insn& i, const Insn* prev, bool literal_from_flash, FlashTiming flash) {
    if (reads_flash_data(i, literal_from_flash, flash))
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
//
// The flash's reads, on the walk's time base: the read of the line after the current one ends one
// cycle (decode) before next_ready_ and began access_ cycles before that; flash_free_ is when the
// flash ends the last read it started or queued.
class Walker {
  public:
    Walker(std::uint32_t address, bool in_flash, FlashTiming flash, std::int64_t t0, const FetchCarry* carry)
        : address_(address),
          in_flash_(in_flash),
          flash_(flash),
          lines_(in_flash && flash.wait_states > 0),
          contention_(lines_ && flash.prefetch),
          access_(1 + flash.wait_states),
          t_(t0),
          line_(address & ~(kFlashLine - 1)),
          next_ready_(t0 + access_),
          flash_free_(t0 + access_ - 1) {
        if (!carry) return;
        if (carry->has_prev) prev_ = &carry->prev;
        // Straight on from the line the core was reading (or from the one before it, when the block
        // starts on a new line): its prefetch state holds.
        if (lines_ && carry->lines && (carry->line == line_ || carry->line + kFlashLine == line_)) {
            line_ = carry->line;
            next_ready_ = carry->next_ready;
            flash_free_ = carry->flash_free;
        }
    }

    // Issue time of `i`; the walker moves past it.
    std::int64_t step(const Insn& i) {
        if (lines_) {
            const std::uint32_t need = (address_ + i.offset + i.width - 1) & ~(kFlashLine - 1);
            while (line_ < need) {
                line_ += kFlashLine;
                crossed_ = true;
                if (!flash_.prefetch) {
                    t_ += flash_.wait_states;
                    continue;
                }
                if (t_ < next_ready_) t_ = next_ready_;
                // The block the core left is free: the line after the new one is read as soon as
                // the flash is.
                const std::int64_t start = std::max(t_ - 1, flash_free_);
                flash_free_ = start + access_;
                next_ready_ = flash_free_ + 1;
            }
        }
        const std::int64_t issue = t_;
        if (contention_ && reads_flash_data(i, in_flash_, flash_)) {
            // The literal's read asks for the flash in the load's data phase and waits for a read under
            // way. (The arbiter's DCode-first never decides here: the core waits for each literal it
            // reads, and a prefetch queues only behind such a read, so no literal asks while one waits.)
            flash_free_ = std::max(t_ + 1, flash_free_) + access_;
            t_ = flash_free_;
        } else {
            t_ += core_cycles(i, prev_, in_flash_, flash_);
        }
        prev_ = &i;
        return issue;
    }

    std::int64_t now() const { return t_; }
    bool crossed() const { return crossed_; }
    std::uint32_t line() const { return line_; }
    FetchCarry carry() const {
        FetchCarry c;
        c.has_prev = prev_ != nullptr;
        if (prev_) c.prev = *prev_;
        c.lines = lines_;
        c.line = line_;
        c.next_ready = next_ready_;
        c.flash_free = flash_free_;
        return c;
    }
    // The fetch state as it matters from now on, relative to now: a line already in the buffer, or
    // a flash that went idle, is no different from one that got there this cycle.
    std::pair<std::int64_t, std::int64_t> ahead() const {
        if (!contention_) return {0, 0};  // without prefetch only the line matters
        return {std::max(next_ready_, t_) - t_, std::max(flash_free_, t_ - 1) - t_};
    }

  private:
    std::uint32_t address_;
    bool in_flash_;
    FlashTiming flash_;
    bool lines_, contention_;
    unsigned access_;
    std::int64_t t_;
    std::uint32_t line_;
    std::int64_t next_ready_, flash_free_;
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
                       std::uint32_t cycles, std::uint32_t address, bool in_flash, FlashTiming flash,
                       const FetchCarry& carry, FetchCarry* whole) {
    EntryShift out;
    if (insns.empty()) return out;
    const bool lines = in_flash && flash.wait_states > 0;
    const std::int32_t delta =
        carry.has_prev ? static_cast<std::int32_t>(core_cycles(insns[0], &carry.prev, in_flash, flash)) -
                             static_cast<std::int32_t>(core_cycles(insns[0], nullptr, in_flash, flash))
                       : 0;
    const std::int64_t access = 1 + flash.wait_states;
    const bool fresh_lines = !carry.lines || (carry.line == (address & ~(kFlashLine - 1)) &&
                                              carry.next_ready == access && carry.flash_free <= access - 1);
    if (!lines || (fresh_lines && delta == 0)) {  // only the first instruction's neighbour differs
        out.n = 1;
        out.rest = out.end = delta;
        return out;
    }
    // Walk the carried entry beside the fresh one until both are in the same state but for a constant
    // distance (the same line, as much of the next line's read and of the flash's work ahead): from
    // there on every instruction issues that much later. Without such a point, the whole block.
    Walker fresh(address, in_flash, flash, 0, nullptr), carried(address, in_flash, flash, 0, &carry);
    std::size_t k = 0;
    bool met = false;
    for (; k < insns.size() && !met; ++k) {
        const std::int64_t issue = carried.step(insns[k]);
        fresh.step(insns[k]);
        const auto shift = static_cast<std::int32_t>(issue - before[k]);
        if (k < EntryShift::kMax) out.shift[k] = shift;
        out.rest = shift;
        met = carried.line() == fresh.line() && carried.ahead() == fresh.ahead();
        if (met) out.rest = static_cast<std::int32_t>(carried.now() - fresh.now());
    }
    out.n = static_cast<std::uint32_t>(std::min<std::size_t>(k, EntryShift::kMax));
    out.end = met ? out.rest : static_cast<std::int32_t>(carried.now() - cycles);
    if (!met && whole) {
        *whole = carried.carry();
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

unsigned exception_entry_cycles(bool vector_in_flash, bool handler_in_flash, FlashTiming flash) {
    return kExceptionEntryCycles + (vector_in_flash ? flash.wait_states : 0) +
           (handler_in_flash ? flash.wait_states : 0);
}

unsigned exception_return_cycles(bool return_in_flash, FlashTiming flash) {
    return kExceptionReturnCycles + (return_in_flash ? flash.wait_states : 0);
}

}  // namespace sim::timing
