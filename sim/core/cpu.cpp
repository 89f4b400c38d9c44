#include "sim/core/cpu.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/core/unicorn_glue.hpp"

#if defined(RIG_SANITIZE)
// Unicorn 2.1.1 does not free a hook's record at uc_close (32 bytes a hook, at exit): the library's
// leak, not ours, so the leak check of the sanitised builds leaves it out, and says nothing of it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libunicorn.so.2\n";
}
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
#endif

namespace sim {

using unicorn::check;
using unicorn::kPageSize;

Cpu::Cpu(Clock& clock)
    : clock_(clock),
      flash_(new std::uint8_t[kFlashSize]),
      sram_(new std::uint8_t[kSramSize]),
      sysmem_(new std::uint8_t[kPageSize]),
      cpu_flash_(new std::uint8_t[kFlashSize]),
      periph_slots_(kPeriphSpan / 0x400),
      flash_blocks_(kFlashSize / 2, -1) {
    std::memset(flash_.get(), 0xFF, kFlashSize);  // erased flash
    std::memset(cpu_flash_.get(), 0xFF, kFlashSize);
    std::memset(sram_.get(), 0, kSramSize);
    std::memset(sysmem_.get(), 0xFF, kPageSize);
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "cpu model");
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, cpu_flash_.get()),
          "map flash");
    check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.get()), "map SRAM");
    check(uc_mem_map_ptr(uc_, kSystemMemoryBase, kPageSize, UC_PROT_READ | UC_PROT_EXEC, sysmem_.get()),
          "map system memory");
    map_bus();
    add_timing_hooks();
    add_fault_hooks();
}

Cpu::~Cpu() {
    if (uc_) uc_close(uc_);
}

// ---- memory ----

void Cpu::load(const ElfImage& image) {
    for (const auto& s : image.segments()) {
        if (s.bytes.empty()) continue;
        const std::uint32_t a = s.load_address, n = static_cast<std::uint32_t>(s.bytes.size());
        if (a >= kFlashBase && a - kFlashBase + n <= kFlashSize)
            std::memcpy(flash_.get() + (a - kFlashBase), s.bytes.data(), n), refresh_cpu_flash(a, n);
        else if (a >= kSramBase && a - kSramBase + n <= kSramSize)
            std::memcpy(sram_.get() + (a - kSramBase), s.bytes.data(), n);
        else if (a >= kSystemMemoryBase && a - kSystemMemoryBase + n <= kPageSize)
            std::memcpy(sysmem_.get() + (a - kSystemMemoryBase), s.bytes.data(), n);
        else
            throw std::runtime_error(image.path() + ": segment outside flash, SRAM and system memory");
    }
    invalidate_code();
}

void Cpu::refresh_cpu_flash(std::uint32_t address, std::uint32_t length) {
    const std::uint64_t end =
        std::min<std::uint64_t>(std::uint64_t{address} + length, kFlashBase + kFlashSize);
    if (end <= kFlashBase || address >= kFlashBase + kFlashSize) return;
    const std::uint32_t from = std::max(address, kFlashBase);
    std::memcpy(cpu_flash_.get() + (from - kFlashBase), flash_.get() + (from - kFlashBase), end - from);
    for (auto& l : leaves_) {
        if (l.entry + std::max<std::uint32_t>(l.patch_bytes, 2) <= from || l.entry >= end) continue;
        // The whole patch goes, also where it reaches past the bytes refreshed.
        if (l.patched)
            std::memcpy(cpu_flash_.get() + (l.entry - kFlashBase), flash_.get() + (l.entry - kFlashBase),
                        l.patch_bytes);
        l.patched = l.native = l.repatch = l.want_patch = l.want_unpatch = false;
    }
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
    refresh_cpu_flash(address, length);
    uc_ctl_remove_cache(uc_, address, end);
}

void Cpu::write_flash(std::uint32_t address, const void* data, std::uint32_t length) {
    if (address < kFlashBase || address - kFlashBase + length > kFlashSize)
        throw std::out_of_range("write_flash outside flash");
    std::memcpy(flash_.get() + (address - kFlashBase), data, length);
    refresh_cpu_flash(address, length);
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

std::uint32_t Cpu::reg(Reg r) const {
    return unicorn::read_reg(uc_, r);
}
void Cpu::set_reg(Reg r, std::uint32_t v) {
    unicorn::write_reg(uc_, r, v);
}
std::uint32_t Cpu::pc() const {
    return reg(Reg::PC);
}
std::uint32_t Cpu::sp() const {
    return reg(Reg::SP);
}
std::uint32_t Cpu::ipsr() const {
    return reg(Reg::IPSR) & 0x1FF;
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
    for (int r = 0; r <= static_cast<int>(Reg::R12); ++r) set_reg(static_cast<Reg>(r), 0);
    set_reg(Reg::LR, 0xFFFFFFFF);
    set_reg(Reg::IPSR, 0);
    set_reg(Reg::PRIMASK, 0);
    set_reg(Reg::CONTROL, 0);
    set_reg(Reg::XPSR, 0x01000000);
    const std::uint32_t msp = read32(vector_table), entry = read32(vector_table + 4);
    set_reg(Reg::MSP, msp);
    set_reg(Reg::SP, msp);
    set_reg(Reg::PC, entry & ~1u);
    active_.clear();
    exc_return_ = false;
    halt_ = false;
    fault_.reset();
    debug_stop_.reset();
    bootloader_.reset();
    measure_.reset();
    cur_ = nullptr;
    poll_valid_ = false;
    expected_next_ = entry & ~1u;
    returning_ = false;
    fresh_ = true;
    carry_ = {};  // the prefetch buffer and the flash's reads start empty
    resume_.reset();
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
    start_debug_run();
    for (;;) {
        const Cycles now = clock_.now();
        if (env_) env_->sync(now);
        if (fault_) throw *fault_;
        if (halt_) {  // asked for by a model's callback during the sync
            halt_ = false;
            return StopReason::Halted;
        }
        if (step_over(false)) return StopReason::Debug;
        if (env_) {
            if (int e = env_->exception_to_take()) {
                enter_exception(e);
                if (fault_) throw *fault_;
                if (step_over(true)) return StopReason::Debug;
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
        apply_leaf_patches();
        if (restart_at_) {
            if (pc() != *restart_at_) set_reg(Reg::PC, *restart_at_);  // a PC write costs Unicorn a restart
            restart_at_.reset();
        }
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
        if (debug_stop_) {
            if (env_) env_->sync(clock_.now());
            return StopReason::Debug;
        }
        if (halt_) {
            halt_ = false;
            if (env_) env_->sync(clock_.now());
            return StopReason::Halted;
        }
    }
}

void Cpu::set_fault(const std::string& what, std::uint32_t address, std::uint32_t pc) {
    if (!fault_) fault_.emplace(what, address, pc);
    stop_engine();
}

}  // namespace sim
