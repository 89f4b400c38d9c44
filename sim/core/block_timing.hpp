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
// Flash interface (reference manual of the STM32F10x, "Embedded Flash memory: read interface"): the
// flash is read in 64-bit lines, one access taking 1 + LATENCY cycles (FLASH_ACR LATENCY: 0 up to
// 24 MHz, 1 up to 48 MHz, 2 up to 72 MHz); the prefetch buffer (PRFTBE) holds two lines, the one the
// core reads and the next, which it fetches as soon as the core starts on the current one; data reads
// (literal pools) go straight to the flash and wait for it. So, for code in flash:
//   - straight-line code: the next line is ready 1 + LATENCY cycles after the core started on the
//     current one; instructions that take fewer cycles than that per line (runs of 32-bit 1-cycle
//     instructions: two per line) stall until it arrives. Without prefetch, each new line is fetched
//     when the core reaches it, LATENCY cycles late. A 32-bit instruction that straddles two lines
//     waits for both;
//   - a taken branch to a line that is not in the buffer (neither the branch's own line nor the one
//     after it) waits LATENCY cycles more than the refill above;
//   - a PC-relative literal load reads the flash: 2 + LATENCY cycles, not pipelined;
//   - exception entry reads the vector from flash and fetches the handler's first line (LATENCY each),
//     exception return fetches the interrupted code's line (LATENCY).
// Code in SRAM and system memory runs with no wait states and no line effects.
//
// Not modelled: loads from flash through a register (constant tables read by address; their wait
// states are not charged), contention of data reads with the prefetch, the write buffer filling up,
// the M3's own 3-word fetch queue (taken as keeping up whenever the flash does).
#include <cstdint>
#include <vector>

#include "sim/core/thumb.hpp"

namespace sim::timing {

// The flash interface settings the timing depends on (FLASH_ACR).
struct FlashTiming {
    unsigned wait_states = 0;  // LATENCY
    bool prefetch = true;      // PRFTBE
    bool operator==(const FlashTiming&) const = default;
};

constexpr std::uint32_t kFlashLine = 8;  // bytes per flash read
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

// A block entered in sequence after `carry` (times relative to the block start; the carry's
// next_ready too): how far each instruction's issue moves against cost_block's fresh start. shift[k]
// for k < n, `rest` for every later instruction, `end` for the block's end.
struct EntryShift {
    static constexpr std::uint32_t kMax = 16;
    std::uint32_t n = 0;
    std::int32_t shift[kMax]{};
    std::int32_t rest = 0, end = 0;
    bool walked_whole = false;  // the carried walk went through the block: `whole` holds its carry
    std::int32_t at(std::size_t k) const { return k < n ? shift[k] : rest; }
};
EntryShift entry_shift(const std::vector<thumb::Insn>& insns, const std::vector<std::uint32_t>& before,
                       std::uint32_t cycles, std::uint32_t first_cross, std::uint32_t address, bool in_flash,
                       FlashTiming flash, const FetchCarry& carry, FetchCarry* whole);

// The carry after the first `count` instructions of the block, started at t0 from `entry` (fresh when
// null); `issue_of_next` gets the time the next instruction issues.
FetchCarry carry_through(const std::vector<thumb::Insn>& insns, std::size_t count, std::uint32_t address,
                         bool in_flash, FlashTiming flash, std::int64_t t0, const FetchCarry* entry,
                         std::int64_t* issue_of_next);

// Extra cycles when a block at `target` starts after a taken branch out of the block that ended with
// an instruction of kind `exit` at `branch_end` (one past its last byte). `target_in_flash`: the
// target runs from flash.
unsigned branch_cycles(thumb::Exit exit, std::uint32_t branch_end, std::uint32_t target, bool target_in_flash,
                       FlashTiming flash);

// Exception entry: the vector read from flash (when the table is there) and the first fetch of the
// handler (when it runs from flash) each wait LATENCY cycles.
unsigned exception_entry_cycles(bool vector_in_flash, bool handler_in_flash, FlashTiming flash);
// Exception return: the refetch of the interrupted code.
unsigned exception_return_cycles(bool return_in_flash, FlashTiming flash);

}  // namespace sim::timing
