// Images built each without one peripheral clock enable (tests/board/CMakeLists.txt leaves the line out
// of a copy of the sources). As on a chip, the unclocked block ignores the firmware: no line, no pulse,
// a sensor bus that never moves, and a closed loop that says so rather than balancing.
#include <array>
#include <stdexcept>
#include <string>

#include "board_fixture.hpp"
#include "sim/session/closed_loop.hpp"

namespace sim {
namespace {

struct ClockCase {
    const char* name;
    const char* image;
    const char* unclocked;       // the block the firmware used without its clock ("" for none)
    bool boots;                  // the sensor set-up finishes
    bool bus_moves;              // SDA/SCL carry a START
    bool answers;                // a "$" gets its line
    std::array<bool, 4> pulses;  // TIM3 channels 1..4 pulse on PA6, PA7, PB0, PB1
    const char* sim_failure;     // what the closed loop ends with ("" for a run to its end)
    bool motors_spin;            // the ESCs drive thrust during the run
};

const ClockCase kCases[] = {
    {"Shipped", KEL_ELF_PATH, "", true, true, true, {true, true, true, true}, "", true},
    {"NoUsart1Clock",
     NO_USART1_CLOCK_ELF,
     "USART1",
     true,
     true,
     false,
     {true, true, true, true},
     "the firmware stopped answering",
     true},
    {"NoTim3Clock",
     NO_TIM3_CLOCK_ELF,
     "TIM3",
     true,
     true,
     true,
     {false, false, false, false},
     "the ESCs got no pulse in the ",
     false},
    {"NoPortAClock",
     NO_PORTA_CLOCK_ELF,
     "GPIOA",
     true,
     true,
     false,
     {false, false, true, true},
     "the firmware stopped answering",
     true},
    {"NoPortBClock",
     NO_PORTB_CLOCK_ELF,
     "GPIOB",
     false,
     false,
     false,
     {true, true, false, false},
     "did not finish its boot",
     false},
};

class ClockGate : public ::testing::TestWithParam<ClockCase> {
  protected:
    void SetUp() override { REQUIRE_IMAGE(); }
};

TEST_P(ClockGate, BoardShowsOnlyTheClockedBlocks) {
    const ClockCase& c = GetParam();
    BoardOptions o;
    o.image = c.image;
    Board b(o);
    std::array<int, 4> falls{};
    b.on_pwm_fall([&](const PwmFall& f) { ++falls[f.channel - 1]; });

    EXPECT_EQ(b.run_until([&] { return b.boot_done(); }, 6.0), c.boots);
    b.send('$');
    const bool answered =
        b.run_until([&] { return !b.received().empty() && b.received().back().byte == '\r'; }, 0.05);
    EXPECT_EQ(answered, c.answers) << b.received_text();
    if (!c.answers) {
        EXPECT_TRUE(b.received().empty()) << "no byte at all on the line";
    }
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(falls[ch] > 0, c.pulses[ch]) << "TIM3 channel " << ch + 1;
    EXPECT_EQ(b.i2c_monitor().starts() > 0, c.bus_moves);
    // The shipped image turns every clock on before it touches the block.
    for (const BoardPart& p : b.parts())
        EXPECT_EQ(p.model->unclocked_accesses() > 0, p.model->name() == c.unclocked) << p.model->name();
}

TEST_P(ClockGate, ClosedLoopFailsLoudlyOrRunsWithoutThrust) {
    const ClockCase& c = GetParam();
    ClosedLoopOptions o;
    o.image = c.image;
    o.duration_s = 1.0;
    std::string failure;
    bool thrust = false;
    try {
        ClosedLoopRun run(o);
        failure = run.run().failure;
        for (const TelemetryRow& r : run.rows()) thrust = thrust || r.thrust_ch2_n > 0 || r.thrust_ch4_n > 0;
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    if (*c.sim_failure) {
        EXPECT_NE(failure.find(c.sim_failure), std::string::npos) << failure;
    } else {
        EXPECT_EQ(failure, "");
    }
    if (c.answers) {
        EXPECT_EQ(thrust, c.motors_spin);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, ClockGate, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim
