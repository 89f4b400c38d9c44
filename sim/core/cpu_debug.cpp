// The core's debug access: breakpoints, watchpoints, single steps, registers and memory as a debug
// probe reaches them (see Cpu's "debug access" section).
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/core/bitband.hpp"
#include "sim/core/cpu.hpp"
#include "sim/core/unicorn_glue.hpp"

namespace sim {

namespace {

constexpr std::uint32_t kXpsrThumb = 1u << 24;

// ITSTATE in the EPSR's two fields: IT[1:0] at bits 26:25, IT[7:2] at bits 15:10.
std::uint32_t epsr_it_bits(std::uint8_t it) {
    return (std::uint32_t{it} & 3u) << 25 | (std::uint32_t{it} >> 2) << 10;
}

// Whether a Thumb instruction whose first half-word is `h` is a 32-bit one.
bool wide(std::uint16_t h) {
    return (h >> 11) >= 0x1D;
}

// ITSTATE after the Thumb instruction whose first half-word is `h` (ARMv7-M's ITAdvance; an IT
// instruction sets it).
std::uint8_t it_after(std::uint8_t it, std::uint16_t h) {
    if ((h & 0xFF00) == 0xBF00 && (h & 0x000F) != 0) return static_cast<std::uint8_t>(h & 0xFF);
    if ((it & 0x07) == 0) return 0;
    return static_cast<std::uint8_t>((it & 0xE0) | ((it << 1) & 0x1F));
}

void breakpoint_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    static_cast<Cpu*>(user)->on_breakpoint(static_cast<std::uint32_t>(address));
}
void step_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    static_cast<Cpu*>(user)->on_step(static_cast<std::uint32_t>(address));
}
void sram_watch_hook(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                     void* user) {
    static_cast<Cpu*>(user)->on_sram_watch(type == UC_MEM_WRITE, static_cast<std::uint32_t>(address),
                                           static_cast<unsigned>(size));
}

bool overlaps(std::uint32_t a, std::uint32_t n, std::uint32_t b, std::uint32_t m) {
    return std::uint64_t{a} < std::uint64_t{b} + m && std::uint64_t{b} < std::uint64_t{a} + n;
}

bool in_range(std::uint32_t a, std::uint32_t n, std::uint32_t base, std::uint32_t size) {
    return a >= base && std::uint64_t{a} - base + n <= size;
}

}  // namespace

// ---- breakpoints and steps ----

void Cpu::add_breakpoint(std::uint32_t address) {
    address &= ~1u;
    for (const auto& b : breakpoints_)
        if (b.address == address) return;
    unpatch_leaves();  // a breakpoint inside a skipped call's function must see its real code
    uc_hook h = 0;
    unicorn::check(
        uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(breakpoint_hook), this, address, address),
        "breakpoint hook");
    // A code hook reaches only code translated after it came: the block holding the address is
    // translated again.
    uc_ctl_remove_cache(uc_, address, address + 2);
    breakpoints_.push_back({address, h});
}

bool Cpu::remove_breakpoint(std::uint32_t address) {
    address &= ~1u;
    const auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(),
                                 [address](const Breakpoint& b) { return b.address == address; });
    if (it == breakpoints_.end()) return false;
    uc_hook_del(uc_, it->hook);
    breakpoints_.erase(it);
    return true;
}

void Cpu::set_single_step(bool on) {
    if (on == stepping_) {
        step_seen_ = 0;
        return;
    }
    stepping_ = on;
    step_seen_ = 0;
    if (on) {
        unpatch_leaves();
        uc_hook h = 0;
        unicorn::check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(step_hook), this, 1, 0),
                       "step hook");
        step_hook_ = h;
    } else {
        uc_hook_del(uc_, step_hook_);
        step_hook_ = 0;
    }
    // A code hook reaches only code translated after it came, and code translated while it was there
    // calls it on every instruction: translate everything again either way.
    flush_translations();
}

void Cpu::flush_translations() {
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    uc_ctl_remove_cache(uc_, kSramBase, kSramBase + kSramSize);
    uc_ctl_remove_cache(uc_, kSystemMemoryBase, kSystemMemoryBase + kSystemMemorySize);
}

void Cpu::start_debug_run() {
    // The instruction the core halted before runs now without stopping at its own breakpoint, and in
    // the IT block it halted in, if any.
    it_at_run_start_ = 0;
    run_start_pc_ = 0xFFFFFFFF;
    if (debug_stop_) {
        resume_address_ = pc();
        resume_blocks_ = stats_.blocks;
        debug_stop_.reset();
        run_start_pc_ = pc();
        if (it_state_) {
            std::uint32_t epsr = kXpsrThumb | epsr_it_bits(it_state_);
            uc_reg_write(uc_, UC_ARM_REG_EPSR, &epsr);
            it_at_run_start_ = it_state_;
        }
        it_state_ = 0;
    }
}

bool Cpu::step_over(bool exception_entered) {
    if (exception_entered && it_at_run_start_) {
        // The entry stacked the IT state with xPSR (the return puts it back); the handler runs outside
        // any IT block.
        std::uint32_t epsr = kXpsrThumb;
        uc_reg_write(uc_, UC_ARM_REG_EPSR, &epsr);
        it_at_run_start_ = 0;
    }
    // One instruction (its hook saw it and the run stopped before the next), or the exception entry
    // taken before it: the core then halts on the handler's first instruction, not yet run, as a
    // Cortex-M3 does when an interrupt comes due during a step with C_MASKINTS clear.
    if (!stepping_ || debug_stop_ || (step_seen_ == 0 && !exception_entered)) return false;
    debug_stop_ = DebugStop(DebugStop::Kind::Step, pc());
    if (env_) env_->sync(clock_.now());
    return true;
}

void Cpu::debug_halt_here(std::uint32_t address, DebugStop stop) {
    if (debug_stop_) return;
    // Only the instructions before this one have run: take back the cycles of the rest of the block.
    if (cur_ && address - cur_->address < cur_->size) {
        for (std::size_t k = 0; k < cur_->insns.size(); ++k) {
            if (cur_->address + cur_->insns[k].offset == address) {
                // The rest of the block runs on in sequence from the state before this instruction.
                std::int64_t issue = 0;
                carry_ = timing::carry_through(
                    cur_->insns, k, cur_->address, timing::through_flash(cur_->address), flash_timing_,
                    static_cast<std::int64_t>(base_), shifted_ ? &entry_carry_ : nullptr, &issue);
                end_ = static_cast<Cycles>(issue);
                break;
            }
        }
    }
    // Inside an IT block, the state its instructions have advanced it to (Unicorn loses it here).
    std::uint8_t it = 0;
    if (cur_ && address - cur_->address < cur_->size) {
        if (cur_->address == run_start_pc_) it = it_at_run_start_;
        for (const auto& i : cur_->insns) {
            const std::uint32_t a = cur_->address + i.offset;
            if (a == address) break;
            std::uint16_t h = 0;
            uc_mem_read(uc_, a, &h, 2);
            it = it_after(it, h);
        }
    }
    it_state_ = it;
    expected_next_ = address;  // the rest of the block starts there, no branch
    returning_ = false;
    restart_at_ = address;
    cur_ = nullptr;
    debug_stop_ = std::move(stop);
    stop_engine();
}

void Cpu::on_breakpoint(std::uint32_t address) {
    if (address == resume_address_ && stats_.blocks == resume_blocks_ + 1) return;  // starting from it
    debug_halt_here(address, DebugStop(DebugStop::Kind::Breakpoint, address));
}

void Cpu::on_step(std::uint32_t address) {
    const std::uint32_t from = run_start_pc_;
    if (step_seen_ == 0 && address == from) {  // the instruction being stepped
        step_seen_ = 1;
        return;
    }
    // A code hook never sees the instructions an IT block skips (their condition failed). They change
    // nothing but the PC and the IT state, so a step that ran on past them halts on the first: the one
    // after the stepped instruction, when that lies inside the IT block (or when the stepped one was
    // itself skipped, and this is the first instruction seen).
    std::uint16_t h = 0;
    uc_mem_read(uc_, from, &h, 2);
    const std::uint32_t next = from + (wide(h) ? 4 : 2);
    if (from != 0xFFFFFFFF && address != next && (step_seen_ == 0 || it_after(it_at_run_start_, h) != 0))
        address = next;
    step_seen_ = 2;
    debug_halt_here(address, DebugStop(DebugStop::Kind::Step, address));
}

// ---- watchpoints ----

bool Cpu::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchAccess access) {
    if (length == 0) return false;
    if (in_range(address, length, kSramBase, kSramSize)) {
        unpatch_leaves();  // a skipped call's stack frame must be written as the code writes it
        int types = 0;
        if (includes(access, WatchAccess::Write)) types |= UC_HOOK_MEM_WRITE;
        if (includes(access, WatchAccess::Read)) types |= UC_HOOK_MEM_READ;
        uc_hook h = 0;
        unicorn::check(uc_hook_add(uc_, &h, types, reinterpret_cast<void*>(sram_watch_hook), this, address,
                                   address + length - 1),
                       "watchpoint hook");
        watches_in_sram_.push_back({address, length, access, h});
        return true;
    }
    // Registers: each byte of the range must belong to a model.
    for (std::uint32_t a = address; a - address < length; ++a)
        if (!find(a)) return false;
    watches_on_bus_.push_back({address, length, access, 0});
    return true;
}

bool Cpu::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchAccess access) {
    auto same = [&](const DataWatch& w) {
        return w.address == address && w.length == length && w.access == access;
    };
    if (auto it = std::find_if(watches_in_sram_.begin(), watches_in_sram_.end(), same);
        it != watches_in_sram_.end()) {
        uc_hook_del(uc_, it->hook);
        watches_in_sram_.erase(it);
        if (watches_in_sram_.empty()) flush_translations();  // back to the fast store path
        return true;
    }
    if (auto it = std::find_if(watches_on_bus_.begin(), watches_on_bus_.end(), same);
        it != watches_on_bus_.end()) {
        watches_on_bus_.erase(it);
        return true;
    }
    return false;
}

void Cpu::clear_debug_points() {
    while (!breakpoints_.empty()) remove_breakpoint(breakpoints_.back().address);
    while (!watches_in_sram_.empty()) {
        const DataWatch w = watches_in_sram_.back();
        remove_watchpoint(w.address, w.length, w.access);
    }
    watches_on_bus_.clear();
}

void Cpu::watch_check(std::uint32_t address, unsigned size, bool write) {
    const WatchAccess kind = write ? WatchAccess::Write : WatchAccess::Read;
    for (const auto* list : {&watches_on_bus_, &watches_in_sram_}) {
        for (const auto& w : *list) {
            if (!includes(w.access, kind)) continue;
            if (!overlaps(address, size, w.address, w.length)) continue;
            if (!debug_stop_)
                debug_stop_ = DebugStop(DebugStop::Kind::Watchpoint, std::max(address, w.address), kind);
            stop_at_ = 0;  // halt at the next block start
            return;
        }
    }
}

void Cpu::on_sram_watch(bool write, std::uint32_t address, unsigned size) {
    watch_check(address, size, write);
}

// ---- registers ----

std::uint32_t Cpu::debug_reg(Reg r) const {
    const std::uint32_t v = reg(r);
    // The core only ever runs Thumb code; halted inside an IT block, its state is ours.
    return r == Reg::XPSR ? v | kXpsrThumb | epsr_it_bits(it_state_) : v;
}

void Cpu::set_debug_reg(Reg r, std::uint32_t value) {
    switch (r) {
        case Reg::PC:
            set_reg(Reg::PC, value & ~1u);
            cur_ = nullptr;
            break;
        case Reg::XPSR: {
            // The APSR alone: Unicorn's xPSR writes also set IPSR.
            std::uint32_t flags = value;
            uc_reg_write(uc_, UC_ARM_REG_APSR_NZCVQ, &flags);
            break;
        }
        case Reg::IPSR:
            break;  // the exception the model entered, not the debugger's to change
        default:
            set_reg(r, value);
            break;
    }
}

// ---- memory ----

bool Cpu::debug_io(std::uint32_t a, std::uint8_t* bytes, std::uint32_t n, bool write) {
    // Plain memories, whole ranges at once; flash and system memory are written through the host-side
    // writers, which drop the code translated from them.
    using Writer = void (Cpu::*)(std::uint32_t, const void*, std::uint32_t);
    const struct {
        std::uint32_t base, size;
        std::uint8_t* bytes;
        Writer writer;  // nullptr: plain stores
    } memories[] = {{kSramBase, kSramSize, sram_.get(), nullptr},
                    {kFlashBase, kFlashSize, flash_.get(), &Cpu::write_flash},
                    {kSystemMemoryBase, kSystemMemorySize, sysmem_.get(), &Cpu::write_system_memory}};
    for (const auto& m : memories) {
        if (!in_range(a, n, m.base, m.size)) continue;
        if (!write)
            std::memcpy(bytes, m.bytes + (a - m.base), n);
        else if (m.writer)
            (this->*m.writer)(a, bytes, n);
        else
            std::memcpy(m.bytes + (a - m.base), bytes, n);
        return true;
    }
    // Registers and bit-band words, one naturally aligned unit at a time.
    while (n > 0) {
        const unsigned size = (a % 4 == 0 && n >= 4) ? 4 : (a % 2 == 0 && n >= 2) ? 2 : 1;
        std::uint32_t v = 0;
        if (write) std::memcpy(&v, bytes, size);
        try {
            if (a - kSramBitBandBase < kSramSize * 32) {
                if (size != 4) return false;
                if (write)
                    set_sram_bit(a - kSramBitBandBase, v);
                else
                    v = sram_bit(a - kSramBitBandBase);
            } else if (a - kPeriphBitBandBase < kPeriphSpan * 32) {
                if (size != 4) return false;
                const BitBandBit b = bitband_bit(a - kPeriphBitBandBase);
                Peripheral* p = find(kPeriphBase + b.word_offset);
                if (!p) return false;
                const std::uint32_t offset = kPeriphBase + b.word_offset - p->base();
                const std::uint32_t r = p->read(offset, 4);
                if (write)
                    p->write(offset, 4, with_bit(r, b.bit, v));
                else
                    v = bit_of(r, b.bit);
            } else {
                Peripheral* p = find(a);
                if (!p) return false;
                if (write)
                    p->write(a - p->base(), size, v);
                else
                    v = p->read(a - p->base(), size);
            }
        } catch (const std::exception&) {
            return false;  // a register the model does not have, or not at this size
        }
        if (!write) std::memcpy(bytes, &v, size);
        a += size;
        bytes += size;
        n -= size;
    }
    return true;
}

bool Cpu::debug_read(std::uint32_t address, std::span<std::uint8_t> out) {
    return debug_io(address, out.data(), static_cast<std::uint32_t>(out.size()), false);
}

bool Cpu::debug_write(std::uint32_t address, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> copy(data.begin(), data.end());
    return debug_io(address, copy.data(), static_cast<std::uint32_t>(copy.size()), true);
}

}  // namespace sim
