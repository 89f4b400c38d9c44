// Virtual time of the CPU: each translated block's cycles from the cycle model (sim/core/block_timing.hpp),
// decoded once per block and costed again when the flash settings change, the refill after a taken
// branch by the kind of branch, the flash line it lands on and the read under way, and the time of a
// memory-mapped access inside a block (matched to the instruction that made it by its effective address).
#include <algorithm>

#include "sim/core/cpu.hpp"
#include "sim/core/unicorn_glue.hpp"

namespace sim {

namespace {

void hook_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
    static_cast<Cpu*>(user)->on_block(static_cast<std::uint32_t>(address), size);
}

// Whether a load or store of this kind can reach a peripheral. A literal load reads the code's own
// memory (flash, SRAM or system memory: code never runs from the bus), so it never does.
bool bus_capable(thumb::Access a) {
    return a != thumb::Access::None && a != thumb::Access::Literal;
}

}  // namespace

void Cpu::add_timing_hooks() {
    uc_hook h;
    unicorn::check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook_block), this, 1, 0),
                   "block hook");
}

// Inlined into the block hook, which runs at every block; a block not seen before is decoded apart.
[[gnu::always_inline]] inline const Cpu::Block& Cpu::block_at(std::uint32_t address, std::uint32_t size) {
    std::int32_t* slot = nullptr;
    if (address - kFlashBase < kFlashSize) {
        slot = &flash_blocks_[(address - kFlashBase) >> 1];
    } else {
        slot = &other_blocks_.try_emplace(address, -1).first->second;
    }
    if (*slot >= 0 && blocks_[*slot].size == size) [[likely]] {
        Block& known = blocks_[*slot];
        if (known.timing_generation != timing_generation_) cost(known);
        return known;
    }
    return new_block(slot, address, size);
}

const Cpu::Block& Cpu::new_block(std::int32_t* slot, std::uint32_t address, std::uint32_t size) {
    std::vector<std::uint8_t> code(size + 4, 0);
    uc_mem_read(uc_, address, code.data(), size);
    Block b;
    b.address = address;
    b.size = size;
    b.insns = thumb::decode_block(code.data(), size);
    b.idle = thumb::branches_to_itself(code.data(), size);
    b.last_access = b.insns.size();
    for (std::size_t k = 0; k < b.insns.size(); ++k)
        if (bus_capable(b.insns[k].access)) b.last_access = k;
    cost(b);
    if (*slot >= 0) {
        blocks_[*slot] = std::move(b);
    } else {
        *slot = static_cast<std::int32_t>(blocks_.size());
        blocks_.push_back(std::move(b));
    }
    return blocks_[*slot];
}

void Cpu::cost(Block& b) const {
    timing::BlockCost c =
        timing::cost_block(b.insns, b.address, timing::through_flash(b.address), flash_timing_);
    b.before = std::move(c.before);
    b.cycles = c.cycles;
    b.exit = c.exit;
    b.first_cross = c.first_cross;
    b.exit_carry = c.exit_carry;
    b.timing_generation = timing_generation_;
    b.last_entry.valid = false;
}

void Cpu::set_flash_timing(timing::FlashTiming flash) {
    if (flash == flash_timing_) return;
    flash_timing_ = flash;
    ++timing_generation_;  // every block is costed again when it next runs
}

// The block's time from its fresh cost, moved by the fetch state it is entered with when that is not
// the fresh one (in sequence after the code before it, or after a branch that left a read under way
// or the buffer full); and what it hands on in turn.
[[gnu::always_inline]] inline void Cpu::enter(const Block& b, bool carried) {
    const bool flash = timing::through_flash(b.address);
    shifted_ = carried;
    Cycles end = base_ + b.cycles;
    timing::FetchCarry out = b.exit_carry;
    const auto at_base = static_cast<std::int64_t>(base_);
    out.next_ready += at_base;
    out.flash_free += at_base;
    if (carried) {
        entry_carry_ = carry_;
        timing::FetchCarry relative = carry_, whole;
        relative.next_ready -= at_base;
        relative.flash_free -= at_base;
        auto& memo = b.last_entry;
        if (memo.valid && memo.carry == relative) {
            shift_ = memo.shift;
            whole = memo.whole;
        } else {
            shift_ = timing::entry_shift(b.insns, b.before, b.cycles, b.address, flash, flash_timing_,
                                         relative, &whole);
            memo = {true, relative, shift_, whole};
        }
        end = static_cast<Cycles>(static_cast<std::int64_t>(end) + shift_.end);
        if (shift_.walked_whole) {
            out = whole;
            out.next_ready += at_base;
            out.flash_free += at_base;
        } else {
            out.next_ready += shift_.rest;
            out.flash_free += shift_.rest;
        }
    }
    end_ = end;
    carry_ = out;
    fresh_ = false;
}

void Cpu::on_block(std::uint32_t address, std::uint32_t size) {
    if (returning_) {  // the block after a skipped leaf's native return: its return address
        expected_next_ = address;
        returning_ = false;
    }
    Cycles t = end_;
    const bool falls_through = address == expected_next_ && !fresh_;
    bool carried = falls_through;  // entered with carry_'s fetch state rather than the fresh one
    if (resume_ && resume_->address == address) {
        // The block the last run stopped in front of: entered as it was reached then (its branch cycles
        // are already counted), so that a stop there does not change its time.
        carried = resume_->in_sequence;
    } else if (address != expected_next_) {
        const timing::BranchEntry be =
            timing::branch_entry(last_exit_, expected_next_, address, timing::through_flash(address),
                                 flash_timing_, carry_, static_cast<std::int64_t>(t));
        t = static_cast<Cycles>(be.start);
        if (!be.fresh) {
            carry_ = be.carry;
            carried = true;
        }
        // The idle loop again, after a turn entered by its own branch: every further turn costs the same
        // (it stays in its line, so the fetch state it is entered with is the same each turn).
        if (cur_ && cur_->idle && cur_->address == address && !fell_through_ && idle_skip_ &&
            cur_->first_cross == timing::BlockCost::kNone)
            t = skip_idle(address, t);
    }
    resume_.reset();
    if (t >= stop_at_) [[unlikely]] {
        end_ = t;
        expected_next_ = address;
        restart_at_ = address;
        resume_ = Resume{address, carried};
        stop_engine();
        return;
    }
    if (address == boot_entry_ || address == default_handler_) [[unlikely]] {
        end_ = t;
        expected_next_ = address;
        restart_at_ = address;
        if (address == default_handler_) {
            const int exc = active_.empty() ? 0 : active_.back();
            set_fault("entered Default_Handler from exception " + std::to_string(exc), address,
                      exc ? read32(sp() + 24) : reg(Reg::LR));
        } else {
            bootloader_ = BootloaderEntry{sp(), address, ipsr(), t};
            stop_engine();
        }
        return;
    }
    if (watch_filter_.may_hold(address)) [[unlikely]] {
        if (on_watched_block(address, t, carried)) return;
    }
    const Block& b = block_at(address, size);
    cur_ = &b;
    cursor_ = 0;
    base_ = t;
    fell_through_ = falls_through;
    enter(b, carried);
    expected_next_ = address + size;
    last_exit_ = b.exit;
    ++stats_.blocks;
    if (code_trace_) [[unlikely]]
        for (const auto& i : b.insns) code_trace_(address + i.offset);
}

Cycles Cpu::skip_idle(std::uint32_t address, Cycles t) {
    const Cycles beat = t - base_;
    if (t >= stop_at_ || stop_at_ == kNever || beat == 0 || cur_->timing_generation != timing_generation_ ||
        stepping_ || !breakpoints_.empty() || watch_filter_.may_hold(address))
        return t;
    const Cycles d = (stop_at_ - t + beat - 1) / beat * beat;
    // The state the last skipped turn would have left: its start, its end, its fetch state.
    base_ += d;
    end_ += d;
    carry_.next_ready += static_cast<std::int64_t>(d);
    carry_.flash_free += static_cast<std::int64_t>(d);
    ++stats_.idle_skips;
    stats_.idle_cycles_skipped += d;
    return t + d;
}

Cycles Cpu::access_time(std::uint32_t address, std::uint32_t* pc_out) {
    if (!cur_) {
        *pc_out = pc();
        return end_;
    }
    std::uint32_t regs[16];
    std::uint32_t have = 0;
    auto r = [&](unsigned n, std::uint32_t insn_address) -> std::uint32_t {
        if (n == 15) return insn_address + 4;
        if (!(have & (1u << n))) {
            uc_reg_read(uc_, unicorn::kRegIds[n], &regs[n]);
            have |= 1u << n;
        }
        return regs[n];
    };
    const auto& ins = cur_->insns;
    std::size_t found = ins.size(), first_mem = ins.size();
    for (std::size_t k = cursor_; k < ins.size(); ++k) {
        const auto& i = ins[k];
        if (!bus_capable(i.access)) continue;
        if (first_mem == ins.size()) {
            first_mem = k;
            // The only load or store left in the block made the access, whatever address it names.
            if (k == cur_->last_access) {
                found = k;
                break;
            }
        }
        const std::uint32_t ia = cur_->address + i.offset;
        std::uint32_t ea = 0;
        switch (i.access) {
            case thumb::Access::RegOffset:
                ea = r(i.rn, ia) + (r(i.rm, ia) << i.shift);
                break;
            default:
                ea = r(i.rn, ia) + static_cast<std::uint32_t>(i.imm);
                break;
        }
        if (address - ea < std::max<std::uint32_t>(i.bytes, 1)) {
            found = k;
            break;
        }
    }
    if (found == ins.size()) {
        ++stats_.unmatched_accesses;
        found = first_mem != ins.size() ? first_mem : ins.size() - 1;
    }
    const auto& f = ins[found];
    cursor_ = (f.access == thumb::Access::Multiple || f.bytes == 8) ? found : found + 1;
    *pc_out = cur_->address + f.offset;
    return base_ + cur_->before[found] + shift_at(found);
}

}  // namespace sim
