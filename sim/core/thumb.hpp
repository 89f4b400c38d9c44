#pragma once
// Thumb-2 decoding the board needs for time: instruction widths, what each instruction is for the
// cycle model (sim/core/block_timing.hpp applies the rules), and for loads and stores the address they
// access (to tell which instruction of a translated block made a memory-mapped access).
//
// `cycles` is an instruction's cost on its own with zero-wait-state memory, from the Cortex-M3 TRM's
// instruction timing table (ARM DDI 0337, "Processor instructions", cycle counts for a zero-wait-state
// system): 1 for data processing and MUL; a single load 2; a store with an immediate offset 1 (its data
// phase overlaps the next instruction); a store with a register offset 2; LDM/STM/PUSH/POP 1 + N;
// LDRD/STRD 3; TBB/TBH 3 (load, add; the refill comes on top); MLA/MLS 2; long multiplies 4 (the TRM
// gives 3-5 for UMULL/SMULL and 4-7 for UMLAL/SMLAL, terminating early by the size of the operands, by
// a rule it does not spell out), SDIV/UDIV 7 (2-12 by operand values); IT 1 (the TRM lets it fold
// into the instruction before it). Fixed, because what the ranges can move is small: one control
// cycle of the image (about 409,000 cycles) runs 102 UMULL and 129 UMLAL (soft-float fmul and dmul),
// -102 to +488 cycles over the whole ranges (-0.03 % to +0.12 %), and 1,703 IT, 464 of them after a
// 16-bit instruction: folding would take at most 0.4 % off. Pipelining of neighbouring loads and
// stores, the address-dependency stall, the branch refill and the flash wait states are added per
// block by block_timing, since they depend on the neighbours and on the memory. Instructions skipped
// inside an IT block are counted like executed ones.
#include <cstdint>
#include <optional>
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

// What an instruction is to the timing rules.
enum class Class : std::uint8_t {
    Alu,       // data processing, multiply, divide, moves, IT, NOP, hints
    Load,      // single load (LDR, LDRB/H, LDRSB/SH, literal, LDREX)
    Store,     // single store (STR, STRB/H, STREX)
    Multiple,  // LDM/STM/PUSH/POP
    Double,    // LDRD/STRD
    Table,     // TBB/TBH
    Branch,    // anything else that may change PC (B, Bcc, CBZ/CBNZ, BL, BX, BLX)
};

// How an instruction that may end a block changes PC, which sets the pipeline refill after it when
// the branch is taken.
enum class Exit : std::uint8_t {
    None,       // does not write PC
    Immediate,  // B, Bcc, CBZ/CBNZ, BL: target from the instruction
    Register,   // BX, BLX, MOV PC / ADD PC: target from a register
    LoadPc,     // POP {..., PC}, LDM with PC, LDR PC, TBB/TBH: target from memory
};

constexpr std::uint8_t kNoReg = 0xFF;

struct Insn {
    std::uint16_t offset = 0;  // bytes from the block start
    std::uint8_t width = 2;    // 2 or 4
    std::uint8_t cycles = 1;   // cost on its own (see above)
    Class cls = Class::Alu;
    Exit exit = Exit::None;
    std::uint8_t dest = kNoReg;  // register a data-processing instruction writes (for the dependency stall)
    std::uint8_t rt = kNoReg;    // register a single load writes
    bool base_update = false;    // a load or store that writes its base register back
    Access access = Access::None;
    std::uint8_t rn = 0, rm = 0, shift = 0;
    std::uint8_t bytes = 0;  // bytes accessed (for Multiple: 4 x registers)
    std::int32_t imm = 0;
    bool operator==(const Insn&) const = default;
};

Insn decode(std::uint16_t hw1, std::uint16_t hw2);

// Decodes `size` bytes of code starting at `address` (code points at them). A half instruction at the
// end (a block cut inside an instruction) is counted as one instruction.
std::vector<Insn> decode_block(const std::uint8_t* code, std::uint32_t size);

// True when the `size` bytes at `code` are one unconditional branch to their own start (`b .`, narrow
// or wide): a loop that only an exception can leave.
bool branches_to_itself(const std::uint8_t* code, std::uint32_t size);

// Where a direct branch (B, Bcc, CBZ/CBNZ, B.W, Bcc.W, BL) at `address` goes; nullopt for any other
// instruction (hw2 is ignored for a 16-bit one).
std::optional<std::uint32_t> branch_target(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t address);

// Effective address of `insn` for register values `regs` (R0..R15, with R15 the instruction's own
// address), and the number of bytes it spans.
std::uint32_t effective_address(const Insn& insn, std::uint32_t insn_address, const std::uint32_t* regs);

}  // namespace sim::thumb
