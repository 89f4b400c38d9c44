#include "sim/periph/gpio.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "sim/core/fault.hpp"

namespace {

using sim::Drive;
using sim::Gpio;
using sim::Port;

// A device on the bus: records what the MCU drives and pulls the line low when told to.
struct Recorder : sim::PinDevice {
    struct Call {
        unsigned pin;
        Drive drive;
        sim::Cycles t;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    bool hold_low = false;
    void on_mcu_drive(Port, unsigned pin, Drive d, sim::Cycles t) override { calls.push_back({pin, d, t}); }
    bool pulls_low(Port, unsigned, sim::Cycles) const override { return hold_low; }
};

struct GpioB : ::testing::Test {
    sim::Clock clock;
    Gpio port{Port::B, Gpio::kBaseB, clock};
    std::uint32_t idr() { return port.read(Gpio::IDR, 4); }
};

TEST_F(GpioB, OpenDrainBusWithPullUpAndADevicePullingLow) {
    Recorder dev;
    port.attach(14, &dev);
    port.set_bus_pull_up(14, true);
    clock.set_now(100);
    // PB14/PB15 open-drain 50 MHz, as the I2C set-up does; ODR still 0, so the line is pulled low.
    port.write(Gpio::CRH, 4, (port.read(Gpio::CRH, 4) & 0x00FFFFFF) | 0x77000000);
    EXPECT_EQ(port.mcu_drive(14), Drive::Low);
    EXPECT_FALSE(port.level(14));
    clock.set_now(200);
    port.write(Gpio::ODR, 4, 1u << 14);  // release
    EXPECT_EQ(port.mcu_drive(14), Drive::Released);
    EXPECT_TRUE(port.level(14));
    EXPECT_EQ((idr() >> 14) & 1u, 1u);
    dev.hold_low = true;
    EXPECT_FALSE(port.level(14));
    EXPECT_EQ((idr() >> 14) & 1u, 0u);  // the output's input register shows the device's low
    clock.set_now(300);
    port.write(Gpio::ODR, 4, 1u << 14);  // same value: nothing to tell
    port.write(Gpio::BRR, 4, 1u << 14);

    const std::vector<Recorder::Call> want{
        {14, Drive::Low, 100}, {14, Drive::Released, 200}, {14, Drive::Low, 300}};
    EXPECT_EQ(dev.calls, want);
}

TEST_F(GpioB, BsrrSetWinsOverReset) {
    port.write(Gpio::ODR, 4, 0x00F0);
    // Reset bits 0, 4, 5 and set bits 0, 4 in one write.
    port.write(Gpio::BSRR, 4, (0x0031u << 16) | 0x0011u);
    EXPECT_EQ(port.read(Gpio::ODR, 4), 0x00D1u);
    port.write(Gpio::BRR, 4, 0x0081);
    EXPECT_EQ(port.read(Gpio::ODR, 4), 0x0050u);
    EXPECT_EQ(port.read(Gpio::BSRR, 4), 0u);
}

TEST_F(GpioB, InputRegisterSamplesOutputsToo) {
    Recorder dev;
    dev.hold_low = true;
    port.attach(0, &dev);
    port.write(Gpio::CRL, 4, 0x44444433);  // PB0, PB1 push-pull outputs
    port.write(Gpio::ODR, 4, 0x1);
    // A push-pull output driving high wins over a device pulling low; the low one reads low.
    EXPECT_EQ(idr() & 3u, 1u);
    port.write(Gpio::ODR, 4, 0x2);
    EXPECT_EQ(idr() & 3u, 2u);
}

// What the MCU drives for each pin configuration.
struct DriveCase {
    std::uint32_t nibble;
    bool odr, af;
    Drive want;
};

TEST_F(GpioB, DriveFollowsTheConfigurationNibble) {
    const DriveCase cases[] = {
        {0x3, true, false, Drive::High},      {0x3, false, true, Drive::Low},       // push-pull uses ODR
        {0x1, true, false, Drive::High},      {0x7, true, false, Drive::Released},  // open-drain
        {0x7, false, true, Drive::Low},       {0xB, false, true, Drive::High},      // AF uses the peripheral
        {0xB, true, false, Drive::Low},       {0xF, false, true, Drive::Released},
        {0xF, true, false, Drive::Low},       {0x4, true, false, Drive::Released},  // inputs never drive
        {0x8, false, false, Drive::Released}, {0x0, true, true, Drive::Released},
    };
    for (const auto& c : cases) {
        port.write(Gpio::CRL, 4, 0x44444440 | c.nibble);
        port.write(Gpio::ODR, 4, c.odr ? 1 : 0);
        port.set_af_output(0, c.af);
        EXPECT_EQ(port.mcu_drive(0), c.want) << "nibble " << c.nibble << " odr " << c.odr << " af " << c.af;
        EXPECT_EQ(port.is_af_output(0), (c.nibble & 0x3) != 0 && (c.nibble & 0x8) != 0);
    }
}

TEST_F(GpioB, InputPullsAndAnalogMode) {
    // Input with pull: ODR picks up or down.
    port.write(Gpio::CRL, 4, 0x44444488);
    port.write(Gpio::ODR, 4, 0x1);
    EXPECT_TRUE(port.level(0));
    EXPECT_FALSE(port.level(1));
    // Floating input with no pull anywhere reads low; a bus pull-up raises it.
    port.write(Gpio::CRL, 4, 0x44444444);
    EXPECT_FALSE(port.level(0));
    port.set_bus_pull_up(0, true);
    EXPECT_TRUE(port.level(0));
    // Analog input: the digital input is off.
    port.write(Gpio::CRL, 4, 0x44444440);
    EXPECT_EQ(idr() & 1u, 0u);
}

TEST_F(GpioB, AlternateFunctionDriveChangesAreTold) {
    Recorder dev;
    port.attach(1, &dev);
    port.write(Gpio::CRL, 4, 0x444444B4);  // PB1 AF push-pull: timer output starts low
    clock.set_now(50);
    port.set_af_output(1, true);
    port.write(Gpio::ODR, 4, 0x0);  // ODR does not touch an AF pin
    clock.set_now(60);
    port.set_af_output(1, false);
    const std::vector<Recorder::Call> want{{1, Drive::Low, 0}, {1, Drive::High, 50}, {1, Drive::Low, 60}};
    EXPECT_EQ(dev.calls, want);
}

TEST_F(GpioB, GatedPortIgnoresAccessWhileItsClockIsOff) {
    port.set_clocked(false);
    port.write(Gpio::CRH, 4, 0x77444444);
    port.write(Gpio::ODR, 4, 0xFFFF);
    EXPECT_EQ(port.read(Gpio::CRH, 4), 0u);
    port.set_clocked(true);
    EXPECT_EQ(port.read(Gpio::CRH, 4), 0x44444444u);
    EXPECT_EQ(port.read(Gpio::ODR, 4), 0u);
    port.write(Gpio::ODR, 4, 0x8000);
    EXPECT_EQ(port.read(Gpio::ODR, 4), 0x8000u);
}

TEST_F(GpioB, ResetValuesAndUnmodelledAccess) {
    EXPECT_EQ(port.read(Gpio::CRL, 4), 0x44444444u);
    EXPECT_EQ(port.read(Gpio::CRH, 4), 0x44444444u);
    EXPECT_EQ(port.read(Gpio::ODR, 4), 0u);
    EXPECT_EQ(port.name(), "GPIOB");
    EXPECT_THROW(port.read(0x1C, 4), sim::UnmodelledRegister);
    EXPECT_THROW(port.write(Gpio::ODR, 2, 1), sim::UnmodelledRegister);
}

}  // namespace
