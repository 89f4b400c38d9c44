// Thumb-2 widths, costs and effective addresses on encodings checked against the assembler.
#include <gtest/gtest.h>

#include "sim/core/thumb.hpp"

namespace sim::thumb {
namespace {

struct DecodeCase {
    const char* text;
    std::uint16_t hw1, hw2;
    unsigned width, cycles;
    Access access;
    unsigned rn, bytes;
    int imm;
};

class ThumbDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ThumbDecode, WidthCostAndAccess) {
    const DecodeCase c = GetParam();
    const Insn i = decode(c.hw1, c.hw2);
    EXPECT_EQ(i.width, c.width) << c.text;
    EXPECT_EQ(i.cycles, c.cycles) << c.text;
    EXPECT_EQ(i.access, c.access) << c.text;
    if (c.access != Access::None) {
        EXPECT_EQ(i.rn, c.rn) << c.text;
        EXPECT_EQ(i.bytes, c.bytes) << c.text;
        EXPECT_EQ(i.imm, c.imm) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, ThumbDecode,
    ::testing::Values(DecodeCase{"movs r1,#10", 0x210A, 0, 2, 1, Access::None, 0, 0, 0},
                      DecodeCase{"bne.n", 0xD1FD, 0, 2, 1, Access::None, 0, 0, 0},
                      DecodeCase{"ldr r2,[r0,#0]", 0x6802, 0, 2, 2, Access::ImmOffset, 0, 4, 0},
                      DecodeCase{"str r2,[r0,#4]", 0x6042, 0, 2, 1, Access::ImmOffset, 0, 4, 4},
                      DecodeCase{"strb r1,[r2,#3]", 0x70D1, 0, 2, 1, Access::ImmOffset, 2, 1, 3},
                      DecodeCase{"ldrh r1,[r2,#6]", 0x88D1, 0, 2, 2, Access::ImmOffset, 2, 2, 6},
                      DecodeCase{"ldr r0,[pc,#20]", 0x4805, 0, 2, 2, Access::Literal, 15, 4, 20},
                      DecodeCase{"str r1,[sp,#8]", 0x9102, 0, 2, 1, Access::ImmOffset, 13, 4, 8},
                      DecodeCase{"ldr r1,[r2,r3]", 0x58D1, 0, 2, 2, Access::RegOffset, 2, 4, 0},
                      DecodeCase{"push {r4,r5,lr}", 0xB530, 0, 2, 4, Access::Multiple, 13, 12, -12},
                      DecodeCase{"pop {r4,pc}", 0xBD10, 0, 2, 3, Access::Multiple, 13, 8, 0},
                      DecodeCase{"ldmia r1!,{r0,r2}", 0xC905, 0, 2, 3, Access::Multiple, 1, 8, 0},
                      DecodeCase{"ldr.w r3,[r0,#8]", 0xF8D0, 0x3008, 4, 2, Access::ImmOffset, 0, 4, 8},
                      DecodeCase{"strb.w r3,[r1,#-1]", 0xF801, 0x3C01, 4, 1, Access::ImmOffset, 1, 1, -1},
                      DecodeCase{"ldr.w r3,[r1],#4", 0xF851, 0x3B04, 4, 2, Access::ImmOffset, 1, 4, 0},
                      DecodeCase{"ldrd r2,r3,[r0,#8]", 0xE9D0, 0x2302, 4, 3, Access::ImmOffset, 0, 8, 8},
                      DecodeCase{"stmdb sp!,{r4-r7,lr}", 0xE92D, 0x40F0, 4, 6, Access::Multiple, 13, 20, -20},
                      DecodeCase{"bl", 0xF000, 0xF800, 4, 1, Access::None, 0, 0, 0},
                      DecodeCase{"udiv r0,r1,r2", 0xFBB1, 0xF0F2, 4, 7, Access::None, 0, 0, 0},
                      DecodeCase{"umull r0,r1,r2,r3", 0xFBA2, 0x0103, 4, 4, Access::None, 0, 0, 0},
                      DecodeCase{"mla r0,r1,r2,r3", 0xFB01, 0x3002, 4, 2, Access::None, 0, 0, 0},
                      DecodeCase{"mul r0,r1,r2", 0xFB01, 0xF002, 4, 1, Access::None, 0, 0, 0}));

// The kind of PC change sets the refill of a taken branch; the register a data-processing instruction
// writes and the one a load writes set the dependency stall and the load pipelining.
TEST(ThumbDecodeTiming, BranchKindsAndWrittenRegisters) {
    struct Case {
        const char* text;
        std::uint16_t hw1, hw2;
        Class cls;
        Exit exit;
        std::uint8_t dest, rt;
    };
    const Case cases[] = {
        {"adds r4,r0,#0", 0x1C04, 0, Class::Alu, Exit::None, 4, kNoReg},
        {"cmp r1,#2", 0x2902, 0, Class::Alu, Exit::None, kNoReg, kNoReg},
        {"add.w r2,r2,#1", 0xF102, 0x0201, Class::Alu, Exit::None, 2, kNoReg},
        {"ldr r5,[r4,#0]", 0x6825, 0, Class::Load, Exit::None, kNoReg, 5},
        {"str r2,[r0,#8]", 0x6082, 0, Class::Store, Exit::None, kNoReg, kNoReg},
        {"bne.n", 0xD1FD, 0, Class::Branch, Exit::Immediate, kNoReg, kNoReg},
        {"cbnz r3", 0xB913, 0, Class::Branch, Exit::Immediate, kNoReg, kNoReg},
        {"b.n", 0xE7FE, 0, Class::Branch, Exit::Immediate, kNoReg, kNoReg},
        {"bl", 0xF000, 0xF800, Class::Branch, Exit::Immediate, kNoReg, kNoReg},
        {"bne.w", 0xF47F, 0xAFFE, Class::Branch, Exit::Immediate, kNoReg, kNoReg},
        {"bx lr", 0x4770, 0, Class::Branch, Exit::Register, kNoReg, kNoReg},
        {"mov pc,lr", 0x46F7, 0, Class::Branch, Exit::Register, 15, kNoReg},
        {"pop {r4,pc}", 0xBD10, 0, Class::Multiple, Exit::LoadPc, kNoReg, kNoReg},
        {"ldmia.w sp!,{r4-r8,pc}", 0xE8BD, 0x81F0, Class::Multiple, Exit::LoadPc, kNoReg, kNoReg},
        {"ldr.w pc,[sp],#4", 0xF85D, 0xFB04, Class::Branch, Exit::LoadPc, kNoReg, 15},
        {"tbb [pc,r0]", 0xE8DF, 0xF000, Class::Table, Exit::LoadPc, kNoReg, kNoReg},
        {"msr primask,r0", 0xF380, 0x8810, Class::Alu, Exit::None, kNoReg, kNoReg},
    };
    for (const auto& c : cases) {
        const Insn i = decode(c.hw1, c.hw2);
        EXPECT_EQ(i.cls, c.cls) << c.text;
        EXPECT_EQ(i.exit, c.exit) << c.text;
        EXPECT_EQ(i.dest, c.dest) << c.text;
        EXPECT_EQ(i.rt, c.rt) << c.text;
    }
}

TEST(ThumbBlock, MixedWidthsAreSplitAtTheirBoundaries) {
    // movs r1,#10 ; ldr.w r3,[r0,#8] ; b.n .
    const std::uint8_t code[] = {0x0A, 0x21, 0xD0, 0xF8, 0x08, 0x30, 0xFE, 0xE7};
    const auto v = decode_block(code, sizeof code);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].offset, 0u);
    EXPECT_EQ(v[1].offset, 2u);
    EXPECT_EQ(v[1].width, 4u);
    EXPECT_EQ(v[2].offset, 6u);
}

TEST(ThumbBlock, EffectiveAddresses) {
    std::uint32_t regs[16] = {0x40013800, 0x20000010, 0, 3};
    EXPECT_EQ(effective_address(decode(0xF8D0, 0x3008), 0x08000100, regs), 0x40013808u);
    EXPECT_EQ(effective_address(decode(0x58C1, 0), 0x08000100, regs), 0x40013803u);  // ldr r1,[r0,r3]
    // Literal: Align(PC + 4, 4) + imm, from an address that is not word aligned.
    EXPECT_EQ(effective_address(decode(0x4805, 0), 0x08000102, regs), 0x08000104u + 20);
}

// Direct branches of the firmware image, with their targets as its disassembly gives them; anything else
// has none.
TEST(ThumbBranch, TargetsOfEachKind) {
    struct Case {
        std::uint16_t hw1, hw2;
        std::uint32_t at;
        std::optional<std::uint32_t> to;
    };
    const Case cases[] = {
        {0xE7FE, 0, 0x08000202, 0x08000202},         // b.n .
        {0xE00E, 0, 0x08000832, 0x08000852},         // b.n forward
        {0xD1F1, 0, 0x08000856, 0x0800083C},         // bne.n backward
        {0xB954, 0, 0x08000372, 0x0800038A},         // cbnz r4
        {0xB100, 0, 0x08000374, 0x08000378},         // cbz r0, offset 0
        {0xF7FF, 0xBFB0, 0x080003C4, 0x08000328},    // b.w backward
        {0xF000, 0xF814, 0x080001E8, 0x08000214},    // bl forward
        {0xF7FF, 0xFFA5, 0x08000A96, 0x080009E4},    // bl backward
        {0xF200, 0x8092, 0x0800056E, 0x08000696},    // bhi.w forward
        {0xF73F, 0xAEF9, 0x080016AC, 0x080014A2},    // bgt.w backward
        {0x4770, 0, 0x08000100, std::nullopt},       // bx lr
        {0xDF00, 0, 0x08000100, std::nullopt},       // svc 0
        {0xF3AF, 0x8000, 0x08000100, std::nullopt},  // nop.w (a hint in the branch space)
        {0xF8D0, 0x3008, 0x08000100, std::nullopt},  // ldr.w
    };
    for (const auto& c : cases)
        EXPECT_EQ(branch_target(c.hw1, c.hw2, c.at), c.to) << std::hex << c.hw1 << " " << c.hw2;
}

}  // namespace
}  // namespace sim::thumb
