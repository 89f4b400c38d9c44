// Bus primitives at pin level: the master's SDA/SCL output bits, an open-drain device that can pull
// SDA low, and the sampled level seen through the input register.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

#include "kel_device.h"
#include "kel_i2c.h"

namespace {

constexpr uint32_t kSda = 14;
constexpr uint32_t kScl = 15;

struct Lines : HostBus {
    struct Level {
        int sda, scl;  // line levels after a change of an output bit
        bool operator==(const Level&) const = default;
        friend void PrintTo(const Level& l, std::ostream* os) {
            *os << "{sda " << l.sda << ", scl " << l.scl << "}";
        }
    };
    std::vector<Level> levels;
    std::vector<int> sda_at_scl_rise;  // SDA line level at every rising SCL edge
    unsigned sda_samples = 0;
    // Device pull on SDA for the given count of SCL rising edges so far: true pulls low.
    std::function<bool(unsigned)> device_pulls_low = [](unsigned) { return false; };
    unsigned rises = 0;

    int sda_line() const { return ((GPIOB->ODR.v >> kSda) & 1u) && !device_pulls_low(rises) ? 1 : 0; }
    int scl_line() const { return (GPIOB->ODR.v >> kScl) & 1u; }

    void write_bit(HostReg& reg, uint32_t bit, uint32_t value) override {
        ASSERT_EQ(&reg, &GPIOB->ODR) << "only port B output bits are driven";
        ASSERT_TRUE(bit == kSda || bit == kScl);
        const int scl_before = scl_line();
        HostBus::write_bit(reg, bit, value);
        if (bit == kScl && !scl_before && scl_line()) {
            sda_at_scl_rise.push_back(sda_line());
            rises++;
        }
        levels.push_back({sda_line(), scl_line()});
    }
    uint32_t read_bit(HostReg& reg, uint32_t bit) override {
        EXPECT_EQ(&reg, &GPIOB->IDR);
        EXPECT_EQ(bit, kSda);
        sda_samples++;
        return static_cast<uint32_t>(sda_line());
    }
};

class I2c : public ::testing::Test {
  protected:
    void SetUp() override {
        host_reset_registers();
        GPIOB->ODR.v = (1u << kSda) | (1u << kScl);  // idle bus
        host_bus = &lines;
    }
    void TearDown() override { host_reset_registers(); }
    Lines lines;
};

TEST_F(I2c, InitConfiguresOpenDrainAndReleasesBothLines) {
    GPIOB->ODR.v = 0;
    IIC_init();
    EXPECT_EQ(GPIOB->CRH.v, 0x77444444u);
    EXPECT_EQ(RCC->APB2ENR.v & 0x8u, 0x8u);
    EXPECT_EQ(lines.sda_line(), 1);
    EXPECT_EQ(lines.scl_line(), 1);
    // A second init keeps the configuration and never pulls a line low.
    lines.levels.clear();
    IIC_init();
    EXPECT_EQ(GPIOB->CRH.v, 0x77444444u);
    for (const auto& l : lines.levels) EXPECT_TRUE(l.sda == 1 && l.scl == 1);
}

TEST_F(I2c, StartFallsSdaWhileSclHigh) {
    IIC_Start();
    EXPECT_EQ(lines.levels, (std::vector<Lines::Level>{{1, 1}, {1, 1}, {0, 1}, {0, 0}}));
}

TEST_F(I2c, StopRaisesSdaWhileSclHigh) {
    IIC_Start();
    lines.levels.clear();
    IIC_Stop();
    EXPECT_EQ(lines.levels, (std::vector<Lines::Level>{{0, 0}, {0, 0}, {0, 1}, {1, 1}}));
}

TEST_F(I2c, SendClocksMostSignificantBitFirst) {
    const std::pair<uint8_t, std::vector<int>> cases[] = {
        {0xA5, {1, 0, 1, 0, 0, 1, 0, 1}},
        {0x00, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0xD0, {1, 1, 0, 1, 0, 0, 0, 0}},
    };
    for (const auto& [byte, bits] : cases) {
        IIC_Start();
        lines.sda_at_scl_rise.clear();
        IIC_Send(byte);
        EXPECT_EQ(lines.sda_at_scl_rise, bits) << int(byte);
        EXPECT_EQ(lines.scl_line(), 0);
        EXPECT_EQ(lines.sda_line(), byte & 1);
        IIC_Stop();
    }
}

TEST_F(I2c, SdaChangesOnlyWhileSclIsLowInsideAByte) {
    IIC_Start();
    lines.levels.clear();
    IIC_Send(0x5A);
    for (size_t n = 1; n < lines.levels.size(); n++) {
        if (lines.levels[n].sda != lines.levels[n - 1].sda) {
            EXPECT_EQ(lines.levels[n].scl, 0) << n;
        }
    }
}

TEST_F(I2c, WaitAckReleasesSdaAndSamplesOnce) {
    struct Case {
        bool device_acks;
        uint8_t result;
    };
    for (const Case c : {Case{true, 1}, Case{false, 0}}) {
        IIC_Start();
        IIC_Send(0x00);  // leaves SDA low
        lines.sda_at_scl_rise.clear();
        lines.sda_samples = 0;
        const unsigned ninth = lines.rises;
        lines.device_pulls_low = [&](unsigned rises) { return c.device_acks && rises == ninth + 1; };
        // Before the ninth clock rises the master has let SDA go.
        EXPECT_EQ(IIC_Wait_Ack(), c.result);
        ASSERT_EQ(lines.sda_at_scl_rise.size(), 1u);
        EXPECT_EQ((GPIOB->ODR.v >> kSda) & 1u, 1u);
        EXPECT_EQ(lines.sda_samples, 1u);
        EXPECT_EQ(lines.scl_line(), 0);
        lines.device_pulls_low = [](unsigned) { return false; };
        IIC_Stop();
    }
}

TEST_F(I2c, ReadSamplesEightBitsFirstIsBit7) {
    const uint8_t patterns[] = {0xFF, 0x00, 0xA5, 0x80, 0x01};
    for (uint8_t pattern : patterns) {
        IIC_Start();
        const unsigned base = lines.rises;
        // The device puts bit 7 - k on SDA for the (k+1)-th clock of the byte.
        lines.device_pulls_low = [&](unsigned rises) {
            if (rises <= base || rises > base + 8) return false;
            const unsigned k = rises - base - 1;
            return ((pattern >> (7 - k)) & 1u) == 0;
        };
        lines.sda_samples = 0;
        EXPECT_EQ(IIC_Read(), pattern);
        EXPECT_EQ(lines.sda_samples, 8u);
        EXPECT_EQ(lines.scl_line(), 0);
        EXPECT_EQ((GPIOB->ODR.v >> kSda) & 1u, 1u);
        lines.device_pulls_low = [](unsigned) { return false; };
        IIC_Stop();
    }
}

TEST_F(I2c, MasterAckDrivesSdaForOneClock) {
    for (uint8_t ack : {0, 1, 2, 3}) {
        IIC_Start();
        lines.sda_at_scl_rise.clear();
        IIC_Ack(ack);
        ASSERT_EQ(lines.sda_at_scl_rise.size(), 1u);
        EXPECT_EQ(lines.sda_at_scl_rise[0], ack & 1) << int(ack);
        EXPECT_EQ(lines.scl_line(), 0);
        IIC_Stop();
    }
}

TEST_F(I2c, RepeatedStartAfterAcknowledge) {
    IIC_Start();
    IIC_Send(0xD0);
    IIC_Wait_Ack();
    lines.levels.clear();
    IIC_Start();
    ASSERT_EQ(lines.levels.size(), 4u);
    EXPECT_EQ(lines.levels[1].scl, 1);
    EXPECT_EQ(lines.levels[1].sda, 1);
    EXPECT_EQ(lines.levels[2].scl, 1);
    EXPECT_EQ(lines.levels[2].sda, 0);
}

}  // namespace
