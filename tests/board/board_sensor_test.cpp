// The sensor as the real image drives it: the configuration sequence on the bus, the no-acknowledge
// indicator on PD2, a byte on the wire, and the bus timing the image produces at 72 MHz.
#include <filesystem>
#include <iostream>

#include "board_fixture.hpp"

namespace sim {
namespace {

struct ConfigCase {
    const char* name;
    std::uint32_t who_am_i_wrong;  // WHO_AM_I reads that return 0xFF before 0x68
    unsigned passes;
};

class SensorConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(SensorConfig, FiveWritesPerPassThenIdentity) {
    REQUIRE_IMAGE();
    const ConfigCase c = GetParam();
    BoardOptions o = rigtest::image_options();
    o.mpu.faults.who_am_i_wrong_reads = c.who_am_i_wrong;
    Board b(o);
    b.boot();
    const std::uint8_t regs[5] = {0x6B, 0x19, 0x1A, 0x1B, 0x1C};
    const std::uint8_t vals[5] = {0x00, 0x07, 0x06, 0x18, 0x01};
    std::vector<I2cRegisterAccess> expect;
    for (unsigned p = 0; p < c.passes; ++p) {
        for (int i = 0; i < 5; ++i) expect.push_back({0, true, regs[i], {vals[i]}});
        expect.push_back({0, false, 0x75, {p + 1 < c.passes ? std::uint8_t{0xFF} : std::uint8_t{0x68}}});
    }
    const auto got = b.i2c_log().accesses();
    ASSERT_EQ(got.size(), expect.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].write, expect[i].write) << c.name << " access " << i;
        EXPECT_EQ(got[i].reg, expect[i].reg) << c.name << " access " << i;
        EXPECT_EQ(got[i].data, expect[i].data) << c.name << " access " << i;
    }
    // The chip ends awake with the configured ranges.
    EXPECT_FALSE(b.mpu().asleep());
    EXPECT_EQ(b.mpu().reg(0x1B), 0x18u);
    EXPECT_EQ(b.gpiod().odr() & 4u, 0u);  // every address was acknowledged
}

INSTANTIATE_TEST_SUITE_P(Passes, SensorConfig,
                         ::testing::Values(ConfigCase{"first pass", 0, 1}, ConfigCase{"two wrong", 2, 3}),
                         [](const auto& info) {
                             return std::string(info.param.who_am_i_wrong ? "Retried" : "Once");
                         });

struct NackCase {
    std::uint32_t nacks;  // address bytes not acknowledged from the start of the boot
    bool pd2;
};

class SensorNack : public ::testing::TestWithParam<NackCase> {};

TEST_P(SensorNack, Pd2IsSetOnlyByAnUnacknowledgedWriteAddress) {
    REQUIRE_IMAGE();
    BoardOptions o = rigtest::image_options();
    o.mpu.faults.address_nack_count = GetParam().nacks;
    Board b(o);
    b.boot();
    EXPECT_EQ((b.gpiod().odr() >> 2) & 1u, GetParam().pd2 ? 1u : 0u);
    // The missing acknowledge does not stop the write: all five still reach the bus.
    unsigned writes = 0;
    for (const auto& a : b.i2c_log().accesses()) writes += a.write;
    EXPECT_GE(writes, 5u);
}

INSTANTIATE_TEST_SUITE_P(Addresses, SensorNack, ::testing::Values(NackCase{0, false}, NackCase{1, true}),
                         [](const auto& i) { return "Nacks" + std::to_string(i.param.nacks); });

TEST(SensorBus, SendOfA5ShowsItsBitsAtTheClockRises) {
    REQUIRE_IMAGE();
    Board b(rigtest::image_options());
    b.boot();
    b.i2c_log().set_trace_bits(true);
    b.i2c_log().clear();
    b.call("IIC_Start", {});
    const std::size_t before = b.i2c_log().bit_trace().size();
    b.call("IIC_Send", {0xA5});
    const auto& trace = b.i2c_log().bit_trace();
    ASSERT_EQ(trace.size() - before, 8u);
    const bool bits[8] = {1, 0, 1, 0, 0, 1, 0, 1};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(trace[before + i].sda_at_rise, bits[i]) << "bit " << i;
        EXPECT_EQ(trace[before + i].sda_at_fall, bits[i]) << "bit " << i;  // held through the high phase
    }
    EXPECT_TRUE(b.gpiob().level(14));   // SDA carries the last bit, 1
    EXPECT_FALSE(b.gpiob().level(15));  // SCL low
}

// The phases of the image's bus on the board with the default bus RC (4.7 kOhm, 50 pF), for the
// sensor's typical and its maximum data-valid time: this pins the length of the firmware's bus delay.
TEST(SensorBus, TimingOfTheImageAt72MHz) {
    REQUIRE_IMAGE();
    for (const double t_vd : {kMpu6050TvdTypicalNs, kMpu6050TvdMaxNs}) {
        BoardOptions o = rigtest::image_options();
        o.mpu_bus.t_vd_ns = t_vd;
        Board b(o);
        b.boot();
        b.i2c_monitor().reset();
        int lines = 0;
        b.on_receive = [&](const ReceivedByte& r) {
            if (r.byte == '\r' && ++lines < 5) b.send('$');
        };
        b.send('$');
        ASSERT_TRUE(b.run_until([&] { return lines >= 5; }, 1.0));
        const I2cTimingMonitor& m = b.i2c_monitor();
        ::testing::Test::RecordProperty("i2c_verdict", m.verdict());
        // 5 cycles x 12 register reads, each with a START, a repeated START and a STOP.
        EXPECT_EQ(m.stops(), 60u);
        EXPECT_EQ(m.repeated_starts(), 60u);
        // Every fast-mode minimum met, the master samples after the data-valid time, and the device's
        // bits never land in an SCL high phase.
        EXPECT_TRUE(m.conforms()) << "t_VD " << t_vd << " ns\n" << m.report();
        EXPECT_GE(m.read_low().min_ns, 1300.0) << t_vd;
        EXPECT_GE(m.restart_low().min_ns, 1300.0) << t_vd;
        EXPECT_EQ(b.mpu_bus().stale_reads(), 0u);
        EXPECT_LT(m.scl_max_hz(), 400e3);
    }
}

// Every phase of the bus, on the image built every way a user might build it: the bus delay's cycles
// must not depend on the optimisation level or on where the linker puts the delay. With ideal edges
// (no credit for the slow rise of SCL through the pull-up) each phase keeps 5 % over its fast-mode
// minimum (the clock period its 2.5 us); with the default RC every limit holds.
struct BuildCase {
    const char* name;
    const char* elf;
};

class SensorBusBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(SensorBusBuild, EveryPhaseMeetsFastModeWithMargin) {
    const BuildCase c = GetParam();
    if (!std::filesystem::exists(c.elf)) GTEST_SKIP() << c.elf << " not built";
    constexpr double kMargin = 1.05;
    for (const bool ideal : {true, false}) {
        SCOPED_TRACE(ideal ? "ideal edges" : "default RC");
        BoardOptions o;
        o.image = c.elf;
        o.mpu_bus.t_vd_ns = kMpu6050TvdMaxNs;
        if (ideal) o.i2c_rc.capacitance_pf = 0;
        Board b(o);
        b.boot();
        b.i2c_monitor().reset();
        int lines = 0;
        b.on_receive = [&](const ReceivedByte& r) {
            if (r.byte == '\r' && ++lines < 5) b.send('$');
        };
        b.send('$');
        ASSERT_TRUE(b.run_until([&] { return lines >= 5; }, 1.0));
        const I2cTimingMonitor& m = b.i2c_monitor();
        EXPECT_EQ(m.stops(), 60u);
        EXPECT_EQ(m.repeated_starts(), 60u);
        EXPECT_TRUE(m.conforms()) << m.report();
        EXPECT_EQ(b.mpu_bus().stale_reads(), 0u);
        if (!ideal) continue;
        for (std::size_t k = 0; k < kI2cParamCount; ++k) {
            const auto p = static_cast<I2cParam>(k);
            const I2cParamStats& st = m.stats(p);
            ASSERT_GT(st.count, 0u) << I2cTimingMonitor::name(p);
            EXPECT_GE(st.min_ns, kMargin * m.limit_ns(p)) << I2cTimingMonitor::name(p) << "\n" << m.report();
        }
        ::testing::Test::RecordProperty(std::string("read_low_ns_") + c.name,
                                        std::to_string(m.read_low().min_ns));
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, SensorBusBuild,
                         ::testing::Values(BuildCase{"Os_shipped", KEL_ELF_PATH}, BuildCase{"O2", BUS_O2_ELF},
                                           BuildCase{"O3", BUS_O3_ELF}, BuildCase{"Pad2", BUS_PAD2_ELF},
                                           BuildCase{"Pad4", BUS_PAD4_ELF}, BuildCase{"Pad8", BUS_PAD8_ELF}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim
