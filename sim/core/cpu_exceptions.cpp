// Exception entry and return (Unicorn models no NVIC: the CPU stacks and unstacks the frame itself),
// and the CPU's own faults: CPU exceptions Unicorn raises and accesses outside the memory map.
#include "sim/core/cpu.hpp"
#include "sim/core/unicorn_glue.hpp"

namespace sim {

namespace {

constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9u, kExcReturnHandler = 0xFFFFFFF1u;
constexpr std::uint32_t kXpsrStackPadding = 1u << 9;  // the frame was aligned to 8 bytes

void hook_intr(uc_engine*, std::uint32_t intno, void* user) {
    static_cast<Cpu*>(user)->on_interrupt(intno);
}
bool hook_bad(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
    return static_cast<Cpu*>(user)->on_bad_access(static_cast<int>(type), address, size);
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

const char* bad_access_name(int type) {
    switch (type) {
        case UC_MEM_READ_UNMAPPED:
            return "read outside the memory map";
        case UC_MEM_WRITE_UNMAPPED:
            return "write outside the memory map";
        case UC_MEM_FETCH_UNMAPPED:
            return "instruction fetch outside the memory map";
        case UC_MEM_WRITE_PROT:
            return "write to read-only memory";
        case UC_MEM_READ_PROT:
            return "read of protected memory";
        case UC_MEM_FETCH_PROT:
            return "instruction fetch from non-executable memory";
        default:
            return "access outside the memory map";
    }
}

}  // namespace

void Cpu::add_fault_hooks() {
    uc_hook h;
    unicorn::check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hook_intr), this, 1, 0),
                   "intr hook");
    unicorn::check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                               reinterpret_cast<void*>(hook_bad), this, 1, 0),
                   "fault hook");
}

void Cpu::on_interrupt(std::uint32_t intno) {
    if (intno == unicorn::kExceptionExit) {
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
    if (type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT) access_time(a, &pc);
    set_fault(bad_access_name(type), a, pc);
    return false;
}

void Cpu::enter_exception(int exception) {
    const std::uint32_t sp0 = sp();
    std::uint32_t xpsr = reg(Reg::XPSR) & ~kXpsrStackPadding;
    std::uint32_t frame = sp0 - 32;
    if (env_->stack_align_8() && (sp0 & 4)) {
        frame -= 4;
        xpsr |= kXpsrStackPadding;
    }
    const std::uint32_t ret = pc();
    if (frame < kSramBase || frame + 32 > kSramBase + kSramSize) {
        set_fault("exception frame outside SRAM", frame, ret);
        return;
    }
    const std::uint32_t words[8] = {reg(Reg::R0),  reg(Reg::R1), reg(Reg::R2), reg(Reg::R3),
                                    reg(Reg::R12), reg(Reg::LR), ret & ~1u,    xpsr};
    write_memory(frame, words, sizeof words);
    const std::uint32_t vector = read32(env_->vtor() + 4u * static_cast<std::uint32_t>(exception));
    if (!(vector & 1u)) {
        set_fault("vector without the Thumb bit for exception " + std::to_string(exception), vector, ret);
        return;
    }
    set_reg(Reg::SP, frame);
    set_reg(Reg::LR, active_.empty() ? kExcReturnThread : kExcReturnHandler);
    set_reg(Reg::IPSR, static_cast<std::uint32_t>(exception));
    set_reg(Reg::PC, vector & ~1u);
    active_.push_back(exception);
    env_->exception_entered(exception);
    const std::uint32_t vector_address = env_->vtor() + 4u * static_cast<std::uint32_t>(exception);
    clock_.advance(timing::exception_entry_cycles(timing::through_flash(vector_address),
                                                  timing::through_flash(vector & ~1u), flash_timing_));
    expected_next_ = vector & ~1u;
    returning_ = false;
    fresh_ = true;
    ++stats_.exceptions;
}

void Cpu::exception_return() {
    const std::uint32_t exc_return = pc() | 1u;
    if (active_.empty()) {
        set_fault("exception return in thread mode", exc_return, exc_return);
        return;
    }
    if (exc_return != kExcReturnThread && exc_return != kExcReturnHandler) {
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
    set_reg(Reg::R0, w[0]);
    set_reg(Reg::R1, w[1]);
    set_reg(Reg::R2, w[2]);
    set_reg(Reg::R3, w[3]);
    set_reg(Reg::R12, w[4]);
    set_reg(Reg::LR, w[5]);
    set_reg(Reg::SP, frame + 32 + ((w[7] & kXpsrStackPadding) ? 4 : 0));
    set_reg(Reg::XPSR, w[7] & ~kXpsrStackPadding);
    set_reg(Reg::IPSR, w[7] & 0x1FF);
    set_reg(Reg::PC, w[6] & ~1u);
    const int exc = active_.back();
    active_.pop_back();
    env_->exception_returned(exc);
    clock_.advance(timing::exception_return_cycles(timing::through_flash(w[6] & ~1u), flash_timing_));
    expected_next_ = w[6] & ~1u;
    returning_ = false;
    fresh_ = true;
}

}  // namespace sim
