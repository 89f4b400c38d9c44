#include "sim/core/thumb.hpp"

#include <bit>

namespace sim::thumb {

namespace {

Insn narrow(std::uint16_t hw) {
    Insn i;
    i.width = 2;
    const unsigned top5 = hw >> 11;
    auto mem = [&](Access a, unsigned rn, int imm, unsigned bytes, bool load, unsigned rt) {
        i.access = a;
        i.rn = static_cast<std::uint8_t>(rn);
        i.imm = imm;
        i.bytes = static_cast<std::uint8_t>(bytes);
        i.cls = load ? Class::Load : Class::Store;
        i.rt = load ? static_cast<std::uint8_t>(rt) : kNoReg;
        i.cycles = (load || a == Access::RegOffset) ? 2 : 1;
    };
    if (top5 <= 0x03) {  // shifts by immediate, ADD/SUB register or imm3
        i.dest = hw & 7;
    } else if (top5 <= 0x07) {  // MOV/CMP/ADD/SUB imm8
        if (top5 != 0x05) i.dest = (hw >> 8) & 7;
    } else if ((hw >> 10) == 0x10) {  // data processing on registers
        const unsigned op = (hw >> 6) & 0xF;
        if (op != 0x8 && op != 0xA && op != 0xB) i.dest = hw & 7;  // not TST, CMP, CMN
    } else if ((hw >> 10) == 0x11) {                               // ADD/CMP/MOV high registers, BX/BLX
        const unsigned op = (hw >> 8) & 3;
        const unsigned rd = ((hw >> 4) & 8) | (hw & 7);
        if (op == 3) {
            i.cls = Class::Branch;
            i.exit = Exit::Register;
        } else if (op != 1) {
            i.dest = static_cast<std::uint8_t>(rd);
            if (rd == 15) {
                i.cls = Class::Branch;
                i.exit = Exit::Register;
            }
        }
    } else if (top5 == 0x09) {  // LDR Rt, [PC, #imm8*4]
        mem(Access::Literal, 15, (hw & 0xFF) * 4, 4, true, (hw >> 8) & 7);
    } else if ((hw >> 12) == 0x5) {  // register offset forms
        static constexpr std::uint8_t kBytes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        const unsigned op = (hw >> 9) & 7;
        mem(Access::RegOffset, (hw >> 3) & 7, 0, kBytes[op], op >= 3, hw & 7);
        i.rm = (hw >> 6) & 7;
    } else if ((hw >> 12) == 0x6) {  // STR/LDR imm5*4
        mem(Access::ImmOffset, (hw >> 3) & 7, ((hw >> 6) & 31) * 4, 4, hw & 0x800, hw & 7);
    } else if ((hw >> 12) == 0x7) {  // STRB/LDRB imm5
        mem(Access::ImmOffset, (hw >> 3) & 7, (hw >> 6) & 31, 1, hw & 0x800, hw & 7);
    } else if ((hw >> 12) == 0x8) {  // STRH/LDRH imm5*2
        mem(Access::ImmOffset, (hw >> 3) & 7, ((hw >> 6) & 31) * 2, 2, hw & 0x800, hw & 7);
    } else if ((hw >> 12) == 0x9) {  // STR/LDR [SP, #imm8*4]
        mem(Access::ImmOffset, 13, (hw & 0xFF) * 4, 4, hw & 0x800, (hw >> 8) & 7);
    } else if ((hw >> 12) == 0xA) {  // ADR, ADD Rd, SP, #imm
        i.dest = (hw >> 8) & 7;
    } else if ((hw & 0xF600) == 0xB400) {  // PUSH {rlist, LR} / POP {rlist, PC}
        const bool pop = hw & 0x0800;
        const unsigned n = std::popcount(static_cast<unsigned>(hw & 0x1FF));
        i.access = Access::Multiple;
        i.rn = 13;
        i.imm = pop ? 0 : -4 * static_cast<int>(n);
        i.bytes = static_cast<std::uint8_t>(4 * n);
        i.cls = Class::Multiple;
        i.cycles = static_cast<std::uint8_t>(1 + n);
        if (pop && (hw & 0x100)) i.exit = Exit::LoadPc;
    } else if ((hw & 0xF500) == 0xB100) {  // CBZ/CBNZ
        i.cls = Class::Branch;
        i.exit = Exit::Immediate;
    } else if ((hw & 0xFF00) == 0xB000) {  // ADD/SUB SP, #imm7
        i.dest = 13;
    } else if ((hw & 0xFF00) == 0xB200 || (hw & 0xFF00) == 0xBA00) {  // extends, reverses
        i.dest = hw & 7;
    } else if ((hw >> 12) == 0xC) {  // STMIA/LDMIA Rn!, {rlist}
        const unsigned n = std::popcount(static_cast<unsigned>(hw & 0xFF));
        i.access = Access::Multiple;
        i.rn = (hw >> 8) & 7;
        i.bytes = static_cast<std::uint8_t>(4 * n);
        i.cls = Class::Multiple;
        i.cycles = static_cast<std::uint8_t>(1 + n);
    } else if ((hw >> 12) == 0xD) {  // Bcc (SVC and UDF stay Alu: they fault)
        if (((hw >> 8) & 0xF) < 0xE) {
            i.cls = Class::Branch;
            i.exit = Exit::Immediate;
        }
    } else if (top5 == 0x1C) {  // B
        i.cls = Class::Branch;
        i.exit = Exit::Immediate;
    }
    return i;
}

Insn wide(std::uint16_t hw1, std::uint16_t hw2) {
    Insn i;
    i.width = 4;
    const unsigned rn = hw1 & 0xF;
    if ((hw1 & 0xFE40) == 0xE800) {  // LDM/STM (IA or DB), 32-bit
        const unsigned n = std::popcount(static_cast<unsigned>(hw2));
        const bool db = ((hw1 >> 7) & 3) == 2;
        i.access = Access::Multiple;
        i.rn = static_cast<std::uint8_t>(rn);
        i.imm = db ? -4 * static_cast<int>(n) : 0;
        i.bytes = static_cast<std::uint8_t>(4 * n);
        i.cls = Class::Multiple;
        i.cycles = static_cast<std::uint8_t>(1 + n);
        if ((hw1 & 0x10) && (hw2 & 0x8000)) i.exit = Exit::LoadPc;
    } else if ((hw1 & 0xFE40) == 0xE840) {  // LDRD/STRD, LDREX/STREX, TBB/TBH
        const bool p = hw1 & 0x100, u = hw1 & 0x80, w = hw1 & 0x20;
        i.rn = static_cast<std::uint8_t>(rn);
        if (p || w) {
            const int imm = (hw2 & 0xFF) * 4;
            i.access = rn == 15 ? Access::Literal : Access::ImmOffset;
            i.imm = p ? (u ? imm : -imm) : 0;
            i.bytes = 8;
            i.cycles = 3;
            i.cls = Class::Double;
            i.base_update = w;
        } else if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {  // TBB/TBH [Rn, Rm]
            i.access = Access::RegOffset;
            i.rm = hw2 & 0xF;
            i.shift = (hw2 & 0x10) ? 1 : 0;
            i.bytes = (hw2 & 0x10) ? 2 : 1;
            i.cycles = 3;
            i.cls = Class::Table;
            i.exit = Exit::LoadPc;
        } else {  // LDREX/STREX family: L is bit 4
            const bool load = hw1 & 0x10;
            i.access = Access::ImmOffset;
            i.imm = ((hw1 & 0xFFF0) == 0xE840 || (hw1 & 0xFFF0) == 0xE850) ? (hw2 & 0xFF) * 4 : 0;
            i.bytes = 4;
            i.cls = load ? Class::Load : Class::Store;
            i.rt = load ? static_cast<std::uint8_t>(hw2 >> 12) : kNoReg;
            i.cycles = 2;
        }
    } else if ((hw1 & 0xFE00) == 0xF800) {  // single load/store (and PLD hints)
        const unsigned size = (hw1 >> 5) & 3;
        const bool load = hw1 & 0x10;
        const unsigned rt = hw2 >> 12;
        i.bytes = static_cast<std::uint8_t>(1u << (size == 3 ? 2 : size));
        i.rn = static_cast<std::uint8_t>(rn);
        i.cls = load ? Class::Load : Class::Store;
        i.rt = load ? static_cast<std::uint8_t>(rt) : kNoReg;
        if (load && rt == 15) {
            i.cls = Class::Branch;  // LDR PC: a load, then the refill
            i.exit = Exit::LoadPc;
        }
        i.cycles = load ? 2 : 1;
        if (rn == 15) {
            const int imm = hw2 & 0xFFF;
            i.access = Access::Literal;
            i.imm = (hw1 & 0x80) ? imm : -imm;
        } else if (hw1 & 0x80) {
            i.access = Access::ImmOffset;
            i.imm = hw2 & 0xFFF;
        } else if (hw2 & 0x800) {  // imm8 with P U W
            const bool p = hw2 & 0x400, u = hw2 & 0x200;
            const int imm = hw2 & 0xFF;
            i.access = Access::ImmOffset;
            i.imm = p ? (u ? imm : -imm) : 0;
            i.base_update = !p || (hw2 & 0x100);
        } else {  // register offset, LSL #imm2
            i.access = Access::RegOffset;
            i.rm = hw2 & 0xF;
            i.shift = (hw2 >> 4) & 3;
            if (!load) i.cycles = 2;
        }
    } else if ((hw1 & 0xFF80) == 0xFB80) {  // long multiply and divide
        const unsigned op1 = (hw1 >> 4) & 7;
        i.cycles = (op1 == 1 || op1 == 3) ? 7 : 4;  // SDIV, UDIV : SMULL/UMULL/SMLAL/UMLAL
        i.dest = (op1 == 1 || op1 == 3) ? static_cast<std::uint8_t>((hw2 >> 8) & 0xF) : kNoReg;
    } else if ((hw1 & 0xFF80) == 0xFB00) {  // MUL/MLA/MLS
        i.cycles = ((hw2 >> 12) & 0xF) == 0xF ? 1 : 2;
        i.dest = (hw2 >> 8) & 0xF;
    } else if ((hw1 >> 11) == 0x1E && (hw2 & 0x8000)) {          // branches and miscellaneous control
        if ((hw2 & 0x5000) != 0 || ((hw1 >> 6) & 0xE) != 0xE) {  // B.W, BL, or Bcc.W (not MSR/MRS/hints)
            i.cls = Class::Branch;
            i.exit = Exit::Immediate;
        }
    } else if ((hw1 >> 11) == 0x1E || (hw1 & 0xFE00) == 0xEA00 || (hw1 & 0xFF00) == 0xFA00) {
        // data processing: modified or plain immediate, shifted register, register-controlled shifts
        const unsigned rd = (hw2 >> 8) & 0xF;
        if (rd != 15) i.dest = static_cast<std::uint8_t>(rd);  // Rd = PC marks TST/TEQ/CMP/CMN
    }
    return i;
}

}  // namespace

Insn decode(std::uint16_t hw1, std::uint16_t hw2) {
    return is_wide(hw1) ? wide(hw1, hw2) : narrow(hw1);
}

bool branches_to_itself(const std::uint8_t* code, std::uint32_t size) {
    auto half = [code](unsigned k) { return static_cast<std::uint16_t>(code[2 * k] | code[2 * k + 1] << 8); };
    if (size == 2) return half(0) == 0xE7FE;                       // B with offset -4
    if (size == 4) return half(0) == 0xF7FF && half(1) == 0xBFFE;  // B.W with offset -4
    return false;
}

std::vector<Insn> decode_block(const std::uint8_t* code, std::uint32_t size) {
    std::vector<Insn> out;
    std::uint32_t off = 0;
    while (off < size) {
        const std::uint16_t hw1 = static_cast<std::uint16_t>(code[off] | (code[off + 1] << 8));
        std::uint16_t hw2 = 0;
        if (is_wide(hw1) && off + 4 <= size)
            hw2 = static_cast<std::uint16_t>(code[off + 2] | (code[off + 3] << 8));
        Insn i = (is_wide(hw1) && off + 4 > size) ? Insn{} : decode(hw1, hw2);
        i.offset = static_cast<std::uint16_t>(off);
        out.push_back(i);
        off += i.width;
    }
    return out;
}

std::optional<std::uint32_t> branch_target(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t address) {
    // Offsets are from the instruction's address + 4; `bits` is the offset's width, sign included.
    auto to = [address](std::uint32_t offset, unsigned bits) {
        const std::uint32_t sign = 1u << (bits - 1);
        return address + 4 + ((offset ^ sign) - sign);
    };
    if (!is_wide(hw1)) {
        if ((hw1 >> 12) == 0xD && ((hw1 >> 8) & 0xF) < 0xE) return to((hw1 & 0xFFu) << 1, 9);  // Bcc
        if ((hw1 >> 11) == 0x1C) return to((hw1 & 0x7FFu) << 1, 12);                           // B
        if ((hw1 & 0xF500) == 0xB100) return address + 4 + (((hw1 >> 3) & 0x40u) | ((hw1 >> 2) & 0x3Eu));
        return std::nullopt;
    }
    if ((hw1 >> 11) != 0x1E || !(hw2 & 0x8000)) return std::nullopt;
    const std::uint32_t s = (hw1 >> 10) & 1u, j1 = (hw2 >> 13) & 1u, j2 = (hw2 >> 11) & 1u;
    const std::uint32_t imm11 = hw2 & 0x7FFu;
    if ((hw2 & 0x5000) == 0) {  // Bcc.W (T3), unless the condition field marks MSR/MRS/hints
        if (((hw1 >> 6) & 0xE) == 0xE) return std::nullopt;
        return to(s << 20 | j2 << 19 | j1 << 18 | (hw1 & 0x3Fu) << 12 | imm11 << 1, 21);
    }
    if ((hw2 & 0x1000) == 0) return std::nullopt;  // BLX to ARM state: not on an M-profile core
    const std::uint32_t i1 = ~(j1 ^ s) & 1u, i2 = ~(j2 ^ s) & 1u;  // B.W (T4) and BL
    return to(s << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3FFu) << 12 | imm11 << 1, 25);
}

std::uint32_t effective_address(const Insn& insn, std::uint32_t insn_address, const std::uint32_t* regs) {
    switch (insn.access) {
        case Access::None:
            return 0;
        case Access::Literal:
            return ((insn_address + 4) & ~3u) + static_cast<std::uint32_t>(insn.imm);
        case Access::ImmOffset:
        case Access::Multiple:
            return regs[insn.rn] + static_cast<std::uint32_t>(insn.imm);
        case Access::RegOffset:
            return regs[insn.rn] + (regs[insn.rm] << insn.shift);
    }
    return 0;
}

}  // namespace sim::thumb
