// The board's debug port on the real image: breakpoints, steps and watchpoints halt the core where a
// debugger expects, and none of them moves virtual time (the same control cycle ends on the same cycle
// with and without them).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "tests/board/board_fixture.hpp"
#include "tests/support/instruction_trace.hpp"

namespace {

using sim::Board;
using sim::Cycles;
using sim::DebugResume;
using sim::DebugStop;

// A debugger that records every halt and answers with `on_halt` (run by default).
struct RecordingAgent : sim::DebugAgent {
    struct Halt {
        DebugStop stop;
        std::uint32_t pc;
        Cycles cycle;
    };
    Board* board = nullptr;
    std::vector<Halt> halts;
    std::function<DebugResume(const DebugStop&)> on_halt;
    bool halt_next = false;

    bool halt_requested() override { return std::exchange(halt_next, false); }
    DebugResume halted(const DebugStop& why) override {
        halts.push_back({why, board->cpu().pc(), board->now()});
        return on_halt ? on_halt(why) : DebugResume::Run;
    }
};

// A sensor tilted by 20 degrees of roll, so the cycle computes something visible.
sim::ImuTruth tilted() {
    sim::ImuTruth t;
    t.accel_g[1] = std::sin(20 * M_PI / 180);
    t.accel_g[2] = std::cos(20 * M_PI / 180);
    return t;
}

struct BootedBoard {
    sim::ConstantImuSource imu{tilted()};
    std::unique_ptr<Board> board;
    RecordingAgent agent;
    BootedBoard() {
        auto o = rigtest::image_options();
        o.imu = &imu;
        board = std::make_unique<Board>(o);
        board->boot();
        agent.board = board.get();
    }
    void attach() { board->set_debug_agent(&agent); }
    // One "$" and its line; the bytes as the host got them.
    std::vector<sim::ReceivedByte> cycle() {
        board->clear_received();
        board->send('$');
        EXPECT_TRUE(board->run_until(
            [&] { return !board->received().empty() && board->received().back().byte == '\r'; }, 0.1));
        return board->received();
    }
    std::uint32_t sym(const char* name) const { return board->symbol(name) & ~1u; }
};

std::string text(const std::vector<sim::ReceivedByte>& rx) {
    std::string s;
    for (const auto& r : rx) s.push_back(static_cast<char>(r.byte));
    return s;
}

std::vector<Cycles> ends(const std::vector<sim::ReceivedByte>& rx) {
    std::vector<Cycles> e;
    for (const auto& r : rx) e.push_back(r.end);
    return e;
}

class BoardDebug : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_IMAGE();
        BootedBoard plain;
        reference_ = plain.cycle();
        ASSERT_GE(reference_.size(), 37u);
    }
    std::vector<sim::ReceivedByte> reference_;
};

TEST_F(BoardDebug, BreakpointHaltsBeforeItsInstructionWithoutMovingTime) {
    BootedBoard b;
    b.attach();
    const std::uint32_t pid = b.sym("pid_SingleAxis");
    float roll_at_stop = 0;
    b.agent.on_halt = [&](const DebugStop&) {
        roll_at_stop = b.board->read_float("g_Roll");
        return DebugResume::Run;
    };
    b.board->cpu().add_breakpoint(pid);
    const auto rx = b.cycle();
    ASSERT_EQ(b.agent.halts.size(), 1u);
    const auto& h = b.agent.halts[0];
    EXPECT_EQ(h.stop.kind, DebugStop::Kind::Breakpoint);
    EXPECT_EQ(h.stop.address, pid);
    EXPECT_EQ(h.pc, pid);
    EXPECT_EQ(b.board->cpu().debug_reg(sim::Reg::PC), b.board->cpu().pc());
    // The estimator has run (roll is the tilt's), the controller not yet: its integral is still 0.
    EXPECT_NEAR(roll_at_stop, b.board->read_float("g_Roll"), 1e-6);
    EXPECT_GT(std::fabs(roll_at_stop), 0.01f);
    EXPECT_EQ(ends(rx), ends(reference_));
    EXPECT_EQ(text(rx), text(reference_));

    // Removed, it is not hit again.
    b.board->cpu().remove_breakpoint(pid);
    b.cycle();
    EXPECT_EQ(b.agent.halts.size(), 1u);
}

TEST_F(BoardDebug, StepsRunOneInstructionEachAndKeepTheCycleCount) {
    BootedBoard b;
    b.attach();
    const std::uint32_t pid = b.sym("pid_SingleAxis");
    int steps = 0;
    std::vector<std::uint32_t> pcs;
    b.agent.on_halt = [&](const DebugStop& s) {
        if (s.kind == DebugStop::Kind::Breakpoint) b.board->cpu().remove_breakpoint(pid);
        pcs.push_back(b.board->cpu().pc());
        return ++steps <= 40 ? DebugResume::Step : DebugResume::Run;
    };
    b.board->cpu().add_breakpoint(pid);
    const auto rx = b.cycle();
    ASSERT_EQ(b.agent.halts.size(), 41u);
    for (std::size_t i = 1; i < b.agent.halts.size(); ++i)
        EXPECT_EQ(b.agent.halts[i].stop.kind, DebugStop::Kind::Step);
    // Each step moved the PC by one instruction (2 or 4 bytes) or took a branch, and no two agree.
    int straight = 0;
    for (std::size_t i = 1; i < pcs.size(); ++i) {
        const std::uint32_t d = pcs[i] - pcs[i - 1];
        straight += d == 2 || d == 4;
        EXPECT_NE(pcs[i], pcs[i - 1]) << i;
    }
    EXPECT_GT(straight, 20);
    EXPECT_EQ(ends(rx), ends(reference_));
}

struct StepCase {
    const char* name;
    const char* function;
    std::size_t steps;
};

class BoardStep : public BoardDebug, public ::testing::WithParamInterface<StepCase> {};

// From a breakpoint at a function's entry, each step lands on the next instruction of the trace: into
// every call (the controller's 19 calls of the float routines), and through the bus delay's loop, whose
// known runs are skipped when nobody steps.
TEST_P(BoardStep, EachStepIsTheNextInstructionOfTheTrace) {
    const StepCase c = GetParam();
    sim::ConstantImuSource imu{tilted()};
    auto o = rigtest::image_options();
    o.imu = &imu;
    const auto want = rigtest::traced_path(o, c.function, c.steps + 1);
    ASSERT_EQ(want.size(), c.steps + 1);
    BootedBoard b;
    b.attach();
    const std::uint32_t entry = b.sym(c.function);
    std::vector<std::uint32_t> pcs;
    b.agent.on_halt = [&](const DebugStop& s) {
        if (s.kind == DebugStop::Kind::Breakpoint) b.board->cpu().remove_breakpoint(entry);
        pcs.push_back(b.board->cpu().pc());
        return pcs.size() <= c.steps ? DebugResume::Step : DebugResume::Run;
    };
    b.board->cpu().add_breakpoint(entry);
    const auto rx = b.cycle();
    EXPECT_EQ(pcs, want);
    EXPECT_EQ(ends(rx), ends(reference_));
}

INSTANTIATE_TEST_SUITE_P(Functions, BoardStep,
                         ::testing::Values(StepCase{"IntoTheControllersCalls", "pid_SingleAxis", 120},
                                           StepCase{"ThroughTheBusDelay", "IIC_Start", 80}),
                         [](const auto& i) { return std::string(i.param.name); });

// A step while an interrupt comes due is its exception entry: the core halts on the handler's first
// instruction, in handler mode, that instruction not yet run.
TEST_F(BoardDebug, AStepTakesADueInterruptAndHaltsOnTheHandlersFirstInstruction) {
    BootedBoard b;
    b.attach();
    const std::uint32_t handler = b.sym("USART1_IRQHandler");
    b.agent.halt_next = true;
    std::uint32_t idle = 0, first_elsewhere = 0, ipsr = 0;
    int steps = 0;
    b.agent.on_halt = [&](const DebugStop&) {
        const std::uint32_t pc = b.board->cpu().pc();
        if (idle == 0) idle = pc;  // main's empty loop, where the booted core waits
        if (pc != idle) {
            first_elsewhere = pc;
            // A debugger's write of the flags leaves the exception the core is in.
            auto& cpu = b.board->cpu();
            cpu.set_debug_reg(sim::Reg::XPSR, cpu.debug_reg(sim::Reg::XPSR) ^ 0x20000000u);
            ipsr = cpu.ipsr();
            return DebugResume::Run;
        }
        return ++steps < 100000 ? DebugResume::Step : DebugResume::Run;
    };
    b.cycle();
    EXPECT_GT(steps, 10);  // the "$" took its frame time to arrive, step by step
    EXPECT_EQ(first_elsewhere, handler);
    EXPECT_EQ(ipsr, 53u);  // USART1, IRQ 37
}

TEST_F(BoardDebug, WatchpointsOnSramAndOnRegistersHaltAtTheAccessingBlock) {
    BootedBoard b;
    b.attach();
    const auto pid = b.board->image().symbol("kel_pid");
    ASSERT_TRUE(pid);
    struct Case {
        std::uint32_t address, length;
        sim::WatchAccess access;
        const char* what;
    } cases[] = {
        {pid->value, pid->size, sim::WatchAccess::Write, "kel_pid, written by the controller"},
        {0x40000438, 4, sim::WatchAccess::Write, "TIM3 CCR2, written through Channel1"},
        {0x40010C08, 4, sim::WatchAccess::Read, "GPIOB IDR, read through its bit-band alias (SDA)"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        b.agent.halts.clear();
        ASSERT_TRUE(b.board->cpu().add_watchpoint(k.address, k.length, k.access));
        b.cycle();
        ASSERT_FALSE(b.agent.halts.empty());
        const auto& s = b.agent.halts[0].stop;
        EXPECT_EQ(s.kind, DebugStop::Kind::Watchpoint);
        EXPECT_EQ(s.access, k.access);
        EXPECT_GE(s.address, k.address);
        EXPECT_LT(s.address, k.address + k.length);
        EXPECT_TRUE(b.board->cpu().remove_watchpoint(k.address, k.length, k.access));
    }
    // Outside any memory or register: refused.
    EXPECT_FALSE(b.board->cpu().add_watchpoint(0x30000000, 4, sim::WatchAccess::Write));

    // With the watchpoints gone nothing halts, and a run with one that never fires keeps time.
    BootedBoard c;
    c.attach();
    ASSERT_TRUE(c.board->cpu().add_watchpoint(0x2000F000, 4, sim::WatchAccess::Any));
    const auto rx = c.cycle();
    EXPECT_TRUE(c.agent.halts.empty());
    EXPECT_EQ(ends(rx), ends(reference_));
}

TEST_F(BoardDebug, HaltOnRequestGivesRegistersAndMemoryAsAProbeSeesThem) {
    BootedBoard b;
    b.attach();
    b.agent.halt_next = true;
    std::uint32_t ccr2 = 0, xpsr = 0, msp = 0, sp = 0;
    std::array<std::uint8_t, 8> vectors{};
    b.agent.on_halt = [&](const DebugStop&) {
        auto& cpu = b.board->cpu();
        std::array<std::uint8_t, 4> w{};
        EXPECT_TRUE(cpu.debug_read(0x40000438, w));
        std::memcpy(&ccr2, w.data(), 4);
        EXPECT_TRUE(cpu.debug_read(0x08000000, vectors));
        xpsr = cpu.debug_reg(sim::Reg::XPSR);
        msp = cpu.debug_reg(sim::Reg::MSP);
        sp = cpu.debug_reg(sim::Reg::SP);
        // A write through the debugger is what the core then reads.
        const std::uint8_t four[4] = {1, 2, 3, 4};
        EXPECT_TRUE(cpu.debug_write(0x2000F000, four));
        EXPECT_FALSE(cpu.debug_read(0x30000000, w));
        return DebugResume::Run;
    };
    b.board->run_for_seconds(0.002);
    ASSERT_EQ(b.agent.halts.size(), 1u);
    EXPECT_EQ(b.agent.halts[0].stop.kind, DebugStop::Kind::Interrupt);
    EXPECT_EQ(ccr2, 1650u);  // the idle pulse after arming
    EXPECT_EQ(vectors[0] | vectors[1] << 8 | vectors[2] << 16 | std::uint32_t{vectors[3]} << 24,
              b.board->cpu().read32(0x08000000));
    EXPECT_TRUE(xpsr & (1u << 24)) << "Thumb bit";
    EXPECT_EQ(msp, sp);  // thread mode on the main stack
    EXPECT_EQ(b.board->read_u32(0x2000F000), 0x04030201u);
}

}  // namespace
