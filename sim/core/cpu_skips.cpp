// Watches on block starts, and the two ways the CPU skips work whose outcome it already knows: the
// leaf-call skip (a busy-wait function's known run) and the busy-poll skip (a status register read
// again with nothing able to change before the next event).
#include <algorithm>
#include <cstring>

#include "sim/core/cpu.hpp"
#include "sim/core/unicorn_glue.hpp"

namespace sim {

namespace {
void hook_store(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value, void* user) {
    static_cast<Cpu*>(user)->on_store(static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(value),
                                      static_cast<unsigned>(size));
}
}  // namespace

void Cpu::trace_stores(std::function<void(std::uint32_t, std::uint32_t, unsigned)> f) {
    store_trace_ = std::move(f);
    if (store_trace_ && !store_hook_) {
        uc_hook h;
        unicorn::check(
            uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(hook_store), this, 1, 0),
            "store hook");
        store_hook_ = h;
    } else if (!store_trace_ && store_hook_) {
        uc_hook_del(uc_, *store_hook_);
        store_hook_.reset();
    }
    // Code translated before the change was generated with (or without) the hook's calls.
    invalidate_code();
}

int Cpu::add_watch(std::uint32_t address, std::function<void(std::uint32_t, Cycles)> f) {
    address &= ~1u;
    const int id = next_watch_id_++;
    watches_.push_back({id, address, std::move(f)});
    watch_filter_.mark(address);
    return id;
}

void Cpu::rebuild_watch_filter() {
    watch_filter_.clear();
    for (const auto& w : watches_) watch_filter_.mark(w.address);
    for (const auto& l : leaves_) watch_filter_.mark(l.entry);
    if (measure_) watch_filter_.mark(measure_->ret);
}

void Cpu::remove_watch(int id) {
    std::erase_if(watches_, [id](const Watch& w) { return w.id == id; });
    rebuild_watch_filter();
}

void Cpu::clear_watches() {
    watches_.clear();
    measure_.reset();
    rebuild_watch_filter();
}

void Cpu::add_leaf_skip(std::uint32_t entry, LeafExit exit, std::uint32_t size) {
    entry &= ~1u;
    Leaf l;
    l.entry = entry;
    l.exit = std::move(exit);
    l.size = size;
    // A second skip of the same function replaces the first (and its patch).
    auto same =
        std::find_if(leaves_.begin(), leaves_.end(), [entry](const Leaf& o) { return o.entry == entry; });
    if (same != leaves_.end()) {
        set_leaf_patch(*same, false);
        if (measure_ && measure_->leaf == static_cast<std::size_t>(same - leaves_.begin())) measure_.reset();
        *same = std::move(l);
        return;
    }
    leaves_.push_back(std::move(l));
    watch_filter_.mark(entry);
}

namespace {
constexpr unsigned kNzcvShift = 28;
}

bool Cpu::leaf_may_skip() const {
    return !stepping_ && watches_in_sram_.empty();
}

bool Cpu::leaf_exit_fits(const LeafRun& run) const {
    const LeafExit& exit = leaves_[run.leaf].exit;
    for (int r = 0; r <= static_cast<int>(Reg::R12); ++r) {
        std::uint32_t want = run.regs[r];
        for (const auto& [reg, value] : exit.regs)
            if (static_cast<int>(reg) == r) want = value;
        if (unicorn::read_reg(uc_, static_cast<Reg>(r)) != want) return false;
    }
    const std::uint32_t nzcv = unicorn::read_reg(uc_, Reg::XPSR) >> kNzcvShift;
    if (nzcv != exit.nzcv.value_or(run.nzcv)) return false;
    for (const auto& [offset, value] : exit.stack_words) {
        const std::uint32_t a = run.sp + static_cast<std::uint32_t>(offset);
        if (a - kSramBase > kSramSize - 4) return false;
        std::uint32_t word;
        std::memcpy(&word, sram_.get() + (a - kSramBase), 4);
        if (word != value) return false;
    }
    return true;
}

void Cpu::leave_as_exit(const LeafExit& exit) {
    for (const auto& [reg, value] : exit.regs) unicorn::write_reg(uc_, reg, value);
    if (exit.nzcv) {
        // The flags alone: Unicorn's XPSR writes also clear IPSR.
        std::uint32_t v = *exit.nzcv << kNzcvShift;
        uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &v);
    }
    leave_stack_words(exit);
}

void Cpu::leave_stack_words(const LeafExit& exit) {
    const std::uint32_t sp_now = sp();
    for (const auto& [offset, value] : exit.stack_words) {
        const std::uint32_t a = sp_now + static_cast<std::uint32_t>(offset);
        if (a - kSramBase <= kSramSize - 4) std::memcpy(sram_.get() + (a - kSramBase), &value, 4);
    }
}

namespace {
constexpr std::uint16_t kBxLr = 0x4770;
constexpr std::uint16_t kMovsImm8 = 0x2000;  // movs rd, #imm8: 0x2000 | rd << 8 | imm8
constexpr std::uint16_t kCmpR0R0 = 0x4280;   // Z and C set, N and V clear, whatever r0 holds
constexpr std::uint32_t kZc = 0b0110;
}  // namespace

std::vector<std::uint16_t> Cpu::native_exit(const Leaf& l) const {
    std::vector<std::uint16_t> code;
    // movs sets N and Z, so registers need the flags set after them.
    if (!l.size || (!l.exit.regs.empty() && l.exit.nzcv != kZc) || (l.exit.nzcv && *l.exit.nzcv != kZc))
        return {};
    for (const auto& [reg, value] : l.exit.regs) {
        if (static_cast<int>(reg) > static_cast<int>(Reg::R7) || value > 0xFF) return {};
        code.push_back(static_cast<std::uint16_t>(kMovsImm8 | static_cast<unsigned>(reg) << 8 | value));
    }
    if (l.exit.nzcv) code.push_back(kCmpR0R0);
    code.push_back(kBxLr);
    const std::uint32_t bytes = static_cast<std::uint32_t>(2 * code.size());
    if (bytes > l.size || !in_flash(l.entry) || l.entry - kFlashBase + l.size > kFlashSize) return {};
    // The patch may go in while a run of the real code is under way (see apply_leaf_patches): none
    // of the function's branches may land in the patched bytes, nor may the translator cut a block
    // there (it does at a page's end).
    if ((l.entry & (unicorn::kPageSize - 1)) + bytes > unicorn::kPageSize) return {};
    const std::uint8_t* f = flash_.get() + (l.entry - kFlashBase);
    for (std::uint32_t off = 0; off + 2 <= l.size;) {
        const auto hw1 = static_cast<std::uint16_t>(f[off] | f[off + 1] << 8);
        const bool wide = thumb::is_wide(hw1) && off + 4 <= l.size;
        const auto hw2 = wide ? static_cast<std::uint16_t>(f[off + 2] | f[off + 3] << 8) : std::uint16_t{0};
        if (auto to = thumb::branch_target(hw1, hw2, l.entry + off); to && *to - l.entry < bytes) return {};
        off += wide ? 4 : 2;
    }
    return code;
}

void Cpu::set_leaf_patch(Leaf& l, bool on) {
    l.want_patch = l.want_unpatch = false;
    if (l.patched == on || !in_flash(l.entry) || l.entry - kFlashBase + 2 > kFlashSize) return;
    std::uint8_t* at = cpu_flash_.get() + (l.entry - kFlashBase);
    if (on) {
        std::vector<std::uint16_t> code = native_exit(l);
        l.native = !code.empty();
        if (code.empty()) code = {kBxLr};
        l.patch_bytes = static_cast<std::uint32_t>(2 * code.size());
        for (std::size_t k = 0; k < code.size(); ++k) {
            at[2 * k] = code[k] & 0xFF;
            at[2 * k + 1] = code[k] >> 8;
        }
    } else {
        std::memcpy(at, flash_.get() + (l.entry - kFlashBase), l.patch_bytes);
        l.native = false;
    }
    l.patched = on;
    // Neither Unicorn's translation nor our decoded blocks of the old instructions may run on.
    for (std::uint32_t off = 0; off < l.patch_bytes; off += 2)
        flash_blocks_[(l.entry + off - kFlashBase) >> 1] = -1;
    uc_ctl_remove_cache(uc_, l.entry, l.entry + l.patch_bytes);
}

void Cpu::apply_leaf_patches() {
    for (auto& l : leaves_) {
        // A native patch goes back at the next stop after the real code was let run, without waiting
        // for a skip to ask: its code can go on under it (nothing branches into the patched bytes), as
        // long as it is not stopped inside them.
        bool again = l.repatch && restart_at_.value_or(pc()) - l.entry >= l.patch_bytes;
        l.repatch = l.repatch && !again;
        if (l.want_unpatch) {
            l.repatch = l.native;
            again = false;
            set_leaf_patch(l, false);
        }
        if (l.want_patch || again) set_leaf_patch(l, breakpoints_.empty() && leaf_may_skip() && !l.refused);
    }
}

void Cpu::unpatch_leaves() {
    for (auto& l : leaves_) {
        set_leaf_patch(l, false);
        l.repatch = false;
    }
}

bool Cpu::on_watched_block(std::uint32_t address, Cycles t, bool in_sequence) {
    if (measure_ && address == measure_->ret) {
        // The measured run is over: keep its time unless an exception or a deeper return got in, and
        // only while it ends as the leaf's exit says.
        if (stats_.exceptions == measure_->exceptions && sp() == measure_->sp) {
            Leaf& l = leaves_[measure_->leaf];
            if (leaf_exit_fits(*measure_)) {
                l.cycles[measure_->arg] = t - measure_->start;
            } else {
                l.refused = true;
                l.cycles.clear();
                l.want_unpatch = l.patched;
            }
        }
        measure_.reset();
        rebuild_watch_filter();  // its return address is no longer watched (the block hook's test)
    }
    for (auto& l : leaves_) {
        if (l.entry != address) continue;
        const std::uint32_t arg = unicorn::read_reg(uc_, Reg::R0);
        auto it = l.cycles.find(arg);
        // Not while a debugger steps or watches (it must see the real code), nor across the slice's
        // stop (an interrupt due there would be taken inside the loop).
        const bool skip = it != l.cycles.end() && leaf_may_skip() && t + it->second <= stop_at_;
        if (l.patched && !skip) {
            // The real code must run (an R0 not yet timed, a step): stop in front of the patched entry,
            // put its instruction back between runs and enter it again at the same time.
            end_ = t;
            expected_next_ = address;
            restart_at_ = address;
            resume_ = Resume{address, in_sequence};
            l.want_unpatch = true;
            stop_engine();
            return true;
        }
        if (skip) {
            // A known run: go straight to the return address, its time spent, its exit left (by the
            // patch's own instructions when it has them).
            if (l.patched && l.native) {
                leave_stack_words(l.exit);
            } else {
                leave_as_exit(l.exit);
            }
            end_ = t + it->second;
            fresh_ = true;  // as after the return branch of the measured run
            cur_ = nullptr;
            ++stats_.leaf_calls_skipped;
            if (l.patched) {
                // Its `bx lr` takes the core to the return address: the next block, whatever LR holds.
                returning_ = true;
                return true;
            }
            const std::uint32_t ret = unicorn::read_reg(uc_, Reg::LR) & ~1u;
            expected_next_ = ret;
            l.want_patch = true;
            if (!breakpoints_.empty()) {
                // With code hooks installed, Unicorn 2.0.1 loses a PC written from a block hook (see
                // restart_at_): stop here and move the PC between runs instead.
                restart_at_ = ret;
                stop_engine();
                return true;
            }
            unicorn::write_reg(uc_, Reg::PC, ret | 1u);  // Thumb bit: Unicorn would switch to ARM state
            return true;
        }
        if (!measure_ && !l.refused) {
            const std::uint32_t ret = unicorn::read_reg(uc_, Reg::LR) & ~1u;
            measure_ = LeafRun{
                static_cast<std::size_t>(&l - leaves_.data()), arg, ret, sp(), t, stats_.exceptions, {}, 0};
            for (int r = 0; r <= static_cast<int>(Reg::R12); ++r)
                measure_->regs[r] = unicorn::read_reg(uc_, static_cast<Reg>(r));
            measure_->nzcv = unicorn::read_reg(uc_, Reg::XPSR) >> kNzcvShift;
            watch_filter_.mark(ret);
        }
    }
    // By index, on a copy: a callback may add or remove watches.
    for (std::size_t i = 0; i < watches_.size(); ++i) {
        if (watches_[i].address != address) continue;
        auto f = watches_[i].f;
        f(address, t);
    }
    return false;
}

void Cpu::poll_read(std::uint32_t address, std::uint32_t pc, std::uint32_t value, Cycles t) {
    const bool same = poll_valid_ && poll_pc_ == pc && poll_addr_ == address && poll_value_ == value;
    const Cycles beat = same ? t - poll_t_ : 0;
    // Only whole turns of the loop are skipped, and only on its known beat: two turns in a row that took
    // the same time, or one that took what this loop's turns took before. The next read then comes on
    // the loop's own beat, at the first turn at or after the target, as it would without the skip. A
    // skip to the target itself would move the loop's phase by where the target fell, and so by where
    // a caller's deadline cut the run.
    bool on_beat = false;
    if (same && beat > 0) {
        auto known = std::find_if(poll_beats_.begin(), poll_beats_.end(),
                                  [&](const PollBeat& b) { return b.pc == pc; });
        if (beat == poll_beat_) {
            if (known == poll_beats_.end()) known = poll_beats_.insert(poll_beats_.end(), {pc, beat, 0});
            known->beat = beat;
            known->generation = timing_generation_;
        }
        on_beat =
            known != poll_beats_.end() && known->beat == beat && known->generation == timing_generation_;
    }
    if (on_beat && env_) {
        const Cycles target = std::min(deadline_, env_->next_event());
        if (target != kNever && target > t + beat) {
            const Cycles d = (target - t - 1) / beat * beat;
            base_ += d;
            end_ += d;
            t += d;
            clock_.set_now(t);
            ++stats_.polls_skipped;
            stats_.cycles_skipped += d;
        }
    }
    poll_valid_ = true;
    poll_pc_ = pc;
    poll_addr_ = address;
    poll_value_ = value;
    poll_t_ = t;
    poll_beat_ = beat;
}

}  // namespace sim
