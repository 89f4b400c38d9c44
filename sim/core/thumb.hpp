#pragma once
// Thumb-2 decoding the board needs for time: instruction widths, the cycle cost of each instruction,
// and for loads and stores the address they access (to tell which instruction of a translated block
// made a memory-mapped access).
//
// Cycle model (Cortex-M3, zero-wait-state memory; the flash wait states at 72 MHz are hidden by the
// prefetch buffer for straight-line code):
//   1 cycle per instruction,
//   +1 for a single load or store (LDR/STR and their byte, half-word, signed and literal forms,
//      TBB/TBH, LDREX/STREX): 2 cycles,
//   +N for LDM/STM/PUSH/POP of N registers: 1 + N cycles,
//   +2 for LDRD/STRD: 3 cycles,
//   MLA/MLS 2, long multiplies 4, SDIV/UDIV 7 (the middle of their 2..12),
//   +2 for every taken branch (pipeline refill), charged by the CPU when a block does not start where
//      the previous one ended,
//   12 cycles for exception entry and 12 for exception return.
// Instructions skipped inside an IT block are counted like executed ones.
#include <cstdint>
#include <vector>

namespace sim::thumb {

// True when the half-word starts a 32-bit instruction (top five bits 0b11101, 0b11110 or 0b11111).
constexpr bool is_wide(std::uint16_t hw) {
    return (hw >> 11) >= 0x1D;
}

enum class Access : std::uint8_t {
    None,
    ImmOffset,  // [Rn + imm] (imm may be negative); post-indexed forms use imm = 0
    RegOffset,  // [Rn + (Rm << shift)]
    Literal,    // [Align(PC + 4, 4) + imm]
    Multiple,   // LDM/STM/PUSH/POP: words from Rn (+ imm, negative for the decrement-before forms)
};

struct Insn {
    std::uint16_t offset = 0;  // bytes from the block start
    std::uint8_t width = 2;    // 2 or 4
    std::uint8_t cycles = 1;   // cost by the model above (without the taken-branch refill)
    Access access = Access::None;
    std::uint8_t rn = 0, rm = 0, shift = 0;
    std::uint8_t bytes = 0;  // bytes accessed (for Multiple: 4 x registers)
    std::int32_t imm = 0;
};

Insn decode(std::uint16_t hw1, std::uint16_t hw2);

// Decodes `size` bytes of code starting at `address` (code points at them). A half instruction at the
// end (a block cut inside an instruction) is counted as one instruction.
std::vector<Insn> decode_block(const std::uint8_t* code, std::uint32_t size);

// Effective address of `insn` for register values `regs` (R0..R15, with R15 the instruction's own
// address), and the number of bytes it spans.
std::uint32_t effective_address(const Insn& insn, std::uint32_t insn_address, const std::uint32_t* regs);

}  // namespace sim::thumb
