// The MPU6050 model on the wire: addressing, register pointer, single and burst accesses, the
// data-valid delay, faults, and the transaction log, driven by a software master.
#include <gtest/gtest.h>

#include "sim/devices/mpu6050.hpp"
#include "soft_master.hpp"

namespace {

using sim::Mpu6050;
namespace reg = sim::mpu6050_reg;

// The chip behind its front end, with the bus log and the timing monitor on the lines.
struct Bus {
    explicit Bus(Mpu6050::Config cfg = {}, sim::Cycles delay = 100, sim::I2cSlaveConfig pins = {},
                 sim::I2cBusLogConfig log_cfg = {})
        : clock(rigtest::clock_72mhz()),
          dev(clock, src, cfg),
          log(log_cfg),
          slave(clock, dev, pins, {&monitor, &log}),
          m(clock, slave, delay) {
        m.init();
    }
    sim::Clock clock;
    sim::ConstantImuSource src;
    Mpu6050 dev;
    sim::I2cTimingMonitor monitor{{}, sim::I2cBusRc{4700, 0}};  // ideal edges: the phases as played
    sim::I2cBusLog log;
    sim::I2cSlave slave;
    rigtest::SoftMaster m;
};

TEST(Mpu6050Bus, WhoAmIReadsTheChipIdentityAndIsLoggedAsTwoSegments) {
    Bus b;
    EXPECT_EQ(b.m.read_reg(reg::WHO_AM_I), 0x68);

    const auto& log = b.log.transactions();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].address_byte, 0xD0);
    EXPECT_FALSE(log[0].read);
    EXPECT_TRUE(log[0].address_acked);
    EXPECT_FALSE(log[0].repeated_start);
    EXPECT_TRUE(log[0].ended_by_repeated_start);
    EXPECT_FALSE(log[0].stop_seen);
    ASSERT_EQ(log[0].bytes.size(), 1u);
    EXPECT_EQ(log[0].bytes[0].value, 0x75);
    EXPECT_TRUE(log[0].bytes[0].acked);

    EXPECT_EQ(log[1].address_byte, 0xD1);
    EXPECT_TRUE(log[1].read);
    EXPECT_TRUE(log[1].address_acked);
    EXPECT_TRUE(log[1].repeated_start);
    EXPECT_TRUE(log[1].stop_seen);
    EXPECT_EQ(log[1].reg, 0x75);
    ASSERT_EQ(log[1].bytes.size(), 1u);
    EXPECT_EQ(log[1].bytes[0].value, 0x68);
    EXPECT_FALSE(log[1].bytes[0].acked);  // the master's NACK ends the read
    EXPECT_LT(log[0].start, log[1].start);
    EXPECT_EQ(log[0].end, log[1].start);

    const auto acc = b.log.accesses();
    ASSERT_EQ(acc.size(), 1u);
    EXPECT_FALSE(acc[0].write);
    EXPECT_EQ(acc[0].reg, 0x75);
    EXPECT_EQ(acc[0].data, std::vector<std::uint8_t>{0x68});
}

TEST(Mpu6050Bus, LoggingCanBeTurnedOffWithoutChangingTheBus) {
    Bus b;
    b.log.set_log_transactions(false);
    EXPECT_EQ(b.m.read_reg(reg::WHO_AM_I), 0x68);
    EXPECT_TRUE(b.log.transactions().empty());
    EXPECT_EQ(b.monitor.starts(), 2u);  // the monitor keeps measuring
    b.log.set_log_transactions(true);
    EXPECT_EQ(b.m.read_reg(reg::WHO_AM_I), 0x68);
    EXPECT_EQ(b.log.accesses().size(), 1u);
}

TEST(Mpu6050Bus, ResetValues) {
    Bus b;
    EXPECT_EQ(b.m.read_reg(reg::PWR_MGMT_1), 0x40);
    for (std::uint8_t r : {reg::SMPLRT_DIV, reg::CONFIG, reg::GYRO_CONFIG, reg::ACCEL_CONFIG})
        EXPECT_EQ(b.m.read_reg(r), 0x00) << int(r);
}

TEST(Mpu6050Bus, WritesReadBackAndReadOnlyRegistersIgnoreWrites) {
    struct Case {
        std::uint8_t reg, value, expect;
    };
    // Read-only ones first, while the chip still sleeps and its outputs hold zero.
    const Case cases[] = {
        {reg::WHO_AM_I, 0x12, 0x68},     {reg::ACCEL_XOUT_H, 0x55, 0x00}, {reg::GYRO_XOUT_H + 5, 0x55, 0x00},
        {reg::SMPLRT_DIV, 0x07, 0x07},   {reg::CONFIG, 0x06, 0x06},       {reg::GYRO_CONFIG, 0x18, 0x18},
        {reg::ACCEL_CONFIG, 0x01, 0x01}, {reg::PWR_MGMT_1, 0x00, 0x00},
    };
    Bus b;
    for (const auto& c : cases) {
        EXPECT_TRUE(b.m.write_reg(c.reg, c.value));
        EXPECT_EQ(b.m.read_reg(c.reg), c.expect) << "register 0x" << std::hex << int(c.reg);
    }
    const auto acc = b.log.accesses();
    ASSERT_EQ(acc.size(), 2 * std::size(cases));
    EXPECT_TRUE(acc[0].write);
    EXPECT_EQ(acc[6].reg, reg::SMPLRT_DIV);
    EXPECT_EQ(acc[6].data, std::vector<std::uint8_t>{0x07});
    EXPECT_FALSE(acc[7].write);
}

TEST(Mpu6050Bus, BurstWriteAndBurstReadAutoIncrement) {
    Bus b;
    b.m.write_burst(reg::SMPLRT_DIV, {0x03, 0x05, 0x10, 0x08});
    EXPECT_EQ(b.dev.reg(reg::SMPLRT_DIV), 0x03);
    EXPECT_EQ(b.dev.reg(reg::CONFIG), 0x05);
    EXPECT_EQ(b.dev.reg(reg::GYRO_CONFIG), 0x10);
    EXPECT_EQ(b.dev.reg(reg::ACCEL_CONFIG), 0x08);

    const auto got = b.m.read_burst(reg::SMPLRT_DIV, 4);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0x03, 0x05, 0x10, 0x08}));
    const auto& rd = b.log.transactions().back();
    ASSERT_EQ(rd.bytes.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(rd.bytes[i].acked, i < 3) << i;

    // The pointer moved past the burst: a read without setting it continues there (0x1D).
    b.dev.poke(0x1D, 0xA7);
    b.m.start();
    b.m.send(0xD1);
    EXPECT_TRUE(b.m.wait_ack());
    EXPECT_EQ(b.m.read(), 0xA7);
    b.m.ack(true);
    b.m.stop();
}

TEST(Mpu6050Bus, OtherAddressesAreNotAcknowledgedAndChangeNothing) {
    Bus b;
    for (std::uint8_t addr_byte : {0xD2, 0xD3, 0xA0, 0x00}) {
        EXPECT_FALSE(b.m.write_reg(reg::SMPLRT_DIV, 0x44, addr_byte)) << int(addr_byte);
    }
    EXPECT_EQ(b.dev.reg(reg::SMPLRT_DIV), 0);
    EXPECT_EQ(b.m.read_reg(reg::WHO_AM_I, 0x69), 0xFF);  // nobody drives SDA
    const auto& log = b.log.transactions();
    EXPECT_FALSE(log.back().address_acked);
    EXPECT_EQ(log.back().address_byte, 0xD3);
}

TEST(Mpu6050Bus, SendOfA5ShowsItsBitsOnSdaAtTheRisingEdges) {
    sim::I2cBusLogConfig log_cfg;
    log_cfg.trace_bits = true;
    Bus b({}, 100, {}, log_cfg);
    b.m.start();
    b.m.send(0xA5);
    const auto& tr = b.log.bit_trace();
    ASSERT_EQ(tr.size(), 8u);
    const bool expect[8] = {1, 0, 1, 0, 0, 1, 0, 1};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(tr[i].sda_at_rise, expect[i]) << i;
        EXPECT_EQ(tr[i].sda_at_fall, expect[i]) << i;
    }
    // Address 0x52 is not this chip: it leaves the ninth clock high.
    EXPECT_FALSE(b.m.wait_ack());
}

TEST(Mpu6050Bus, UnacknowledgedTrafficIsStillLoggedAsSentOnTheWire) {
    Mpu6050::Config cfg;
    cfg.faults.address_nack_count = 1;
    Bus b(cfg);
    EXPECT_FALSE(b.m.write_reg(reg::SMPLRT_DIV, 0x07));
    const auto& tr = b.log.transactions().back();
    EXPECT_TRUE(tr.address_complete);
    EXPECT_EQ(tr.address_byte, 0xD0);
    EXPECT_FALSE(tr.address_acked);
    ASSERT_EQ(tr.bytes.size(), 2u);
    EXPECT_EQ(tr.bytes[0].value, reg::SMPLRT_DIV);
    EXPECT_EQ(tr.bytes[1].value, 0x07);
    EXPECT_FALSE(tr.bytes[0].acked);
    EXPECT_FALSE(tr.bytes[1].acked);
    EXPECT_TRUE(tr.stop_seen);
    const auto acc = b.log.accesses();
    ASSERT_EQ(acc.size(), 1u);
    EXPECT_TRUE(acc[0].write);
    EXPECT_EQ(b.dev.reg(reg::SMPLRT_DIV), 0);
}

TEST(Mpu6050Bus, PinSetUpGlitchBeforeTheFirstAccessDoesNotDisturbIt) {
    // Configuring both pins as open-drain outputs while their output bits are 0 pulls SDA, then SCL,
    // low at the same instant (a START with no address), before they are released.
    Bus b;
    b.m.sda(false);
    b.m.scl(false);
    b.m.sda(true);
    b.m.scl(true);
    b.m.delay();
    EXPECT_TRUE(b.m.write_reg(reg::PWR_MGMT_1, 0x00));
    EXPECT_EQ(b.m.read_reg(reg::PWR_MGMT_1), 0x00);
    const auto acc = b.log.accesses();
    ASSERT_EQ(acc.size(), 2u);
    EXPECT_TRUE(acc[0].write);
    EXPECT_EQ(acc[0].reg, reg::PWR_MGMT_1);
    EXPECT_FALSE(acc[1].write);
    EXPECT_FALSE(b.log.transactions().front().address_complete);
}

// A master that raises SCL and samples SDA a chosen time after SCL fell, to probe t_VD.
std::uint8_t read_sampling_after(rigtest::SoftMaster& m, sim::Cycles after_fall) {
    std::uint8_t v = 0;
    m.sda(true);
    for (int i = 0; i < 8; ++i) {
        m.scl(false);
        m.wait(after_fall);
        m.scl(true);
        v = static_cast<std::uint8_t>((v << 1) | (m.read_sda() ? 1 : 0));
        m.delay();
    }
    m.scl(false);
    return v;
}

TEST(Mpu6050Bus, MasterSamplingBeforeDataValidReadsThePreviousBit) {
    struct Case {
        sim::Cycles after_fall;  // 72 MHz cycles, plus two cycles per store
        std::uint8_t expect;
        bool hazard;
    };
    // WHO_AM_I = 0110 1000. Sampled ~100 ns after each fall, each bit is the one before it, and the
    // first is the ACK (low): 0011 0100.
    const Case cases[] = {{5, 0x34, true}, {70, 0x68, false}};
    for (const auto& c : cases) {
        Bus b;
        b.m.begin_read(reg::WHO_AM_I);
        EXPECT_EQ(read_sampling_after(b.m, c.after_fall), c.expect) << c.after_fall;
        b.m.ack(true);
        b.m.stop();
        EXPECT_EQ(b.slave.stale_reads() > 0, c.hazard) << c.after_fall;
        EXPECT_EQ(b.monitor.early_samples() > 0, c.hazard) << c.after_fall;
    }
}

TEST(Mpu6050Bus, DataValidTimeIsASetting) {
    Bus b;
    b.slave.set_t_vd_ns(50);  // at run time; the monitor's early-sample threshold follows
    b.m.begin_read(reg::WHO_AM_I);
    EXPECT_EQ(read_sampling_after(b.m, 5), 0x68);
    EXPECT_EQ(b.slave.stale_reads(), 0u);
    EXPECT_EQ(b.monitor.early_samples(), 0u);
}

// ------------------------------------------------------------------------------------------ faults

TEST(Mpu6050Faults, AbsentDeviceNeverAcksAndNeverDrives) {
    Mpu6050::Config cfg;
    cfg.faults.absent = true;
    Bus b(cfg);
    EXPECT_FALSE(b.m.write_reg(reg::PWR_MGMT_1, 0x00));
    EXPECT_EQ(b.m.read_reg(reg::WHO_AM_I), 0xFF);
    EXPECT_EQ(b.dev.reg(reg::PWR_MGMT_1), 0x40);
    for (const auto& tr : b.log.transactions()) EXPECT_FALSE(tr.address_acked);
}

TEST(Mpu6050Faults, AddressNackForNAddressBytesThenNormal) {
    Mpu6050::Config cfg;
    cfg.faults.address_nack_count = 2;
    Bus b(cfg);
    EXPECT_FALSE(b.m.write_reg(reg::SMPLRT_DIV, 0x01));
    EXPECT_FALSE(b.m.write_reg(reg::SMPLRT_DIV, 0x02));
    EXPECT_EQ(b.dev.reg(reg::SMPLRT_DIV), 0);  // unacknowledged writes do not land
    EXPECT_TRUE(b.m.write_reg(reg::SMPLRT_DIV, 0x03));
    EXPECT_EQ(b.dev.reg(reg::SMPLRT_DIV), 3);
    EXPECT_EQ(b.dev.faults().address_nack_count, 0u);

    b.dev.faults().address_nack_always = true;  // set at run time
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(b.m.write_reg(reg::SMPLRT_DIV, 0x04));
    b.dev.faults().address_nack_always = false;
    EXPECT_TRUE(b.m.write_reg(reg::SMPLRT_DIV, 0x05));
}

TEST(Mpu6050Faults, WrongWhoAmIForTheFirstReads) {
    struct Case {
        std::uint32_t n;
        std::uint8_t value;
    };
    for (const Case c : {Case{2, 0xFF}, Case{1, 0x12}, Case{0, 0xFF}}) {
        Mpu6050::Config cfg;
        cfg.faults.who_am_i_wrong_reads = c.n;
        cfg.faults.who_am_i_wrong_value = c.value;
        Bus b(cfg);
        for (std::uint32_t i = 0; i < c.n; ++i) EXPECT_EQ(b.m.read_reg(reg::WHO_AM_I), c.value) << i;
        EXPECT_EQ(b.m.read_reg(reg::WHO_AM_I), 0x68);
        EXPECT_EQ(b.m.read_reg(reg::WHO_AM_I), 0x68);
        EXPECT_EQ(b.m.read_reg(reg::PWR_MGMT_1), 0x40);  // other registers unaffected
    }
}

TEST(Mpu6050Faults, FirmwareInitLoopWithWrongIdentityTwiceMakesThreePasses) {
    Mpu6050::Config cfg;
    cfg.faults.who_am_i_wrong_reads = 2;
    Bus b(cfg);
    const std::pair<std::uint8_t, std::uint8_t> writes[] = {{reg::PWR_MGMT_1, 0x00},
                                                            {reg::SMPLRT_DIV, 0x07},
                                                            {reg::CONFIG, 0x06},
                                                            {reg::GYRO_CONFIG, 0x18},
                                                            {reg::ACCEL_CONFIG, 0x01}};
    int passes = 0;
    do {
        for (auto [r, v] : writes) b.m.write_reg(r, v);
        ++passes;
    } while (b.m.read_reg(reg::WHO_AM_I) != 0x68 && passes < 10);
    EXPECT_EQ(passes, 3);
    const auto acc = b.log.accesses();
    ASSERT_EQ(acc.size(), 18u);
    for (int p = 0; p < 3; ++p) {
        for (int i = 0; i < 5; ++i) {
            const auto& a = acc[p * 6 + i];
            EXPECT_TRUE(a.write);
            EXPECT_EQ(a.reg, writes[i].first);
            EXPECT_EQ(a.data, std::vector<std::uint8_t>{writes[i].second});
        }
        EXPECT_FALSE(acc[p * 6 + 5].write);
        EXPECT_EQ(acc[p * 6 + 5].reg, reg::WHO_AM_I);
    }
}

TEST(Mpu6050Faults, DataStuckAtFfStillAcknowledges) {
    Mpu6050::Config cfg;
    cfg.faults.data_stuck_ff = true;
    Bus b(cfg);
    EXPECT_TRUE(b.m.write_reg(reg::SMPLRT_DIV, 0x07));
    EXPECT_EQ(b.m.read_reg(reg::WHO_AM_I), 0xFF);
    EXPECT_EQ(b.m.read_burst(reg::SMPLRT_DIV, 3), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}));
    b.dev.faults().data_stuck_ff = false;
    EXPECT_EQ(b.m.read_reg(reg::SMPLRT_DIV), 0x07);
}

TEST(Mpu6050Faults, SdaHeldLowReadsZerosAndLooksAcknowledged) {
    Bus b;
    ASSERT_EQ(b.m.read_reg(reg::WHO_AM_I), 0x68);
    b.dev.faults().sda_held_low = true;
    // The master's own ones never reach the line: it reads 0 and takes every ninth clock as an ACK, while
    // the chip, seeing an address of 0x00, stays out of it: the write does not land.
    EXPECT_TRUE(b.m.write_reg(reg::SMPLRT_DIV, 0x07));
    EXPECT_EQ(b.m.read_reg(reg::WHO_AM_I), 0x00);
    EXPECT_EQ(b.dev.reg(reg::SMPLRT_DIV), 0);
    EXPECT_FALSE(b.slave.sda_level(b.m.now()));
    b.dev.faults().sda_held_low = false;
    EXPECT_TRUE(b.slave.sda_level(b.m.now()));
}

// --------------------------------------------------------------------------------- bus timing

TEST(Mpu6050Bus, MonitorFindsTheShortLowPhaseBeforeTheFirmwaresRepeatedStart) {
    // The firmware's sequences as they were before its repeated START got a delay before SCL rises, at
    // 100 cycles per delay (1.4 us phases). After an acknowledged ninth clock the master raises SCL for
    // the repeated START two stores after lowering it, so that one low phase is short and the chip's
    // ACK release lands while SCL is high; every other phase conforms.
    Bus fw;
    fw.m.write_reg(reg::PWR_MGMT_1, 0);
    fw.m.read_reg(reg::WHO_AM_I);
    const auto& mon = fw.monitor;
    EXPECT_EQ(mon.starts(), 3u);
    EXPECT_EQ(mon.repeated_starts(), 1u);
    EXPECT_EQ(mon.stops(), 2u);
    EXPECT_EQ(mon.stats(sim::I2cParam::Low).violations, 1u) << mon.report();
    EXPECT_LT(mon.stats(sim::I2cParam::Low).min_ns, 100.0);
    EXPECT_EQ(mon.late_slave_changes(), 1u);
    for (auto p : {sim::I2cParam::High, sim::I2cParam::HdSta, sim::I2cParam::SuSta, sim::I2cParam::SuSto,
                   sim::I2cParam::SuDat, sim::I2cParam::Buf})
        EXPECT_EQ(mon.stats(p).violations, 0u) << sim::I2cTimingMonitor::name(p);
    EXPECT_EQ(mon.early_samples(), 0u);

    // The same with one more delay after the acknowledge: the whole exchange conforms.
    Bus padded;
    padded.m.pad_after_ack(true);
    padded.m.write_reg(reg::PWR_MGMT_1, 0);
    EXPECT_EQ(padded.m.read_reg(reg::WHO_AM_I), 0x68);
    EXPECT_TRUE(padded.monitor.conforms()) << padded.monitor.report();
    EXPECT_LE(padded.monitor.scl_max_hz(), 400e3);
    EXPECT_GT(padded.monitor.scl_max_hz(), 100e3);

    // A fast master (45 cycles, 0.63 us per delay): low phases too short, and above 400 kHz.
    Bus fast({}, 45);
    fast.m.write_reg(reg::SMPLRT_DIV, 1);
    EXPECT_EQ(fast.dev.reg(reg::SMPLRT_DIV), 1);  // writes still land: the chip samples at the rise
    fast.m.read_burst(reg::SMPLRT_DIV, 2);
    const auto& f = fast.monitor;
    EXPECT_FALSE(f.conforms());
    EXPECT_GT(f.stats(sim::I2cParam::Low).violations, 10u);
    EXPECT_GT(f.scl_max_hz(), 400e3);
}

TEST(Mpu6050Bus, RepeatedStartWhileTheChipStillHoldsItsAckIsMissed) {
    // With 0.63 us delays the firmware's repeated START pulls SDA low before the chip has released
    // its ACK (t_VD after SCL fell): the line never falls, the chip sees no START, and the read fails.
    struct Case {
        double t_vd_ns;
        bool read_ok;
    };
    for (const Case c : {Case{900, false}, Case{300, true}}) {
        sim::I2cSlaveConfig pins;
        pins.t_vd_ns = c.t_vd_ns;
        Bus b({}, 45, pins);
        EXPECT_EQ(b.m.read_reg(reg::WHO_AM_I) == 0x68, c.read_ok) << c.t_vd_ns;
        const auto& log = b.log.transactions();
        EXPECT_EQ(log.size(), c.read_ok ? 2u : 1u) << c.t_vd_ns;
        // In both the ACK release lands after SCL rose; only the slow one also hides the START.
        EXPECT_GT(b.monitor.late_slave_changes(), 0u) << c.t_vd_ns;
    }
}

}  // namespace
