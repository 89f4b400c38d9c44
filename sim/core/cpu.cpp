#include "sim/core/cpu.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

constexpr int kRegIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                             UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                             UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                             UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};

constexpr std::uint32_t kExcpExceptionExit = 8;  // Unicorn's (QEMU's) number for a return to EXC_RETURN
constexpr Cycles kExceptionEntryCycles = 12, kExceptionReturnCycles = 12, kBranchRefill = 2;
constexpr std::uint32_t kPageSize = 0x1000;

void hook_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
    static_cast<Cpu*>(user)->on_block(static_cast<std::uint32_t>(address), size);
}
std::uint64_t periph_read(uc_engine*, std::uint64_t off, unsigned size, void* user) {
    return static_cast<Cpu*>(user)->on_read(kPeriphBase + static_cast<std::uint32_t>(off), size);
}
void periph_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* user) {
    static_cast<Cpu*>(user)->on_write(kPeriphBase + static_cast<std::uint32_t>(off), size, v);
}
std::uint64_t bitband_read(uc_engine*, std::uint64_t off, unsigned size, void* user) {
    return static_cast<Cpu*>(user)->on_read(kPeriphBitBandBase + static_cast<std::uint32_t>(off), size);
}
void bitband_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* user) {
    static_cast<Cpu*>(user)->on_write(kPeriphBitBandBase + static_cast<std::uint32_t>(off), size, v);
}
std::uint64_t sram_bb_read(uc_engine*, std::uint64_t off, unsigned, void* user) {
    return static_cast<Cpu*>(user)->on_sram_bitband_read(static_cast<std::uint32_t>(off));
}
void sram_bb_write(uc_engine*, std::uint64_t off, unsigned, std::uint64_t v, void* user) {
    static_cast<Cpu*>(user)->on_sram_bitband_write(static_cast<std::uint32_t>(off), v);
}
void hook_intr(uc_engine*, std::uint32_t intno, void* user) {
    static_cast<Cpu*>(user)->on_interrupt(intno);
}
bool hook_bad(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
    return static_cast<Cpu*>(user)->on_bad_access(static_cast<int>(type), address, size);
}

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
}

const char* exception_name(std::uint32_t intno) {
    switch (intno) {
        case 1:
            return "undefined instruction";
        case 2:
            return "SVC";
        case 3:
            return "prefetch abort";
        case 4:
            return "data abort";
        case 7:
            return "breakpoint";
        case 16:
            return "coprocessor instruction (no FPU)";
        case 17:
            return "invalid state (Thumb bit clear)";
        case 18:
            return "stack overflow";
        case 21:
            return "unaligned access";
        default:
            return "CPU exception";
    }
}

}  // namespace

// One mapped page of peripherals outside the dense 0x40000000 window.
struct Cpu::PageCtx {
    Cpu* cpu;
    std::uint32_t base;
    static std::uint64_t read(uc_engine*, std::uint64_t off, unsigned size, void* user) {
        auto* c = static_cast<PageCtx*>(user);
        return c->cpu->on_read(c->base + static_cast<std::uint32_t>(off), size);
    }
    static void write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* user) {
        auto* c = static_cast<PageCtx*>(user);
        c->cpu->on_write(c->base + static_cast<std::uint32_t>(off), size, v);
    }
};

Cpu::Cpu(Clock& clock)
    : clock_(clock),
      flash_(new std::uint8_t[kFlashSize]),
      sram_(new std::uint8_t[kSramSize]),
      sysmem_(new std::uint8_t[kPageSize]),
      periph_slots_(kPeriphSpan / 0x400, nullptr),
      flash_blocks_(kFlashSize / 2, -1),
      watch_filter_(0x10000 / 64, 0) {
    std::memset(flash_.get(), 0xFF, kFlashSize);  // erased flash
    std::memset(sram_.get(), 0, kSramSize);
    std::memset(sysmem_.get(), 0xFF, kPageSize);
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "cpu model");
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get()),
          "map flash");
    check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.get()), "map SRAM");
    check(uc_mem_map_ptr(uc_, kSystemMemoryBase, kPageSize, UC_PROT_READ | UC_PROT_EXEC, sysmem_.get()),
          "map system memory");
    check(uc_mmio_map(uc_, kPeriphBase, kPeriphSpan, periph_read, this, periph_write, this),
          "map peripherals");
    check(uc_mmio_map(uc_, kPeriphBitBandBase, kPeriphSpan * 32, bitband_read, this, bitband_write, this),
          "map peripheral bit-band");
    check(uc_mmio_map(uc_, kSramBitBandBase, kSramSize * 32, sram_bb_read, this, sram_bb_write, this),
          "map SRAM bit-band");
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook_block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hook_intr), this, 1, 0), "intr hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(hook_bad),
                      this, 1, 0),
          "fault hook");
}

Cpu::~Cpu() {
    if (uc_) uc_close(uc_);
}

void Cpu::map_page(std::uint32_t page) {
    if (std::find(mapped_pages_.begin(), mapped_pages_.end(), page) != mapped_pages_.end()) return;
    auto ctx = std::make_unique<PageCtx>(PageCtx{this, page});
    check(uc_mmio_map(uc_, page, kPageSize, PageCtx::read, ctx.get(), PageCtx::write, ctx.get()),
          "map peripheral page");
    page_contexts_.push_back(std::move(ctx));
    mapped_pages_.push_back(page);
}

void Cpu::attach(Peripheral& p) {
    all_.push_back(&p);
    const std::uint32_t b = p.base(), e = p.base() + p.span();
    if (b >= kPeriphBase && e <= kPeriphBase + kPeriphSpan) {
        for (std::uint32_t a = b & ~0x3FFu; a < e; a += 0x400) periph_slots_[(a - kPeriphBase) / 0x400] = &p;
        return;
    }
    others_.push_back(&p);
    for (std::uint32_t pg = b & ~(kPageSize - 1); pg < e; pg += kPageSize) map_page(pg);
}

Peripheral* Cpu::find(std::uint32_t a) const {
    if (a - kPeriphBase < kPeriphSpan) {
        Peripheral* p = periph_slots_[(a - kPeriphBase) / 0x400];
        if (p && a >= p->base() && a - p->base() < p->span()) return p;
        return nullptr;
    }
    for (Peripheral* p : others_)
        if (a >= p->base() && a - p->base() < p->span()) return p;
    return nullptr;
}

// ---- memory ----

void Cpu::load(const ElfImage& image) {
    for (const auto& s : image.segments()) {
        if (s.bytes.empty()) continue;
        const std::uint32_t a = s.load_address, n = static_cast<std::uint32_t>(s.bytes.size());
        if (a >= kFlashBase && a - kFlashBase + n <= kFlashSize)
            std::memcpy(flash_.get() + (a - kFlashBase), s.bytes.data(), n);
        else if (a >= kSramBase && a - kSramBase + n <= kSramSize)
            std::memcpy(sram_.get() + (a - kSramBase), s.bytes.data(), n);
        else if (a >= kSystemMemoryBase && a - kSystemMemoryBase + n <= kPageSize)
            std::memcpy(sysmem_.get() + (a - kSystemMemoryBase), s.bytes.data(), n);
        else
            throw std::runtime_error(image.path() + ": segment outside flash, SRAM and system memory");
    }
    invalidate_code();
}

void Cpu::invalidate_code() {
    std::fill(flash_blocks_.begin(), flash_blocks_.end(), -1);
    other_blocks_.clear();
    blocks_.clear();
    cur_ = nullptr;
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    uc_ctl_remove_cache(uc_, kSystemMemoryBase, kSystemMemoryBase + kPageSize);
}

void Cpu::code_changed(std::uint32_t address, std::uint32_t length) {
    if (length == 0) return;
    const std::uint64_t end = std::uint64_t{address} + length;
    for (const auto& b : blocks_) {
        if (b.size == 0 || b.address >= end || std::uint64_t{b.address} + b.size <= address) continue;
        if (b.address - kFlashBase < kFlashSize) {
            flash_blocks_[(b.address - kFlashBase) >> 1] = -1;
        } else {
            other_blocks_.erase(b.address);
        }
    }
    cur_ = nullptr;
    uc_ctl_remove_cache(uc_, address, end);
}

void Cpu::write_flash(std::uint32_t address, const void* data, std::uint32_t length) {
    if (address < kFlashBase || address - kFlashBase + length > kFlashSize)
        throw std::out_of_range("write_flash outside flash");
    std::memcpy(flash_.get() + (address - kFlashBase), data, length);
    invalidate_code();
}

void Cpu::write_system_memory(std::uint32_t address, const void* data, std::uint32_t length) {
    if (address < kSystemMemoryBase || address - kSystemMemoryBase + length > kPageSize)
        throw std::out_of_range("write_system_memory outside system memory");
    std::memcpy(sysmem_.get() + (address - kSystemMemoryBase), data, length);
    invalidate_code();
    refresh_boot_entry();
}

void Cpu::refresh_boot_entry() {
    std::uint32_t entry;
    std::memcpy(&entry, sysmem_.get() + 4, 4);
    boot_entry_ = entry & ~1u;
}

void Cpu::read_memory(std::uint32_t address, void* out, std::uint32_t length) const {
    auto in = [&](std::uint32_t base, std::uint32_t size) {
        return address >= base && address - base + length <= size;
    };
    if (in(kFlashBase, kFlashSize))
        std::memcpy(out, flash_.get() + (address - kFlashBase), length);
    else if (in(kSramBase, kSramSize))
        std::memcpy(out, sram_.get() + (address - kSramBase), length);
    else if (in(kSystemMemoryBase, kPageSize))
        std::memcpy(out, sysmem_.get() + (address - kSystemMemoryBase), length);
    else
        throw std::out_of_range("read_memory outside flash, SRAM and system memory");
}

void Cpu::write_memory(std::uint32_t address, const void* data, std::uint32_t length) {
    if (address >= kSramBase && address - kSramBase + length <= kSramSize) {
        std::memcpy(sram_.get() + (address - kSramBase), data, length);
        return;
    }
    throw std::out_of_range("write_memory outside SRAM");
}

std::uint32_t Cpu::read32(std::uint32_t address) const {
    std::uint32_t v;
    read_memory(address, &v, 4);
    return v;
}

void Cpu::write32(std::uint32_t address, std::uint32_t value) {
    write_memory(address, &value, 4);
}

// ---- registers ----

std::uint32_t Cpu::reg(int id) const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}
void Cpu::set_reg(int id, std::uint32_t v) {
    uc_reg_write(uc_, id, &v);
}
std::uint32_t Cpu::pc() const {
    return reg(UC_ARM_REG_PC);
}
std::uint32_t Cpu::sp() const {
    return reg(UC_ARM_REG_SP);
}
std::uint32_t Cpu::ipsr() const {
    return reg(UC_ARM_REG_IPSR) & 0x1FF;
}

int Cpu::add_watch(std::uint32_t address, std::function<void(std::uint32_t, Cycles)> f) {
    address &= ~1u;
    const int id = next_watch_id_++;
    watches_.push_back({id, address, std::move(f)});
    const std::uint32_t k = (address >> 1) & 0xFFFF;
    watch_filter_[k / 64] |= 1ull << (k % 64);
    return id;
}

void Cpu::rebuild_watch_filter() {
    std::fill(watch_filter_.begin(), watch_filter_.end(), 0);
    auto mark = [&](std::uint32_t a) {
        const std::uint32_t k = (a >> 1) & 0xFFFF;
        watch_filter_[k / 64] |= 1ull << (k % 64);
    };
    for (const auto& w : watches_) mark(w.address);
    for (const auto& l : leaves_) mark(l.entry);
    if (measure_) mark(measure_->ret);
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

void Cpu::reset() {
    reset_to(kFlashBase);
}

bool Cpu::runnable(std::uint32_t a) {
    if (!(a & 1u)) return false;
    a &= ~1u;
    return a - kFlashBase < kFlashSize || a - kSramBase < kSramSize ||
           a - kSystemMemoryBase < kSystemMemorySize;
}

void Cpu::reset_to(std::uint32_t vector_table) {
    for (int r = 0; r < 13; ++r) set_reg(kRegIds[r], 0);
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
    set_reg(UC_ARM_REG_IPSR, 0);
    set_reg(UC_ARM_REG_PRIMASK, 0);
    set_reg(UC_ARM_REG_CONTROL, 0);
    set_reg(UC_ARM_REG_XPSR, 0x01000000);
    const std::uint32_t msp = read32(vector_table), entry = read32(vector_table + 4);
    set_reg(UC_ARM_REG_MSP, msp);
    set_reg(UC_ARM_REG_SP, msp);
    set_reg(UC_ARM_REG_PC, entry & ~1u);
    active_.clear();
    exc_return_ = false;
    halt_ = false;
    fault_.reset();
    bootloader_.reset();
    measure_.reset();
    cur_ = nullptr;
    poll_valid_ = false;
    expected_next_ = entry & ~1u;
    refresh_boot_entry();
    if ((entry & ~1u) == boot_entry_) bootloader_ = BootloaderEntry{msp, boot_entry_, 0, clock_.now()};
}

// ---- the run loop ----

void Cpu::stop_engine() {
    uc_emu_stop(uc_);
}

StopReason Cpu::run_until(Cycles deadline) {
    if (bootloader_) return StopReason::BootloaderEntered;
    deadline_ = deadline;
    halt_ = false;
    for (;;) {
        const Cycles now = clock_.now();
        if (env_) env_->sync(now);
        if (fault_) throw *fault_;
        if (halt_) {  // asked for by a model's callback during the sync
            halt_ = false;
            return StopReason::Halted;
        }
        if (env_) {
            if (int e = env_->exception_to_take()) {
                enter_exception(e);
                if (fault_) throw *fault_;
                continue;
            }
        }
        if (clock_.now() >= deadline) return StopReason::Deadline;
        const Cycles ev = env_ ? env_->next_event() : kNever;
        stop_at_ = std::min(deadline, ev);
        if (stop_at_ <= now) stop_at_ = now + 1;
        end_ = now;
        cur_ = nullptr;
        poll_valid_ = false;
        const uc_err err = uc_emu_start(uc_, pc() | 1u, 0, 0, 0);
        ++stats_.slices;
        clock_.set_now(end_);
        if (fault_) {
            if (env_) env_->sync(end_);
            throw *fault_;
        }
        if (err != UC_ERR_OK) throw Fault(std::string("CPU stopped: ") + uc_strerror(err), pc(), pc());
        if (exc_return_) {
            exc_return_ = false;
            exception_return();
            if (fault_) throw *fault_;
        }
        if (bootloader_) {
            if (env_) env_->sync(clock_.now());
            return StopReason::BootloaderEntered;
        }
        if (halt_) {
            halt_ = false;
            if (env_) env_->sync(clock_.now());
            return StopReason::Halted;
        }
    }
}

const Cpu::Block& Cpu::block_at(std::uint32_t address, std::uint32_t size) {
    std::int32_t* slot = nullptr;
    if (address - kFlashBase < kFlashSize) {
        slot = &flash_blocks_[(address - kFlashBase) >> 1];
    } else {
        slot = &other_blocks_.try_emplace(address, -1).first->second;
    }
    if (*slot >= 0 && blocks_[*slot].size == size) return blocks_[*slot];

    std::vector<std::uint8_t> code(size + 4, 0);
    uc_mem_read(uc_, address, code.data(), size);
    Block b;
    b.address = address;
    b.size = size;
    b.insns = thumb::decode_block(code.data(), size);
    std::uint32_t c = 0;
    for (const auto& i : b.insns) {
        b.before.push_back(c);
        c += i.cycles;
    }
    b.cycles = c;
    if (*slot >= 0) {
        blocks_[*slot] = std::move(b);
    } else {
        *slot = static_cast<std::int32_t>(blocks_.size());
        blocks_.push_back(std::move(b));
    }
    return blocks_[*slot];
}

void Cpu::on_block(std::uint32_t address, std::uint32_t size) {
    Cycles t = end_;
    if (address != expected_next_) t += kBranchRefill;
    if (t >= stop_at_) [[unlikely]] {
        end_ = t;
        expected_next_ = address;
        stop_engine();
        return;
    }
    if (address == boot_entry_ || address == default_handler_) [[unlikely]] {
        end_ = t;
        expected_next_ = address;
        if (address == default_handler_) {
            const int exc = active_.empty() ? 0 : active_.back();
            set_fault("entered Default_Handler from exception " + std::to_string(exc), address,
                      exc ? read32(sp() + 24) : reg(UC_ARM_REG_LR));
        } else {
            bootloader_ = BootloaderEntry{sp(), address, ipsr(), t};
            stop_engine();
        }
        return;
    }
    const std::uint32_t k = (address >> 1) & 0xFFFF;
    if (watch_filter_[k / 64] & (1ull << (k % 64))) [[unlikely]] {
        if (measure_ && address == measure_->ret) {
            if (stats_.exceptions == measure_->exceptions && sp() == measure_->sp)
                measure_->leaf->cycles[measure_->arg] = t - measure_->start;
            measure_.reset();
        }
        for (auto& l : leaves_) {
            if (l.entry != address) continue;
            const std::uint32_t arg = reg(UC_ARM_REG_R0), ret = reg(UC_ARM_REG_LR) & ~1u;
            auto it = l.cycles.find(arg);
            if (it != l.cycles.end()) {
                // A known run: go straight to the return address, its time spent.
                end_ = t + it->second;
                expected_next_ = ret;
                cur_ = nullptr;
                ++stats_.leaf_calls_skipped;
                set_reg(UC_ARM_REG_PC, ret | 1u);  // Thumb bit: Unicorn would switch to ARM state
                return;
            }
            if (!measure_) {
                measure_ = LeafRun{&l, arg, ret, sp(), t, stats_.exceptions};
                const std::uint32_t rk = (ret >> 1) & 0xFFFF;
                watch_filter_[rk / 64] |= 1ull << (rk % 64);
            }
        }
        // By index, on a copy: a callback may add or remove watches.
        for (std::size_t i = 0; i < watches_.size(); ++i) {
            if (watches_[i].address != address) continue;
            auto f = watches_[i].f;
            f(address, t);
        }
    }
    const Block& b = block_at(address, size);
    cur_ = &b;
    cursor_ = 0;
    base_ = t;
    end_ = t + b.cycles;
    expected_next_ = address + size;
    ++stats_.blocks;
}

void Cpu::add_leaf_skip(std::uint32_t entry) {
    entry &= ~1u;
    leaves_.push_back({entry, {}});
    const std::uint32_t k = (entry >> 1) & 0xFFFF;
    watch_filter_[k / 64] |= 1ull << (k % 64);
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
            uc_reg_read(uc_, kRegIds[n], &regs[n]);
            have |= 1u << n;
        }
        return regs[n];
    };
    const auto& ins = cur_->insns;
    std::size_t found = ins.size(), first_mem = ins.size();
    for (std::size_t k = cursor_; k < ins.size(); ++k) {
        const auto& i = ins[k];
        if (i.access == thumb::Access::None) continue;
        if (first_mem == ins.size()) first_mem = k;
        const std::uint32_t ia = cur_->address + i.offset;
        std::uint32_t ea = 0;
        switch (i.access) {
            case thumb::Access::Literal:
                ea = ((ia + 4) & ~3u) + static_cast<std::uint32_t>(i.imm);
                break;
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
    return base_ + cur_->before[found];
}

void Cpu::set_fault(const std::string& what, std::uint32_t address, std::uint32_t pc) {
    if (!fault_) fault_.emplace(what, address, pc);
    stop_engine();
}

void Cpu::after_access(Peripheral& p) {
    ++stats_.bus_accesses;
    if (!env_) return;
    const bool take = env_->after_access(p);
    stop_at_ = std::min(deadline_, env_->next_event());
    if (take) stop_at_ = 0;
}

std::uint32_t Cpu::bus_read(Peripheral& p, std::uint32_t address, unsigned size, std::uint32_t pc) {
    try {
        return p.read(address - p.base(), size);
    } catch (const UnmodelledRegister& e) {
        set_fault(std::string("unmodelled register: ") + e.what(), address, pc);
    } catch (const std::exception& e) {
        set_fault(std::string(p.name()) + ": " + e.what(), address, pc);
    }
    return 0;
}

void Cpu::bus_write(Peripheral& p, std::uint32_t address, unsigned size, std::uint32_t value,
                    std::uint32_t pc) {
    try {
        p.write(address - p.base(), size, value);
    } catch (const UnmodelledRegister& e) {
        set_fault(std::string("unmodelled register: ") + e.what(), address, pc);
    } catch (const std::exception& e) {
        set_fault(std::string(p.name()) + ": " + e.what(), address, pc);
    }
}

std::uint64_t Cpu::on_read(std::uint32_t address, unsigned size) {
    std::uint32_t pc = 0;
    const Cycles t = access_time(address, &pc);
    clock_.set_now(t);
    std::uint32_t reg_address = address;
    unsigned bit = 32;
    if (address - kPeriphBitBandBase < kPeriphSpan * 32) {
        const std::uint32_t off = address - kPeriphBitBandBase;
        reg_address = kPeriphBase + ((off >> 5) & ~3u);
        bit = (off >> 2) & 31;
    }
    Peripheral* p = find(reg_address);
    if (!p) {
        set_fault("read outside the modelled map", address, pc);
        return 0;
    }
    std::uint32_t v = bus_read(*p, reg_address, bit < 32 ? 4 : size, pc);
    if (bit < 32) v = (v >> bit) & 1u;
    if (p->skippable_poll(reg_address - p->base())) {
        if (poll_valid_ && poll_pc_ == pc && poll_addr_ == address && poll_value_ == v && env_) {
            const Cycles target = std::min(deadline_, env_->next_event());
            if (target != kNever && target > t) {
                const Cycles d = target - t;
                base_ += d;
                end_ += d;
                clock_.set_now(target);
                ++stats_.polls_skipped;
                stats_.cycles_skipped += d;
            }
        }
        poll_valid_ = true;
        poll_pc_ = pc;
        poll_addr_ = address;
        poll_value_ = v;
    } else {
        poll_valid_ = false;
    }
    after_access(*p);
    return v;
}

void Cpu::on_write(std::uint32_t address, unsigned size, std::uint64_t value) {
    std::uint32_t pc = 0;
    const Cycles t = access_time(address, &pc);
    clock_.set_now(t);
    poll_valid_ = false;
    if (address - kPeriphBitBandBase < kPeriphSpan * 32) {
        const std::uint32_t off = address - kPeriphBitBandBase;
        const std::uint32_t reg_address = kPeriphBase + ((off >> 5) & ~3u);
        const unsigned bit = (off >> 2) & 31;
        Peripheral* p = find(reg_address);
        if (!p) {
            set_fault("bit-band write outside the modelled map", address, pc);
            return;
        }
        std::uint32_t v = bus_read(*p, reg_address, 4, pc);
        v = (value & 1u) ? (v | (1u << bit)) : (v & ~(1u << bit));
        bus_write(*p, reg_address, 4, v, pc);
        after_access(*p);
        return;
    }
    Peripheral* p = find(address);
    if (!p) {
        set_fault("write outside the modelled map", address, pc);
        return;
    }
    bus_write(*p, address, size, static_cast<std::uint32_t>(value), pc);
    after_access(*p);
}

std::uint64_t Cpu::on_sram_bitband_read(std::uint32_t off) {
    std::uint32_t w;
    std::memcpy(&w, sram_.get() + ((off >> 5) & ~3u), 4);
    return (w >> ((off >> 2) & 31)) & 1u;
}

void Cpu::on_sram_bitband_write(std::uint32_t off, std::uint64_t value) {
    std::uint8_t* p = sram_.get() + ((off >> 5) & ~3u);
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    const std::uint32_t m = 1u << ((off >> 2) & 31);
    w = (value & 1u) ? (w | m) : (w & ~m);
    std::memcpy(p, &w, 4);
}

void Cpu::on_interrupt(std::uint32_t intno) {
    if (intno == kExcpExceptionExit) {
        exc_return_ = true;
        stop_engine();
        return;
    }
    std::uint32_t pc = 0;
    access_time(0, &pc);
    set_fault(std::string(exception_name(intno)) + " (" + std::to_string(intno) + ")", pc, pc);
}

bool Cpu::on_bad_access(int type, std::uint64_t address, int) {
    const auto a = static_cast<std::uint32_t>(address);
    std::uint32_t pc = a;
    const char* what = "access outside the memory map";
    switch (type) {
        case UC_MEM_READ_UNMAPPED:
            what = "read outside the memory map";
            break;
        case UC_MEM_WRITE_UNMAPPED:
            what = "write outside the memory map";
            break;
        case UC_MEM_FETCH_UNMAPPED:
            what = "instruction fetch outside the memory map";
            break;
        case UC_MEM_WRITE_PROT:
            what = "write to read-only memory";
            break;
        case UC_MEM_READ_PROT:
            what = "read of protected memory";
            break;
        case UC_MEM_FETCH_PROT:
            what = "instruction fetch from non-executable memory";
            break;
        default:
            break;
    }
    if (type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT) access_time(a, &pc);
    set_fault(what, a, pc);
    return false;
}

// ---- exceptions ----

void Cpu::enter_exception(int exception) {
    const std::uint32_t sp0 = sp();
    std::uint32_t xpsr = reg(UC_ARM_REG_XPSR) & ~(1u << 9);
    std::uint32_t frame = sp0 - 32;
    if (env_->stack_align_8() && (sp0 & 4)) {
        frame -= 4;
        xpsr |= 1u << 9;
    }
    const std::uint32_t ret = pc();
    if (frame < kSramBase || frame + 32 > kSramBase + kSramSize) {
        set_fault("exception frame outside SRAM", frame, ret);
        return;
    }
    const std::uint32_t words[8] = {
        reg(UC_ARM_REG_R0),  reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3),
        reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR), ret & ~1u,          xpsr};
    write_memory(frame, words, sizeof words);
    const std::uint32_t vector = read32(env_->vtor() + 4u * static_cast<std::uint32_t>(exception));
    if (!(vector & 1u)) {
        set_fault("vector without the Thumb bit for exception " + std::to_string(exception), vector, ret);
        return;
    }
    set_reg(UC_ARM_REG_SP, frame);
    set_reg(UC_ARM_REG_LR, active_.empty() ? 0xFFFFFFF9u : 0xFFFFFFF1u);
    set_reg(UC_ARM_REG_IPSR, static_cast<std::uint32_t>(exception));
    set_reg(UC_ARM_REG_PC, vector & ~1u);
    active_.push_back(exception);
    env_->exception_entered(exception);
    clock_.advance(kExceptionEntryCycles);
    expected_next_ = vector & ~1u;
    ++stats_.exceptions;
}

void Cpu::exception_return() {
    const std::uint32_t exc_return = pc() | 1u;
    if (active_.empty()) {
        set_fault("exception return in thread mode", exc_return, exc_return);
        return;
    }
    if (exc_return != 0xFFFFFFF9u && exc_return != 0xFFFFFFF1u) {
        set_fault("exception return to the process stack (not modelled)", exc_return, exc_return);
        return;
    }
    const std::uint32_t frame = sp();
    std::uint32_t w[8];
    try {
        read_memory(frame, w, sizeof w);
    } catch (const std::out_of_range&) {
        set_fault("exception frame outside memory", frame, exc_return);
        return;
    }
    set_reg(UC_ARM_REG_R0, w[0]);
    set_reg(UC_ARM_REG_R1, w[1]);
    set_reg(UC_ARM_REG_R2, w[2]);
    set_reg(UC_ARM_REG_R3, w[3]);
    set_reg(UC_ARM_REG_R12, w[4]);
    set_reg(UC_ARM_REG_LR, w[5]);
    set_reg(UC_ARM_REG_SP, frame + 32 + ((w[7] >> 9) & 1u) * 4);
    set_reg(UC_ARM_REG_XPSR, w[7] & ~(1u << 9));
    set_reg(UC_ARM_REG_IPSR, w[7] & 0x1FF);
    set_reg(UC_ARM_REG_PC, w[6] & ~1u);
    const int exc = active_.back();
    active_.pop_back();
    env_->exception_returned(exc);
    clock_.advance(kExceptionReturnCycles);
    expected_next_ = w[6] & ~1u;
}

}  // namespace sim
