#pragma once
// Cycle cost of a translated block on the Cortex-M3 of an STM32F10x: the core's instruction timing
// and the flash interface's wait states and prefetch buffer.
//
// Core (Cortex-M3 TRM, ARM DDI 0337, "Instruction timings" and its load/store timing notes; read in
// the copies at os.mbed.com/media/uploads/4180_1/cortexm3_instructions.htm and
// ti.com/document-viewer/lit/html/SWCU192, section "Load/Store timings"):
//   - each instruction costs thumb::Insn::cycles on its own;
//   - a single load that follows a single load is pipelined with it: 1 cycle instead of 2, unless its
//     address uses the register the first one loaded or the first one wrote its base back;
//   - a store with a register offset that follows a single load is pipelined with it: 1 cycle;
//   - a load or store whose address register was written by the data-processing instruction just
//     before it waits one cycle (no forwarding path to the address generator);
//   - a taken branch costs its 1 cycle plus the refill P: 1 for branches with an immediate target
//     (B, Bcc, CBZ/CBNZ, BL: the core speculates the target early), 2 for register targets (BX, BLX,
//     MOV/ADD PC), 3 for targets loaded from memory (LDR PC, POP/LDM with PC, TBB/TBH: "three cycles
//     for the pipeline reload"). A not-taken conditional branch is 1 cycle;
//   - exception entry and return cost 12 cycles each with zero-wait-state memory.
//
// Flash interface (STM32F10x reference manual RM0008, "Embedded Flash memory", and flash programming
// manual PM0075, "Read operations"; their text, in substance): the flash is read in 64-bit lines, one
// read taking 1 + LATENCY cycles (FLASH_ACR LATENCY: 0 up to 24 MHz, 1 up to 48 MHz, 2 up to 72 MHz),
// one read at a time. The prefetch buffer is two direct-mapped blocks of 8 bytes: the line the core
// reads and the next one. Its controller starts a read whenever a block is free: as soon as the core
// moves on to a new line, and right after the read of a branch target's line, whose other block is
// free then (not once the core has refilled its pipeline). The prefetch serves the ICode bus only;
// literal pools are read over the DCode bus, and the flash's arbiter serves DCode first. A read under
// way is not cut short: a literal read, or a branch target's line that is not in the buffer, waits for
// it. (The arbiter's order never decides anything here: the core waits for each literal it reads, and
// a prefetch queues only behind such a read, so neither a literal nor a branch target asks for the
// flash while a prefetch waits.)
// On the core's side (Cortex-M3 TRM, ARM DDI 0337E, "Prefetch Unit"): "The PFU buffers up to three word
// fetches in its FIFO", and PC-plus-immediate branch targets "are generated no later than the decode
// phase of the branch opcode": the target's fetch goes out in the branch's own cycle.
// So, for code run through the flash interface (main flash, and the system memory and option bytes of
// its information block, which the same interface reads):
//   - straight-line code: the next line is ready 1 + LATENCY cycles after the core started on the
//     current one; instructions that take fewer cycles than that per line (runs of 32-bit 1-cycle
//     instructions: two per line) stall until it arrives. Without prefetch, each new line is fetched
//     when the core reaches it, LATENCY cycles late. A 32-bit instruction that straddles two lines
//     waits for both;
//   - a taken branch to a line in the buffer (the branch's own, or the next one once it has arrived)
//     costs only the refill; to the next line while it is still read, it waits for that read; to any
//     other line, LATENCY cycles more, after the read under way;
//   - a PC-relative literal load: 2 + LATENCY cycles, not pipelined, plus what it waits for the read
//     under way;
//   - exception entry reads the vector from flash and fetches the handler's first line (LATENCY each),
//     exception return fetches the interrupted code's line (LATENCY).
// Times of the fetch state are in cycles of instruction issue: a line is "ready" when an instruction
// in it can issue, one cycle (decode) after its read ends.
// Code in SRAM runs with no wait states and no line effects.
//
// Not modelled: loads from flash through a register (constant tables read by address; their wait
// states are not charged, nor do they hold up the prefetch), the write buffer filling up, the M3's own
// 3-word fetch queue (taken as keeping up whenever the flash does), and the operand-dependent times of
// long multiplies and divides and IT folding (see thumb.hpp).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/chip/memory_map.hpp"
#include "sim/core/thumb.hpp"

namespace sim::timing {

// The flash interface settings the timing depends on (FLASH_ACR).
struct FlashTiming {
    unsigned wait_states = 0;  // LATENCY
    bool prefetch = true;      // PRFTBE
    bool operator==(const FlashTiming&) const = default;
};

constexpr std::uint32_t kFlashLine = 8;  // bytes per flash read

// True for the memories the flash interface reads, with its wait states and prefetch: the main flash
// and the information block (system memory with the ROM bootloader, option bytes).
constexpr bool through_flash(std::uint32_t address) {
    using namespace rig::chip;
    return address - kFlashBase < kFlashSize ||
           address - kSystemMemoryBase < kSystemMemorySize + kOptionBytesSize;
}
constexpr unsigned kExceptionEntryCycles = 12, kExceptionReturnCycles = 12;

// What one instruction hands on to the next when execution runs on in sequence (so that a block's
// time does not depend on where the translator, or a single step, cut the code): the instruction
// before (pipelining, dependency) and the fetch state.
struct FetchCarry {
    bool has_prev = false;
    thumb::Insn prev{};
    bool lines = false;           // the fetch state below applies (flash with wait states)
    std::uint32_t line = 0;       // the line the core reads
    std::int64_t next_ready = 0;  // when the line after it is in the buffer (same time base as the walk)
    std::int64_t flash_free = 0;  // when the flash ends the last read it started or queued
    bool operator==(const FetchCarry&) const = default;
};

// A block's cost when it starts afresh: after a taken branch, an exception entry or return (the start
// line just read, the next one read from then on, no neighbour before the first instruction).
struct BlockCost {
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;
    std::vector<std::uint32_t> before;  // cycles from the block start to each instruction's issue
    std::uint32_t cycles = 0;           // the whole block
    thumb::Exit exit = thumb::Exit::None;
    std::uint32_t first_cross = kNone;  // first instruction that needs a new flash line
    FetchCarry exit_carry{};            // what it hands on (next_ready relative to its start)
};

// Cost of the decoded block at `address`; `in_flash` says whether it runs from flash (wait states,
// lines) or from SRAM/system memory (none).
BlockCost cost_block(const std::vector<thumb::Insn>& insns, std::uint32_t address, bool in_flash,
                     FlashTiming flash);

// A block entered with `carry` (in sequence after the code before it, or after a taken branch that
// left the fetch state other than fresh; times relative to the block start): how far each
// instruction's issue moves against cost_block's fresh start. shift[k] for k < n, `rest` for every
// later instruction, `end` for the block's end; past n the two differ by a constant, and the block
// hands on its fresh exit carry moved by `rest`, unless `walked_whole` (then `whole` holds it).
struct EntryShift {
    static constexpr std::uint32_t kMax = 16;
    std::uint32_t n = 0;
    std::int32_t shift[kMax]{};
    std::int32_t rest = 0, end = 0;
    bool walked_whole = false;
    std::int32_t at(std::size_t k) const { return k < n ? shift[k] : rest; }
};
EntryShift entry_shift(const std::vector<thumb::Insn>& insns, const std::vector<std::uint32_t>& before,
                       std::uint32_t cycles, std::uint32_t address, bool in_flash, FlashTiming flash,
                       const FetchCarry& carry, FetchCarry* whole);

// The carry after the first `count` instructions of the block, started at t0 from `entry` (fresh when
// null); `issue_of_next` gets the time the next instruction issues.
FetchCarry carry_through(const std::vector<thumb::Insn>& insns, std::size_t count, std::uint32_t address,
                         bool in_flash, FlashTiming flash, std::int64_t t0, const FetchCarry* entry,
                         std::int64_t* issue_of_next);

// A taken branch out of the block that ended with an instruction of kind `exit` at `branch_end` (one
// past its last byte), its cycles done at `done` with the fetch state `at` (same time base): when the
// block at `target` starts (`start`), and the fetch state it starts with. `fresh`: that state is the
// one cost_block assumes (the target's line just read, the next one read from then on).
// `target_through_flash`: the target runs through the flash interface.
struct BranchEntry {
    std::int64_t start = 0;
    FetchCarry carry{};
    bool fresh = true;
};
// Inline: it runs at every taken branch.
inline BranchEntry branch_entry(thumb::Exit exit, std::uint32_t branch_end, std::uint32_t target,
                                bool target_through_flash, FlashTiming flash, const FetchCarry& at,
                                std::int64_t done) {
    std::int64_t p = 1;
    if (exit == thumb::Exit::Register) p = 2;
    if (exit == thumb::Exit::LoadPc) p = 3;
    BranchEntry out;
    out.start = done + p;
    if (!target_through_flash || flash.wait_states == 0) return out;
    const std::uint32_t want = target & ~(kFlashLine - 1);
    const std::int64_t access = 1 + flash.wait_states;
    if (!flash.prefetch || !at.lines) {  // each line read when the core asks for it
        const std::uint32_t held = (branch_end - 1) & ~(kFlashLine - 1);
        if (want != held || !at.lines) out.start += flash.wait_states;
        return out;
    }
    FetchCarry& c = out.carry;
    c.lines = true;
    c.line = want;
    if (want == at.line) {  // in the buffer: the next line's read goes on as it was
        c.next_ready = std::max(at.next_ready, out.start);
        c.flash_free = std::max(at.flash_free, out.start - 1);
    } else if (want == at.line + kFlashLine) {  // the prefetched line: once it is there
        out.start = std::max(out.start, at.next_ready);
        const std::int64_t read = std::max(out.start - 1, at.flash_free);
        c.flash_free = read + access;
        c.next_ready = c.flash_free + 1;
    } else {
        // The target's fetch goes out `p - 1` cycles after the branch's own cycle, and its line is read
        // once the read under way has ended; the line after it is read straight after, and the core
        // issues one cycle (decode) after its line arrived.
        const std::int64_t read = std::max(done + p - 2, at.flash_free);
        out.start = read + access + 1;
        c.flash_free = read + 2 * access;
        c.next_ready = c.flash_free + 1;
    }
    out.fresh = c.next_ready == out.start + access && c.flash_free <= out.start + access - 1;
    return out;
}

// Exception entry: the vector read from flash (when the table is there) and the first fetch of the
// handler (when it runs from flash) each wait LATENCY cycles.
unsigned exception_entry_cycles(bool vector_in_flash, bool handler_in_flash, FlashTiming flash);
// Exception return: the refetch of the interrupted code.
unsigned exception_return_cycles(bool return_in_flash, FlashTiming flash);

}  // namespace sim::timing
