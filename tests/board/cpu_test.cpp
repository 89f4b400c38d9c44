// The CPU core on small hand-written programs: cycle counting, the time of a bus access inside a
// block, the bit-band alias, the busy-poll skip, exception entry and return, faults, the bootloader
// entry and the ELF loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/cpu.hpp"
#include "common/elf/elf_image.hpp"

namespace sim {
namespace {

// A register block at USART1's address: records when each access happened; offset 0 is a status
// register that turns 1 at `ready_at` and may be polled; offset 0x3FC is not modelled.
class TestBlock : public Peripheral {
  public:
    explicit TestBlock(const Clock& c) : clock_(c) {}
    std::string_view name() const override { return "TEST"; }
    std::uint32_t base() const override { return 0x40013800; }
    std::uint32_t read(std::uint32_t off, unsigned) override {
        if (off == 0x3FC) throw UnmodelledRegister("TEST: offset 0x3FC");
        reads.push_back({off, clock_.now()});
        if (off == 0) return clock_.now() >= ready_at ? 1u : 0u;
        return regs[off / 4];
    }
    void write(std::uint32_t off, unsigned, std::uint32_t v) override {
        writes.push_back({off, clock_.now()});
        regs[off / 4] = v;
    }
    Cycles next_event() const override { return clock_.now() < ready_at ? ready_at : kNever; }
    bool skippable_poll(std::uint32_t off) const override { return off == 0; }

    struct Access {
        std::uint32_t off;
        Cycles at;
    };
    std::vector<Access> reads, writes;
    std::array<std::uint32_t, 256> regs{};
    Cycles ready_at = kNever;

  private:
    const Clock& clock_;
};

// The NVIC's part, reduced to one level-triggered line for exception 53.
class TestEnv : public CpuEnvironment {
  public:
    explicit TestEnv(TestBlock& b) : block_(b) {}
    Cycles next_event() override { return std::min(block_.next_event(), raise_at); }
    void sync(Cycles now) override {
        if (now >= raise_at) {
            pending = true;
            raise_at = kNever;
        }
    }
    AccessEffect after_access(Peripheral&) override { return {}; }
    int exception_to_take() override { return pending && !active ? 53 : 0; }
    void exception_entered(int e) override {
        entered.push_back(e);
        pending = false;
        active = true;
    }
    void exception_returned(int e) override {
        returned.push_back(e);
        active = false;
    }
    std::uint32_t vtor() override { return 0x08000000; }
    bool stack_align_8() override { return align8; }

    Cycles raise_at = kNever;
    bool pending = false, active = false, align8 = false;
    std::vector<int> entered, returned;

  private:
    TestBlock& block_;
};

class CpuTest : public ::testing::Test {
  protected:
    CpuTest() : image(ElfImage::load(CORE_TEST_ELF)), cpu(clock), block(clock), env(block) {
        cpu.attach(block);
        cpu.set_environment(&env);
        cpu.load(image);
        cpu.reset();
        cpu.set_default_handler(image.address_of("default_handler"));
    }
    std::uint32_t sym(const char* name) const { return image.address_of(name); }
    void start_at(const char* name) { cpu.set_reg(sim::Reg::PC, sym(name)); }
    // Runs until a block starts at `label`; returns the cycle at which it started.
    Cycles run_to(const char* label, Cycles limit = 100'000'000) {
        Cycles at = kNever;
        cpu.add_watch(sym(label), [&](std::uint32_t, Cycles t) {
            if (at == kNever) at = t;
            cpu.halt();
        });
        const StopReason r = cpu.run_until(limit);
        cpu.clear_watches();
        EXPECT_EQ(r, StopReason::Halted) << label << " not reached";
        return at;
    }

    ElfImage image;
    Clock clock;
    Cpu cpu;
    TestBlock block;
    TestEnv env;
};

// Loops of known cost (tests/board/programs/core_test.S counts each one by hand from the TRM's timings
// and the flash interface's reads) from flash at 0 and 2 wait states, from a copy in SRAM, where the
// flash settings do not apply, and from a copy in system memory, which the flash interface reads like
// the main flash.
struct CalibrationCase {
    const char* loop;
    Cycles flash_0ws, flash_2ws, sram;
};

class CpuCalibration : public CpuTest, public ::testing::WithParamInterface<CalibrationCase> {
  protected:
    // Cycles from the loop's entry to its exit for `n` iterations, with the loop at `entry`.
    Cycles run_loop(std::uint32_t entry, std::uint32_t done, std::uint32_t n) {
        cpu.reset();
        clock.set_now(0);
        cpu.set_reg(sim::Reg::PC, entry);
        cpu.set_reg(sim::Reg::R0, 0x20000300);  // SRAM words for the loads and stores
        cpu.set_reg(sim::Reg::R1, n);
        Cycles at = kNever;
        cpu.add_watch(done, [&](std::uint32_t, Cycles t) {
            if (at == kNever) at = t;
            cpu.halt();
        });
        EXPECT_EQ(cpu.run_until(10'000'000), StopReason::Halted);
        cpu.clear_watches();
        return at;
    }
    Cycles per_iteration(std::uint32_t entry, std::uint32_t done) {
        return (run_loop(entry, done, 1001) - run_loop(entry, done, 1)) / 1000;
    }
};

TEST_P(CpuCalibration, LoopCostsFollowTheRules) {
    const CalibrationCase c = GetParam();
    const std::uint32_t entry = sym(c.loop), done = sym((std::string(c.loop) + "_done").c_str());

    cpu.set_flash_timing({0, true});
    EXPECT_EQ(per_iteration(entry, done), c.flash_0ws) << c.loop << " from flash, 0 wait states";
    cpu.set_flash_timing({2, true});
    EXPECT_EQ(per_iteration(entry, done), c.flash_2ws) << c.loop << " from flash, 2 wait states";

    // The same bytes (through the literal word after the loop) at the same line offset in SRAM and in
    // system memory.
    const std::uint32_t from = entry & ~1u, to = sym("cal_end") & ~1u;
    std::vector<std::uint8_t> code(to - from);
    cpu.read_memory(from, code.data(), static_cast<std::uint32_t>(code.size()));
    const std::uint32_t in_sram = 0x20001000 + (from & 7);
    cpu.write_memory(in_sram, code.data(), static_cast<std::uint32_t>(code.size()));
    cpu.code_changed(in_sram, static_cast<std::uint32_t>(code.size()));
    EXPECT_EQ(per_iteration(in_sram | 1u, in_sram + (done & ~1u) - from), c.sram)
        << c.loop << " from SRAM, 2 wait states";
    const std::uint32_t in_rom = kSystemMemoryBase + 0x400 + (from & 7);
    cpu.write_system_memory(in_rom, code.data(), static_cast<std::uint32_t>(code.size()));
    cpu.code_changed(in_rom, static_cast<std::uint32_t>(code.size()));
    EXPECT_EQ(per_iteration(in_rom | 1u, in_rom + (done & ~1u) - from), c.flash_2ws)
        << c.loop << " from system memory, 2 wait states";
}

INSTANTIATE_TEST_SUITE_P(
    Loops, CpuCalibration,
    ::testing::Values(CalibrationCase{"cal_narrow", 3, 3, 3}, CalibrationCase{"cal_wide", 9, 15, 9},
                      CalibrationCase{"cal_memory", 11, 13, 11}, CalibrationCase{"cal_literal", 5, 7, 5},
                      CalibrationCase{"cal_literal_wait", 8, 14, 8}, CalibrationCase{"cal_ahead", 5, 9, 5}),
    [](const auto& info) { return std::string(info.param.loop); });

TEST_F(CpuTest, LoopCostsWhatTheCycleModelSays) {
    // subs (1) + bne (1) + refill of the taken branch with an immediate target (1) per iteration; the
    // last one falls through.
    auto loop_cycles = [&](std::uint32_t n) {
        cpu.reset();
        clock.set_now(0);
        start_at("count_loop");
        cpu.set_reg(sim::Reg::R1, n);
        const Cycles start = clock.now();
        return run_to("count_done") - start;
    };
    const Cycles c10 = loop_cycles(10), c1000 = loop_cycles(1000), c100000 = loop_cycles(100000);
    EXPECT_EQ(c1000 - c10, 990u * 3);
    EXPECT_EQ(c100000 - c1000, 99000u * 3);
    EXPECT_EQ(c10, 10u * 3 - 1 + 1);  // the jump to count_loop from reset's PC is a taken branch too
}

TEST_F(CpuTest, BusAccessIsTimedAtItsInstruction) {
    start_at("mmio_seq");
    cpu.set_reg(sim::Reg::R0, 0x40013800);
    run_to("mmio_done");
    ASSERT_GE(block.writes.size(), 3u);
    ASSERT_GE(block.reads.size(), 1u);
    // str [r0,#8] ... nop ... ldr [r0,#12]: str with an offset (1) + nop (1) apart.
    EXPECT_EQ(block.writes[0].off, 8u);
    EXPECT_EQ(block.reads[0].off, 12u);
    EXPECT_EQ(block.reads[0].at - block.writes[0].at, 2u);
    EXPECT_EQ(cpu.stats().unmatched_accesses, 0u);
    // The first access comes after movs (1), sub sp (1) and the SRAM store (1).
    const Cycles block_start = block.writes[0].at - 3;
    // The bit-band store (a read-modify-write of offset 0x10) after ldr (2), the literal ldr pipelined
    // behind it (1), movs (1).
    bool found = false;
    for (const auto& w : block.writes)
        if (w.off == 0x10) {
            EXPECT_EQ(w.at - block.reads[0].at, 4u);
            found = true;
            break;
        }
    EXPECT_TRUE(found);
    EXPECT_GT(block.writes[0].at, block_start - 1);
}

TEST_F(CpuTest, BitBandAliasSetsClearsAndReadsOneBit) {
    block.regs[0x10 / 4] = 0xF0F0F000u | (1u << 4);
    start_at("mmio_seq");
    cpu.set_reg(sim::Reg::R0, 0x40013800);
    run_to("mmio_done");
    // bit 3 set, bit 5 cleared, every other bit kept; bit 4 read back as 1 (not as the register word).
    EXPECT_EQ(block.regs[0x10 / 4], (0xF0F0F000u | (1u << 4) | (1u << 3)) & ~(1u << 5));
    EXPECT_EQ(cpu.reg(sim::Reg::R5), 1u);
}

TEST_F(CpuTest, SramBitBandAliasReachesOneBitOfAWord) {
    cpu.write32(0x20000300, 0x40);
    start_at("sram_bitband");
    run_to("sram_bitband_done");
    EXPECT_EQ(cpu.read32(0x20000300), 0x60u);
    EXPECT_EQ(cpu.reg(sim::Reg::R2), 1u);  // bit 6
    EXPECT_EQ(cpu.reg(sim::Reg::R3), 0u);  // bit 7
}

TEST_F(CpuTest, BusyPollJumpsToTheNextEvent) {
    block.ready_at = 50'000'000;
    start_at("poll_loop");
    cpu.set_reg(sim::Reg::R0, 0x40013800);
    run_to("poll_done", 200'000'000);
    ASSERT_EQ(block.writes.size(), 1u);
    // The write follows the first read that saw the flag, within one loop iteration.
    EXPECT_GE(block.writes[0].at, block.ready_at);
    EXPECT_LT(block.writes[0].at, block.ready_at + 20);
    EXPECT_GT(cpu.stats().polls_skipped, 0u);
    EXPECT_LT(block.reads.size(), 10u);  // the 50 M cycles were not polled through
}

TEST_F(CpuTest, PollSkipStopsAtTheRunDeadline) {
    block.ready_at = 50'000'000;
    start_at("poll_loop");
    cpu.set_reg(sim::Reg::R0, 0x40013800);
    EXPECT_EQ(cpu.run_until(1'000'000), StopReason::Deadline);
    EXPECT_GE(clock.now(), 1'000'000u);
    EXPECT_LT(clock.now(), 1'000'100u);
    EXPECT_TRUE(block.writes.empty());
}

struct FrameCase {
    std::uint32_t sp;
    bool align8;
    std::uint32_t frame_bytes;  // what entry takes off SP
    bool padded;
};

class CpuInterruptTest : public CpuTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(CpuInterruptTest, HandlerRunsOnceAndThreadResumesIntact) {
    const FrameCase c = GetParam();
    env.align8 = c.align8;
    start_at("irq_thread");
    cpu.set_reg(sim::Reg::SP, c.sp);
    env.raise_at = 10'000;
    EXPECT_EQ(cpu.run_until(200'000), StopReason::Deadline);

    EXPECT_EQ(env.entered, std::vector<int>{53});
    EXPECT_EQ(env.returned, std::vector<int>{53});
    EXPECT_EQ(cpu.read32(0x20000104), 0u) << "thread registers or flags were not restored";
    EXPECT_GT(cpu.read32(0x20000100), 1000u) << "thread did not resume";
    EXPECT_EQ(cpu.read32(0x20000200), 53u);          // IPSR in the handler
    EXPECT_EQ(cpu.read32(0x2000020C), 1u);           // entries
    EXPECT_EQ(cpu.read32(0x20000204), 0xFFFFFFF9u);  // LR = EXC_RETURN to thread mode, main stack
    EXPECT_EQ(cpu.read32(0x20000208), c.sp - c.frame_bytes);
    EXPECT_EQ((cpu.read32(0x20000210) >> 9) & 1u, c.padded ? 1u : 0u);  // stacked xPSR bit 9
    EXPECT_EQ(cpu.read32(0x20000210) & 0x1FFu, 0u);                     // stacked IPSR: thread
    EXPECT_EQ(cpu.sp(), c.sp);
    EXPECT_EQ(cpu.ipsr(), 0u);
}

// Halted inside an IT block, the core resumes in it; an interrupt taken right there stacks the IT state
// with xPSR, runs its handler outside any IT block and returns into the block where it left it.
TEST_F(CpuTest, AHaltInsideAnItBlockResumesItAcrossAnInterrupt) {
    for (const bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "an interrupt taken at the resume" : "plain resume");
        cpu.reset();
        cpu.clear_debug_points();
        env.entered.clear();
        cpu.write32(0x2000020C, 0);
        start_at("it_block");
        cpu.add_breakpoint(sym("it_mid"));
        ASSERT_EQ(cpu.run_until(clock.now() + 100'000), StopReason::Debug);
        ASSERT_EQ(cpu.pc(), sym("it_mid") & ~1u);
        // ITSTATE 0x0C (ITTE EQ advanced once): IT[7:2] = 3 in EPSR bits 15:10, IT[1:0] = 0.
        EXPECT_EQ(cpu.debug_reg(sim::Reg::XPSR) & 0x0600FC00u, 0x00000C00u);
        cpu.remove_breakpoint(sym("it_mid"));
        if (interrupt) env.raise_at = clock.now();
        run_to("it_block_done");
        EXPECT_EQ(cpu.reg(sim::Reg::R1), 1u);
        EXPECT_EQ(cpu.reg(sim::Reg::R2), 2u);
        EXPECT_EQ(cpu.reg(sim::Reg::R3), 0x33u);
        EXPECT_EQ(env.entered.size(), interrupt ? 1u : 0u);
        if (interrupt) {
            EXPECT_EQ(cpu.read32(0x20000200), 53u) << "the handler ran as written";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CpuInterruptTest,
    ::testing::Values(FrameCase{0x2000F000, false, 32, false}, FrameCase{0x2000F000, true, 32, false},
                      FrameCase{0x2000EFFC, true, 36, true}, FrameCase{0x2000EFFC, false, 32, false}),
    [](const auto& i) {
        return std::string(i.param.sp & 4 ? "Sp4" : "Sp8") + (i.param.align8 ? "Align8" : "Align4");
    });

// The idle loop (`b .`, the reset entry of the test program) with an interrupt raised at `first` and,
// from each handler entry, again `period` cycles later, run to `deadline`: with the idle skip the handler
// is entered on the very cycles the loop run turn by turn enters it, and the run ends on the same turn,
// for events and deadlines at every phase of a turn.
struct IdleCase {
    const char* name;
    Cycles first, period, deadline;
};

class CpuIdleTest : public ::testing::TestWithParam<IdleCase> {};

TEST_P(CpuIdleTest, SkipEntersInterruptsOnTheCyclesTheLoopWould) {
    const IdleCase c = GetParam();
    const ElfImage image = ElfImage::load(CORE_TEST_ELF);
    struct Outcome {
        std::vector<Cycles> entries;
        Cycles end;
        std::uint32_t pc, sp;
        CpuStats stats;
    };
    auto run = [&](bool skip) {
        Clock clock;
        Cpu cpu(clock);
        TestBlock block(clock);
        TestEnv env(block);
        cpu.attach(block);
        cpu.set_environment(&env);
        cpu.load(image);
        cpu.reset();
        cpu.set_default_handler(image.address_of("default_handler"));
        cpu.set_idle_skip(skip);
        Outcome o;
        env.raise_at = c.first;
        cpu.add_watch(image.address_of("irq_handler"), [&](std::uint32_t, Cycles t) {
            o.entries.push_back(t);
            env.raise_at = t + c.period;
        });
        EXPECT_EQ(cpu.run_until(c.deadline), StopReason::Deadline);
        o.end = clock.now();
        o.pc = cpu.pc();
        o.sp = cpu.sp();
        o.stats = cpu.stats();
        return o;
    };
    const Outcome turned = run(false), skipped = run(true);
    EXPECT_EQ(skipped.entries, turned.entries);
    EXPECT_EQ(skipped.end, turned.end);
    EXPECT_EQ(skipped.pc, turned.pc);
    EXPECT_EQ(skipped.sp, turned.sp);
    EXPECT_EQ(turned.entries.empty(), c.first > c.deadline);
    EXPECT_EQ(turned.stats.idle_skips, 0u);
    EXPECT_GT(skipped.stats.idle_skips, 0u);
    EXPECT_LT(skipped.stats.blocks * 20, turned.stats.blocks) << "the loop was turned through";
}

INSTANTIATE_TEST_SUITE_P(Phases, CpuIdleTest,
                         ::testing::Values(IdleCase{"EventsFarApart", 100'000, 250'000, 2'000'000},
                                           IdleCase{"OddPhases", 100'001, 250'003, 2'000'002},
                                           IdleCase{"EachPhaseOfATurn", 100'002, 250'001, 1'999'999},
                                           IdleCase{"DeadlineBeforeTheFirstEvent", 3'000'000, 1, 2'500'001},
                                           IdleCase{"EventsCloserThanAHandlerRun", 200'000, 3, 400'000}),
                         [](const auto& i) { return std::string(i.param.name); });

// A watch on the idle loop sees every turn: the skip stands aside.
TEST_F(CpuTest, IdleSkipStandsAsideForAWatchOnTheLoop) {
    std::uint64_t turns = 0;
    cpu.add_watch(sym("idle"), [&](std::uint32_t, Cycles) { ++turns; });
    EXPECT_EQ(cpu.run_until(100'000), StopReason::Deadline);
    EXPECT_EQ(cpu.stats().idle_skips, 0u);
    EXPECT_GT(turns, 100'000u / 10);
}

TEST_F(CpuTest, PendingInterruptWaitsWhileItsHandlerIsActive) {
    start_at("irq_thread");
    cpu.set_reg(sim::Reg::SP, 0x2000F000);
    env.raise_at = 10'000;
    // Keep the exception pending from inside the handler: it must run again only after it returned.
    cpu.add_watch(sym("irq_handler"), [&](std::uint32_t, Cycles) {
        if (env.entered.size() == 1) env.pending = true;
    });
    cpu.run_until(300'000);
    EXPECT_EQ(env.entered, (std::vector<int>{53, 53}));
    EXPECT_EQ(env.returned, (std::vector<int>{53, 53}));
    EXPECT_EQ(cpu.read32(0x20000104), 0u);
}

struct FaultCase {
    const char* entry;
    std::uint32_t address;  // 0: the entry's own address
    int pc_offset;          // PC of the faulting instruction from the entry (bad_read: mov.w, then ldr)
    const char* text;
};

class CpuFaultTest : public CpuTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CpuFaultTest, StopsWithAddressAndPc) {
    const FaultCase c = GetParam();
    start_at(c.entry);
    cpu.set_reg(sim::Reg::R0, 0x40013800);
    try {
        cpu.run_until(1'000'000);
        FAIL() << "no fault";
    } catch (const Fault& f) {
        const std::uint32_t expect_addr = c.address ? c.address : sym("default_handler");
        EXPECT_EQ(f.address(), expect_addr) << f.what();
        if (c.pc_offset >= 0) {
            EXPECT_EQ(f.pc(), sym(c.entry) + c.pc_offset) << f.what();
        }
        EXPECT_NE(std::string(f.what()).find(c.text), std::string::npos) << f.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, CpuFaultTest,
                         ::testing::Values(FaultCase{"bad_read", 0x50000000, 4, "outside the memory map"},
                                           FaultCase{"flash_write", 0x08000100, 2, "read-only"},
                                           FaultCase{"unmodelled_read", 0x40013BFC, 0, "0x3FC"},
                                           FaultCase{"to_default", 0, -1, "Default_Handler"}),
                         [](const auto& i) { return std::string(i.param.entry); });

// What leaf_delay leaves: r3 = 0, the flags of its last test of 0 (Z, C), 0 in its counter's slot.
Cpu::LeafExit leaf_delay_exit() {
    return {{{sim::Reg::R3, 0}}, 0b0110, {{-4, 0}}};
}

struct LeafCase {
    const char* name;
    std::uint32_t r3_left;  // what the described exit says r3 holds (the code leaves 0)
    std::uint64_t skipped;
};

class CpuLeafSkip : public CpuTest, public ::testing::WithParamInterface<LeafCase> {};

// Time, registers and the dead stack slot at each return, without and with the skip: a skip whose
// exit fits the code leaves what the instructions leave; one that does not fit is refused on its timed
// run and nothing is skipped.
TEST_P(CpuLeafSkip, TakesTheTimeOfTheFirstRunAndLeavesItsExit) {
    struct At {
        Cycles t;
        std::uint32_t r3, nzcv, slot;
        bool operator==(const At&) const = default;
    };
    auto marks = [&](std::optional<Cpu::LeafExit> skip) {
        cpu.reset();
        clock.set_now(0);
        if (skip) cpu.add_leaf_skip(sym("leaf_delay"), *skip);
        // Garbage where the slots and the registers will be, so that an exit left undone shows.
        for (std::uint32_t a = 0x20000F00; a < 0x20001000; a += 4) cpu.write32(a, 0xA5A5A5A5u);
        cpu.set_reg(sim::Reg::SP, 0x20001000);
        cpu.set_reg(sim::Reg::R3, 0x12345678);
        std::map<std::string, At> at;
        for (const char* m : {"leaf_mark1", "leaf_mark2"})
            cpu.add_watch(sym(m), [&at, m, this](std::uint32_t, Cycles t) {
                at.emplace(
                    m, At{t, cpu.reg(sim::Reg::R3), cpu.reg(sim::Reg::XPSR) >> 28, cpu.read32(cpu.sp() - 4)});
                cpu.set_reg(sim::Reg::R3, 0x12345678);  // each call must set it again
                cpu.write32(cpu.sp() - 4, 0xA5A5A5A5u);
            });
        start_at("leaf_calls");
        const Cycles end = run_to("leaf_mark3");
        cpu.clear_watches();
        return std::make_pair(std::array<At, 2>{at["leaf_mark1"], at["leaf_mark2"]}, end);
    };
    const auto plain = marks(std::nullopt);
    ASSERT_EQ(plain.first[1].r3, 0u);  // the fixture's premise: the code leaves r3 and the slot at 0
    ASSERT_EQ(plain.first[1].slot, 0u);
    Cpu::LeafExit exit = leaf_delay_exit();
    exit.regs = {{sim::Reg::R3, GetParam().r3_left}};
    const std::uint64_t skipped_before = cpu.stats().leaf_calls_skipped;
    EXPECT_EQ(marks(exit), plain);
    // The second call with 25 is skipped (when the exit fits); 3 is a new argument and runs.
    EXPECT_EQ(cpu.stats().leaf_calls_skipped - skipped_before, GetParam().skipped);
    EXPECT_EQ(cpu.reg(sim::Reg::R4), 0x77u);
}

INSTANTIATE_TEST_SUITE_P(Exits, CpuLeafSkip,
                         ::testing::Values(LeafCase{"ExitOfTheCode", 0, 1},
                                           LeafCase{"ExitThatDoesNotFit", 1, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

// A leaf skip added while a call is being timed (here from a watch inside the call) moves the others in
// memory: the timed run still ends as the one it was for, whose next call with that argument is skipped,
// at the time of the run without the added skips.
TEST_F(CpuTest, LeafSkipAddedDuringATimedRunKeepsItsTiming) {
    const std::uint32_t entry = sym("leaf_delay") & ~1u;
    auto run = [&](bool add_during) {
        cpu.reset();
        clock.set_now(0);
        cpu.add_leaf_skip(entry, leaf_delay_exit());
        bool added = false;
        // leaf_delay's `2:`, reached by its first branch: inside the timed first call.
        cpu.add_watch(entry + 12, [&](std::uint32_t, Cycles) {
            if (!add_during || added) return;
            added = true;
            for (std::uint32_t k = 0; k < 16; ++k) cpu.add_leaf_skip(0x08070000 + 16 * k, leaf_delay_exit());
        });
        const std::uint64_t skipped_before = cpu.stats().leaf_calls_skipped;
        start_at("leaf_calls");
        const Cycles end = run_to("leaf_mark3");
        cpu.clear_watches();
        return std::make_pair(end, cpu.stats().leaf_calls_skipped - skipped_before);
    };
    const auto plain = run(false);
    EXPECT_EQ(plain.second, 1u);  // the second call with 25
    EXPECT_EQ(run(true), plain);
}

// Skipped calls return through a `bx lr` put into the CPU's own view of the function's entry, and
// with the function's size given, through code there that also leaves the exit's r3 and flags. Over
// rounds of a known argument and a new one (whose first call runs the real code again), with and
// without a breakpoint elsewhere, each round takes the time and leaves the registers, flags and dead
// stack slot of the plain run, and the flash that the ROM model, read32() and a debugger read keeps the
// image's bytes.
TEST_F(CpuTest, SkippedLeafReturnsLeaveTheFlashAsTheImageHasIt) {
    const std::uint32_t entry = sym("leaf_delay") & ~1u;
    const std::uint32_t size = image.symbol("leaf_delay")->size;
    ASSERT_GT(size, 6u);
    const auto image_bytes = [&] {
        std::array<std::uint8_t, 8> b{};
        cpu.read_memory(entry, b.data(), b.size());
        return b;
    }();
    struct At {
        Cycles t;
        std::uint32_t r3, nzcv, slot;
        bool operator==(const At&) const = default;
    };
    auto rounds = [&](bool skip, std::uint32_t known_size, bool breakpoint) {
        cpu.reset();
        clock.set_now(0);
        if (skip) cpu.add_leaf_skip(entry, leaf_delay_exit(), known_size);
        if (breakpoint) cpu.add_breakpoint(sym("default_handler"));
        std::vector<At> at;
        auto note = [&](Cycles t) {
            at.push_back({t, cpu.reg(sim::Reg::R3), cpu.reg(sim::Reg::XPSR) >> 28, cpu.read32(cpu.sp() - 4)});
        };
        cpu.add_watch(sym("leaf_var_between"), [&](std::uint32_t, Cycles t) { note(t); });
        cpu.add_watch(sym("leaf_var_done"), [&](std::uint32_t, Cycles t) {
            note(t);
            cpu.halt();
        });
        for (std::uint32_t round = 0; round < 6; ++round) {
            cpu.write32(0x20000400, 5 + 7 * round);
            // Other flags and values where the exit puts its own, so that an exit left undone shows.
            cpu.set_reg(sim::Reg::R3, 0x12345678);
            cpu.set_reg(sim::Reg::XPSR, 0x01000000u | 1u << 28);  // V set, C clear
            cpu.write32(cpu.sp() - 4, 0xA5A5A5A5u);
            start_at("leaf_calls_var");
            EXPECT_EQ(cpu.run_until(clock.now() + 100'000), StopReason::Halted);
            std::array<std::uint8_t, 8> debug{};
            EXPECT_TRUE(cpu.debug_read(entry, debug));
            EXPECT_EQ(debug, image_bytes) << "a debugger's read";
            std::array<std::uint8_t, 8> read{};
            cpu.read_memory(entry, read.data(), read.size());
            EXPECT_EQ(read, image_bytes);
            EXPECT_TRUE(
                std::equal(debug.begin(), debug.end(), cpu.flash_bytes().begin() + (entry - 0x08000000)))
                << "the ROM model's flash";
        }
        cpu.clear_watches();
        cpu.clear_debug_points();
        return at;
    };
    const auto plain = rounds(false, 0, false);
    ASSERT_EQ(plain.size(), 12u);  // after each of the two calls of each round
    ASSERT_EQ(plain[10].r3, 0u);   // the fixture's premise: the code leaves r3, the flags and the slot
    ASSERT_EQ(plain[10].nzcv, 0b0110u);
    ASSERT_EQ(plain[10].slot, 0u);
    for (const std::uint32_t known_size : {0u, size}) {
        const std::uint64_t before = cpu.stats().leaf_calls_skipped;
        EXPECT_EQ(rounds(true, known_size, false), plain) << "size " << known_size;
        EXPECT_EQ(cpu.stats().leaf_calls_skipped - before, 5u);  // the 25 of every round but the first
        EXPECT_EQ(rounds(true, known_size, true), plain) << "size " << known_size << ", breakpoint";
    }
}

TEST_F(CpuTest, BootloaderEntryReportsStackAndEntry) {
    const std::uint32_t words[2] = {0x20001234 & ~3u, 0x1FFFF101};
    cpu.write_system_memory(kSystemMemoryBase, words, sizeof words);
    start_at("jump_rom");
    EXPECT_EQ(cpu.run_until(1'000'000), StopReason::BootloaderEntered);
    ASSERT_TRUE(cpu.bootloader_entry().has_value());
    EXPECT_EQ(cpu.bootloader_entry()->msp, words[0]);
    EXPECT_EQ(cpu.bootloader_entry()->pc, 0x1FFFF100u);
    EXPECT_EQ(cpu.pc(), 0x1FFFF100u);
}

TEST_F(CpuTest, LoaderPlacesDataAtItsLoadAddress) {
    const std::uint32_t lma = sym("_sidata");
    EXPECT_EQ(cpu.read32(lma), 0xA5A5F00Du);
    EXPECT_EQ(cpu.read32(lma + 4), 0x12345678u);
    EXPECT_EQ(cpu.read32(kFlashBase), 0x20010000u);
    EXPECT_EQ(cpu.read32(kFlashBase + 4), sym("idle") | 1u);
    auto s = image.symbol("irq_handler");
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->function);
    EXPECT_EQ(image.function_at(sym("irq_handler") + 4), "irq_handler");
    EXPECT_THROW(image.address_of("no_such_symbol"), std::out_of_range);
    EXPECT_THROW(ElfImage::load("/nonexistent.elf"), std::runtime_error);
}

TEST_F(CpuTest, ResetTakesStackAndEntryFromTheVectorTable) {
    cpu.set_reg(sim::Reg::R4, 77);
    cpu.reset();
    EXPECT_EQ(cpu.sp(), 0x20010000u);
    EXPECT_EQ(cpu.pc(), sym("idle"));
    EXPECT_EQ(cpu.reg(sim::Reg::R4), 0u);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// Memory changed behind the CPU's back (the ROM bootloader model writes the memories directly, not
// through the CPU) runs as new code only once code_changed() has dropped the translated blocks.
TEST_F(CpuTest, CodeChangedBehindTheCpuRunsAsNewCode) {
    constexpr std::uint32_t at = kSramBase + 0x1000;
    auto put = [&](std::uint8_t imm) {
        const std::uint8_t code[] = {imm, 0x20, 0xFE, 0xE7};  // movs r0, #imm; b .
        std::copy(std::begin(code), std::end(code), cpu.sram_bytes().begin() + (at - kSramBase));
    };
    auto run = [&] {
        cpu.set_reg(sim::Reg::PC, at);
        cpu.set_reg(sim::Reg::R0, 0);
        cpu.run_until(clock.now() + 1000);
        return cpu.reg(sim::Reg::R0);
    };
    put(1);
    EXPECT_EQ(run(), 1u);
    put(2);
    cpu.code_changed(at, 4);
    EXPECT_EQ(run(), 2u);
}

}  // namespace
}  // namespace sim
