// The host protocol on the real image: the telemetry line for "$", back-to-back polls, ignored bytes,
// polls during the boot and the bootloader hand-off on ">".
#include <cmath>
#include <cstring>
#include <map>

#include "board_fixture.hpp"

namespace sim {
namespace {

// The text of one angle as the firmware's number-to-text output defines it: optional '-', integer
// digits of the 8-bit integer part, '.', four cut decimals each computed afresh, then 0x00.
std::string angle_text(float v) {
    std::string s;
    if (v < 0.0f) {
        s += '-';
        v = std::fabs(v);
    }
    std::uint8_t ip = 0;
    float dp = v;
    if (v >= 1.0f) {
        ip = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v));
        dp = v - static_cast<float>(ip);
    }
    s += std::to_string(ip) + ".";
    const float pow10[4] = {10.0f, 100.0f, 1000.0f, 10000.0f};
    for (float p : pow10) {
        const float x = dp * p;
        const std::uint32_t u = std::isnan(x) ? 0u : static_cast<std::uint32_t>(x);
        s += static_cast<char>('0' + u % 10);
    }
    s += '\0';
    return s;
}

std::string five_digits(std::uint32_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%05u", v);
    return b;
}

class Protocol : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_IMAGE();
        imu.set(rigtest::rolling_truth(12.0, 0.3));  // so that the line carries non-zero angles
        BoardOptions o = rigtest::image_options();
        o.imu = &imu;
        board = std::make_unique<Board>(o);
        board->boot();
        board->clear_received();
    }
    // Runs until `n` lines have arrived or `timeout_s` passed; returns the lines.
    std::vector<rigtest::Line> lines(std::size_t n, double timeout_s = 0.1) {
        board->run_until([&] { return rigtest::lines_of(board->received()).size() >= n; }, timeout_s);
        return rigtest::lines_of(board->received());
    }
    // The state one control cycle changes.
    std::vector<std::uint8_t> cycle_state() {
        std::vector<std::uint8_t> s;
        for (const char* name : {"kel_euler", "g_Pitch", "g_Roll", "g_Yaw", "kel_pid"}) {
            const auto sym = board->image().symbol(name);
            const std::uint32_t size = sym && sym->size ? sym->size : 4;
            std::vector<std::uint8_t> bytes(size);
            board->cpu().read_memory(sym->value, bytes.data(), size);
            s.insert(s.end(), bytes.begin(), bytes.end());
        }
        for (std::uint32_t r : {Tim3::CCR1, Tim3::CCR2, Tim3::CCR3, Tim3::CCR4}) {
            const std::uint32_t v = board->tim3().read(r, 4);
            s.push_back(static_cast<std::uint8_t>(v));
            s.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        return s;
    }
    ConstantImuSource imu;
    std::unique_ptr<Board> board;
};

TEST_F(Protocol, DollarGivesOneLineOfTheCycleItRan) {
    board->i2c_log().clear();
    board->send('$');
    const auto got = lines(1);
    board->run_for_seconds(0.01);  // nothing follows the line
    ASSERT_EQ(rigtest::lines_of(board->received()).size(), 1u);
    ASSERT_EQ(board->received().size(), got[0].bytes.size());
    const std::string& line = got[0].bytes;
    EXPECT_GE(line.size(), 37u);
    EXPECT_LE(line.size(), 46u);
    EXPECT_EQ(line.substr(line.size() - 2), "\n\r");

    // The sample as it went over the bus: twelve single-register reads, gyro then accel, high byte first.
    std::map<std::uint8_t, std::uint8_t> read;
    unsigned reads = 0;
    for (const auto& a : board->i2c_log().accesses()) {
        if (a.write || a.data.size() != 1) continue;
        read[a.reg] = a.data[0];
        ++reads;
    }
    EXPECT_EQ(reads, 12u);
    auto raw = [&](std::uint8_t reg) {
        return static_cast<std::int16_t>((read.at(reg) << 8) | read.at(reg + 1));
    };
    const std::uint8_t regs[6] = {0x43, 0x45, 0x47, 0x3B, 0x3D, 0x3F};
    const float div[6] = {16.4f, 16.4f, 16.4f, 1671.83f, 1671.83f, 1671.83f};
    const float off[6] = {1.5853f, 0.7926f, 2.0121f, 0.0f, 0.0f, 0.2f};
    for (int i = 0; i < 6; ++i) {
        const float expect = static_cast<float>(raw(regs[i])) / div[i] + off[i];
        EXPECT_EQ(board->read_float("kel_euler", 4 * i), expect) << "field " << i;
    }
    // The line: the angles the estimator left, the compare values read back from the timer.
    const std::string expect =
        angle_text(board->read_float("g_Pitch")) + "@" + angle_text(board->read_float("g_Roll")) + "@" +
        angle_text(board->read_float("g_Yaw")) + "@" + five_digits(board->tim3().read(Tim3::CCR2, 4)) + "@" +
        five_digits(board->tim3().read(Tim3::CCR4, 4)) + "\n\r";
    EXPECT_EQ(line, expect);
    EXPECT_NE(board->read_float("g_Roll"), 0.0f);
    // One 0x00 after each angle, each followed by '@'.
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < line.size(); ++i)
        if (line[i] == '\0') {
            ++zeros;
            EXPECT_EQ(line[i + 1], '@');
        }
    EXPECT_EQ(zeros, 3u);
}

struct BurstCase {
    unsigned dollars;
    std::size_t lines;
    std::uint64_t overruns;
};

class ProtocolBurst : public Protocol, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(ProtocolBurst, BackToBackPollsGiveAtMostTwoLines) {
    const BurstCase c = GetParam();
    const Cycles sent = board->now();
    for (unsigned i = 0; i < c.dollars; ++i) board->send('$');
    lines(c.lines + 1, 0.05);
    const auto got = rigtest::lines_of(board->received());
    EXPECT_EQ(got.size(), c.lines);
    EXPECT_EQ(board->usart1().rx_overruns(), c.overruns);
    if (got.size() == 2) {
        // The second cycle runs right after the first: its line follows within one cycle's length (the
        // first line's time from its "$", give or take the digit or two by which the lines differ).
        const Cycles first = got[0].end - sent, gap = got[1].end - got[0].end;
        EXPECT_LT(gap, first + first / 10);
        EXPECT_GT(gap, first - first / 10);
    }
}

INSTANTIATE_TEST_SUITE_P(Polls, ProtocolBurst,
                         ::testing::Values(BurstCase{1, 1, 0}, BurstCase{2, 2, 0}, BurstCase{3, 2, 1}),
                         [](const auto& i) { return "Dollars" + std::to_string(i.param.dollars); });

TEST_F(Protocol, EveryOtherByteIsIgnored) {
    board->send('$');  // the first cycle sets the state; the ignored bytes must leave it alone
    lines(1);
    board->clear_received();
    const auto before = cycle_state();
    const std::uint64_t entries = board->cpu().stats().exceptions;
    Cycles end = 0;
    for (unsigned v = 0; v < 256; ++v)
        if (v != '$' && v != '>') end = board->send(static_cast<std::uint8_t>(v));
    board->run_until(end + board->cycles_for(0.002));
    EXPECT_TRUE(board->received().empty()) << board->received().size() << " bytes came back";
    EXPECT_EQ(board->cpu().stats().exceptions - entries, 254u);  // each byte reached the handler
    EXPECT_EQ(board->usart1().rx_overruns(), 0u);
    EXPECT_EQ(cycle_state(), before);
    EXPECT_FALSE(board->bootloader().has_value());
}

TEST(ProtocolAtBoot, PollsDuringTheBootRunNoCycle) {
    REQUIRE_IMAGE();
    // Where the sensor set-up starts on the bus, from an undisturbed boot.
    Cycles config_start = 0;
    {
        Board ref(rigtest::image_options());
        ref.boot();
        config_start = ref.i2c_log().transactions().at(0).start;
    }
    Board b(rigtest::image_options());
    b.run_for_seconds(1.0);  // inside the ESC arming wait
    b.send('$');
    b.run_until(config_start + b.cycles_for(50e-6));  // inside the first configuration write
    b.send('$');
    b.boot();
    EXPECT_TRUE(b.received().empty());
    // The configuration went through untouched: five writes and one read, nothing else.
    const auto acc = b.i2c_log().accesses();
    ASSERT_EQ(acc.size(), 6u);
    EXPECT_EQ(acc[5].reg, 0x75u);
    EXPECT_EQ(b.tim3().read(Tim3::CCR2, 4), 1650u);
    EXPECT_EQ(b.tim3().read(Tim3::CCR4, 4), 1650u);
    EXPECT_EQ(b.read_float("g_Roll"), 0.0f);
    // After the boot a poll is answered.
    b.send('$');
    EXPECT_TRUE(b.run_until([&] { return rigtest::lines_of(b.received()).size() == 1; }, 0.1));
}

TEST_F(Protocol, GreaterThanHandsOverToTheBootloader) {
    std::vector<PwmPeriod> periods;
    board->on_pwm_period([&](const PwmPeriod& p, const PwmRouting& r) {
        if (board->bootloader()) {
            periods.push_back(p);
            EXPECT_EQ(r, (PwmRouting{true, true, true, true}));
        }
    });
    board->send('>');
    ASSERT_TRUE(board->run_until([&] { return board->bootloader().has_value(); }, 0.1));
    const BootloaderState& s = *board->bootloader();
    EXPECT_EQ(board->received_text(), "Running bootloader...");
    // The last byte was out before the hand-off.
    EXPECT_LE(board->received().back().end, s.cpu.cycle);
    EXPECT_EQ(s.cpu.msp, board->read_u32(kSystemMemoryBase));
    EXPECT_EQ(s.cpu.pc, board->read_u32(kSystemMemoryBase + 4) & ~1u);
    EXPECT_EQ(s.systick_ctrl, 0u);
    EXPECT_EQ(s.systick_val, 0u);
    EXPECT_EQ(s.active_exception, 53);  // still inside the USART1 handler
    EXPECT_EQ(s.vtor, 0x08000000u);
    EXPECT_EQ(s.usart_cr1, 0x212Cu);
    EXPECT_TRUE(s.usart_irq_enabled);

    // Nothing more from the firmware; the motor pulses go on at their last widths.
    board->run_for_seconds(0.1);
    EXPECT_EQ(board->received_text(), "Running bootloader...");
    ASSERT_GE(periods.size(), 4u);
    for (const auto& p : periods) {
        EXPECT_EQ(p.length, 36000u * 40);
        for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(p.high[ch], 1650u * 40) << "channel " << ch + 1;
    }
}

}  // namespace
}  // namespace sim
