// Functions of the ARM image itself, called on an emulated core: the arithmetic and text output
// must be the same bits as specified on the target, not only in the host build.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "image_runner.h"

namespace {

using rigtest::ImageRunner;

using namespace std::string_literals;

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

constexpr uint32_t kTim3 = 0x40000400, kUsart1 = 0x40013800;

class ArmFunctions : public rigtest::ImageRunnerSuite {
  protected:
    void SetUp() override {
        ImageRunnerSuite::SetUp();
        if (!HasFatalFailure()) boot_state();
    }
    // RAM as after reset; USART1 idle with TC set.
    void boot_state() {
        cpu->reset(0xA5);
        cpu->load_ram_image();
        cpu->write16(kUsart1, 0xC0);
    }
};

TEST_F(ArmFunctions, FloatTextOnTarget) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        std::string sent;
        uint32_t result;
    } cases[] = {
        {0.0f, "0.0000\0"s, 7},       {-0.0f, "0.0000\0"s, 7},       {-0.5f, "-0.5000\0"s, 7},
        {-0.00001f, "-0.0000\0"s, 7}, {1.0f, "1.0000\0"s, 7},        {12.345f, "12.3450\0"s, 8},
        {-3.14159f, "-3.1415\0"s, 7}, {179.9999f, "179.9998\0"s, 9}, {-180.01f, "-180.0099\0"s, 9},
        {nan, "0.0000\0"s, 7},        {-nan, "0.0000\0"s, 7},        {256.0f, "999.9999\0"s, 9},
        {-inf, "-999.9999\0"s, 9},    {100.0f, "100.0000\0"s, 9},
    };
    for (const auto& c : cases) {
        cpu->tx.clear();
        const uint32_t sp = ImageRunner::kStackTop - 0x400;
        const uint32_t r = cpu->call("uart_Float2Char", {bits(c.value)});
        ASSERT_TRUE(cpu->ok()) << cpu->error();
        EXPECT_EQ(cpu->tx, c.sent) << c.value;
        EXPECT_EQ(r & 0xFFu, c.result) << c.value;
        EXPECT_LT(cpu->highest_write, sp) << "nothing written into the caller's frame";
    }
}

TEST_F(ArmFunctions, FloatTextSweepOnTargetStaysInItsField) {
    uint32_t lcg = 99u;
    for (uint32_t sign = 0; sign < 2; sign++) {
        for (uint32_t exponent = 0; exponent < 256; exponent += 3) {
            for (int m = 0; m < 3; m++) {
                lcg = lcg * 1664525u + 1013904223u;
                const uint32_t pattern = (sign << 31) | (exponent << 23) | (m == 0 ? 0u : lcg >> 9);
                cpu->tx.clear();
                const uint32_t sp = ImageRunner::kStackTop - 0x400;
                const uint32_t r = cpu->call("uart_Float2Char", {pattern}) & 0xFFu;
                ASSERT_TRUE(cpu->ok()) << cpu->error();
                SCOPED_TRACE(::testing::Message() << std::hex << pattern);
                ASSERT_LE(cpu->tx.size(), 10u);
                ASSERT_GE(r, 7u);
                ASSERT_LE(r, 9u);
                ASSERT_EQ(cpu->tx.back(), '\0');
                ASSERT_LT(cpu->highest_write, sp);
            }
        }
    }
}

TEST_F(ArmFunctions, ShortAndIntTextOnTarget) {
    const std::pair<int16_t, std::string> shorts[] = {
        {0, "00000"}, {1620, "01620"}, {3600, "03600"}, {32767, "32767"}, {-5, "-----"}};
    for (const auto& [k, sent] : shorts) {
        cpu->tx.clear();
        cpu->call("uart_short2char", {static_cast<uint32_t>(static_cast<int32_t>(k))});
        EXPECT_EQ(cpu->tx, sent) << k;
    }
    const std::pair<uint32_t, std::string> ints[] = {{0u, "0000000000"}, {4294967295u, "4294967295"}};
    for (const auto& [k, sent] : ints) {
        cpu->tx.clear();
        cpu->call("uart_int2char", {k});
        EXPECT_EQ(cpu->tx, sent) << k;
    }
}

TEST_F(ArmFunctions, SerialInitOnTarget) {
    cpu->write32(0x40010804, 0x44444444u);  // GPIOA->CRH at reset
    cpu->call("uart_init", {72, 115200});
    ASSERT_TRUE(cpu->ok()) << cpu->error();
    EXPECT_EQ(cpu->read16(kUsart1 + 0x08), 0x0271);
    EXPECT_EQ(cpu->read16(kUsart1 + 0x0C), 0x212C);
    EXPECT_EQ(cpu->read32(0x40010804), 0x444448B4u);
    EXPECT_EQ(cpu->read32(0x40021018) & 0x4004u, 0x4004u);
    EXPECT_EQ(cpu->read32(0xE000E104), 1u << 5);
    EXPECT_EQ(cpu->read8(0xE000E400 + 37), 0x30);
    // Through the descriptor, with the configured words.
    boot_state();
    cpu->write32(0x40010804, 0x44444444u);
    const uint32_t desc = cpu->addr("kel_uart_module_st");
    const uint32_t init = cpu->read32(desc + 8);
    const uint32_t confs = cpu->read32(desc + 4);
    EXPECT_EQ(confs, cpu->addr("kel_uart_conf"));
    cpu->set_reg(sim::Reg::R0, confs);
    cpu->set_reg(sim::Reg::LR, ImageRunner::kReturnTrap | 1u);
    cpu->set_reg(sim::Reg::SP, ImageRunner::kStackTop - 0x400);
    ASSERT_TRUE(cpu->run(init, ImageRunner::kReturnTrap)) << cpu->error();
    EXPECT_EQ(cpu->reg(sim::Reg::R0) & 0xFFu, 0u);
    EXPECT_EQ(cpu->read16(kUsart1 + 0x08), 0x0271);
}

TEST_F(ArmFunctions, MotorPwmInitOnTarget) {
    cpu->write32(0x40010800, 0x44444444u);
    cpu->write32(0x40010C00, 0x44444444u);
    cpu->call("motor_PWM_Init", {36000, 40});
    ASSERT_TRUE(cpu->ok()) << cpu->error();
    EXPECT_EQ(cpu->read16(kTim3 + 0x2C), 35999);
    EXPECT_EQ(cpu->read16(kTim3 + 0x28), 39);
    EXPECT_EQ(cpu->read16(kTim3 + 0x18), 0x6868);
    EXPECT_EQ(cpu->read16(kTim3 + 0x1C), 0x6868);
    EXPECT_EQ(cpu->read16(kTim3 + 0x20), 0x1111);
    EXPECT_EQ(cpu->read16(kTim3 + 0x00), 0x0081);
    EXPECT_EQ(cpu->read32(0x40010800), 0xBB444444u);
    EXPECT_EQ(cpu->read32(0x40010C00), 0x444444BBu);
    EXPECT_EQ(cpu->read32(0x4001080C), 0xC0u);
    EXPECT_EQ(cpu->read32(0x40010C0C), 0x3u);
    EXPECT_EQ(cpu->read32(0x4002101C), 0x2u);
    EXPECT_EQ(cpu->read32(0x40021018), 0xCu);
}

TEST_F(ArmFunctions, PidOnTarget) {
    struct Step {
        float angle, rate;
        int16_t output;
        uint16_t ch1, ch2;
        float i;
    };
    const std::vector<std::vector<Step>> sequences = {
        {{10, 5, 49, 1699, 1620, 10}, {10, 5, 55, 1754, 1620, 20}},
        {{-2.5f, 0, -10, 1640, 1660, -2.5f}},
        {{1, -1, 2, 1652, 1648, 1}},
        {{10, 0, 43, 1693, 1620, 10},
         {10, 0, 50, 1743, 1620, 20},
         {10, 0, 60, 1803, 1620, 30},
         {10, 0, 60, 1863, 1620, 30},
         {10, 0, 60, 1923, 1620, 30}},
    };
    const uint32_t pid = cpu->addr("kel_pid");
    for (const auto& seq : sequences) {
        boot_state();
        cpu->write16(kTim3 + 0x38, 1650);
        cpu->write16(kTim3 + 0x40, 1650);
        for (size_t n = 0; n < seq.size(); n++) {
            const Step& s = seq[n];
            SCOPED_TRACE(::testing::Message() << "angle " << s.angle << " call " << n + 1);
            cpu->writef(cpu->addr("g_Roll"), s.angle);
            cpu->writef(cpu->addr("kel_euler"), s.rate);
            cpu->call("pid_SingleAxis", {pid, bits(0.0f)});
            ASSERT_TRUE(cpu->ok()) << cpu->error();
            EXPECT_EQ(static_cast<int16_t>(cpu->read16(pid + 32)), s.output);
            EXPECT_EQ(cpu->readf(pid + 24), s.i);
            EXPECT_EQ(cpu->read16(kTim3 + 0x38), s.ch1);
            EXPECT_EQ(cpu->read16(kTim3 + 0x40), s.ch2);
            EXPECT_EQ(cpu->readf(pid + 4), s.angle);  // OutterLast
            EXPECT_EQ(cpu->readf(pid + 0), s.rate);   // InnerLast
        }
    }
}

struct Angles {
    float pitch, roll, yaw;
};

TEST_F(ArmFunctions, EstimatorOnTargetFromBoot) {
    const struct {
        float sample[6];
        double pitch, roll, yaw, tol;
    } cases[] = {
        {{0, 0, 0, 0, 0, 9.8f}, 0.0, 0.0, 0.0, 0.0},
        {{10, 0, 0, 0, 0, 9.8f}, 0.0, 1.14596, 0.0, 2e-5},
        {{0, 0, 0, 0, 9.8f, 0}, 0.0, 11.4223, 0.0, 2e-4},
        {{10, 20, 30, 0, 0, 9.8f}, 2.22071, 1.21305, 3.46082, 2e-5},
    };
    for (const auto& c : cases) {
        boot_state();
        const float* s = c.sample;
        cpu->call("IMU_Comput", {bits(s[0]), bits(s[1]), bits(s[2]), bits(s[3])}, {bits(s[4]), bits(s[5])});
        ASSERT_TRUE(cpu->ok()) << cpu->error();
        const Angles a{cpu->readf(cpu->addr("g_Pitch")), cpu->readf(cpu->addr("g_Roll")),
                       cpu->readf(cpu->addr("g_Yaw"))};
        EXPECT_NEAR(a.pitch, c.pitch, c.tol);
        EXPECT_NEAR(a.roll, c.roll, c.tol);
        EXPECT_NEAR(a.yaw, c.yaw, c.tol);
        if (c.tol == 0.0) {
            EXPECT_EQ(bits(a.pitch) | bits(a.roll) | bits(a.yaw), 0u) << "exactly +0";
            EXPECT_EQ(cpu->readf(cpu->addr("g_q0")), 1.0f);
            EXPECT_EQ(cpu->readf(cpu->addr("g_q1")), 0.0f);
            EXPECT_EQ(cpu->readf(cpu->addr("g_exInt")), 0.0f);
        }
    }
}

TEST_F(ArmFunctions, EstimatorStateOnTarget) {
    // Gravity along +y: the x error is 1 and its integral 0.002 after one call.
    cpu->call("IMU_Comput", {0, 0, 0, 0}, {bits(9.8f), 0});
    EXPECT_EQ(cpu->readf(cpu->addr("g_exInt")), 0.002f);
    EXPECT_NEAR(cpu->readf(cpu->addr("g_q0")), 0.99503702, 2e-7);
    EXPECT_NEAR(cpu->readf(cpu->addr("g_q1")), 0.0995057, 2e-7);
    boot_state();
    cpu->call("IMU_Comput", {bits(10.0f), bits(20.0f), bits(30.0f), 0}, {0, bits(9.8f)});
    EXPECT_NEAR(cpu->readf(cpu->addr("g_q0")), 0.99930656, 2e-7);
    EXPECT_NEAR(cpu->readf(cpu->addr("g_q1")), 0.0099930661, 2e-8);
    EXPECT_NEAR(cpu->readf(cpu->addr("g_q2")), 0.019686341, 2e-8);
    EXPECT_NEAR(cpu->readf(cpu->addr("g_q3")), 0.029982196, 2e-8);
}

TEST_F(ArmFunctions, BusDelayDecrementsInMemory) {
    for (uint32_t n : {0u, 1u, 3u}) {
        std::vector<uint32_t> stores;
        cpu->on_write = [&](uint32_t a, uint32_t v, int size) {
            if (a >= 0x20000000 && size == 4) stores.push_back(v);
        };
        cpu->call("delay_custom", {n});
        cpu->on_write = nullptr;
        ASSERT_TRUE(cpu->ok()) << cpu->error();
        // The parameter is stored, multiplied by four, then counted down to 0 in memory.
        std::vector<uint32_t> expected = {n, 4 * n};
        for (uint32_t k = 4 * n; k-- > 0;) expected.push_back(k);
        EXPECT_EQ(stores, expected) << n;
    }
}

TEST_F(ArmFunctions, HandOffOnTarget) {
    cpu->write32(0xE000E010, 1);  // SysTick running
    cpu->write32(0xE000E018, 1234);
    cpu->write32(0x1FFFF000, 0x20004000u);
    cpu->write32(0x1FFFF004, ImageRunner::kReturnTrap | 1u);
    cpu->set_reg(sim::Reg::SP, ImageRunner::kStackTop - 0x400);
    cpu->set_reg(sim::Reg::LR, 0x08000001u);  // must not be used
    ASSERT_TRUE(cpu->run(cpu->addr("jump2ISP"), ImageRunner::kReturnTrap)) << cpu->error();
    EXPECT_EQ(cpu->reg(sim::Reg::SP), 0x20004000u);
    EXPECT_EQ(cpu->read32(0xE000E010), 0u);
    EXPECT_EQ(cpu->read32(0xE000E018), 0u);
}

}  // namespace
