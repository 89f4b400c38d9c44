// The same module sources built for the target and for the host must give the same bits: long runs
// of the estimator, the controller and the float text on both, in lockstep. A difference means the
// cross build changed the arithmetic (grouping, contraction, a double where a float belongs).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "image_runner.h"
#include "fakes.h"
#include "kel_mpu6050.h"
#include "kel_pid.h"
#include "kel_uart.h"

extern "C" {
kel_module_t* kel_modules_pool[6] = {};
}

namespace {

using namespace rigtest;

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

struct Lcg {
    uint32_t s;
    uint32_t next() { return s = s * 1664525u + 1013904223u; }
    float uniform(float lo, float hi) {
        return lo + (hi - lo) * static_cast<float>(next() >> 8) / 16777216.0f;
    }
};

// Distance in units in the last place between two finite floats of the same sign.
uint32_t ulps(float a, float b) {
    const int32_t ia = static_cast<int32_t>(bits(a)), ib = static_cast<int32_t>(bits(b));
    if ((ia < 0) != (ib < 0)) return a == b ? 0 : 0xFFFFFFFF;
    return static_cast<uint32_t>(ia > ib ? ia - ib : ib - ia);
}

class TargetVsHost : public rigtest::ImageSuite {};

// Rates and accelerations of a rig in motion; only the last bit of the maths library's double results
// may differ between the two libms, so the angles may differ by an ulp, never more.
TEST_F(TargetVsHost, EstimatorRun) {
    IN_FRESH_PROCESS([] {
        ImageRunner cpu(*image);
        cpu.reset(0);
        cpu.load_ram_image();
        Lcg rng{7};
        uint32_t worst = 0;
        for (int n = 0; n < 300; n++) {
            const SixAxis s{rng.uniform(-200, 200), rng.uniform(-200, 200), rng.uniform(-200, 200),
                            rng.uniform(-5, 5),     rng.uniform(-5, 5),     rng.uniform(5, 12)};
            IMU_Comput(s);
            cpu.call("IMU_Comput", {bits(s.gX), bits(s.gY), bits(s.gZ), bits(s.aX)},
                     {bits(s.aY), bits(s.aZ)});
            if (!cpu.ok()) {
                std::fprintf(stderr, "%s\n", cpu.error().c_str());
                return false;
            }
            const float target[3] = {cpu.readf(cpu.addr("g_Pitch")), cpu.readf(cpu.addr("g_Roll")),
                                     cpu.readf(cpu.addr("g_Yaw"))};
            const float host[3] = {g_Pitch, g_Roll, g_Yaw};
            for (int k = 0; k < 3; k++) {
                if (std::isnan(host[k]) && std::isnan(target[k])) continue;
                const uint32_t d = ulps(host[k], target[k]);
                worst = d > worst ? d : worst;
                if (d > 1) {
                    std::fprintf(stderr, "call %d angle %d: host %.9g target %.9g (%u ulp)\n", n, k, host[k],
                                 target[k], d);
                    return false;
                }
            }
        }
        std::fprintf(stderr, "largest difference %u ulp\n", worst);
        return true;
    });
}

TEST_F(TargetVsHost, ControllerRun) {
    ImageRunner cpu(*image);
    cpu.reset(0);
    cpu.load_ram_image();
    host_reset_registers();
    FakeRegisterBus board;
    const pid_st saved = kel_pid;
    kel_pid.i = kel_pid.d = kel_pid.p = kel_pid.Error = kel_pid.InnerLast = kel_pid.OutterLast = 0.0f;
    kel_pid.output = 0;
    TIM3->CCR2 = 1650;
    TIM3->CCR4 = 1650;
    cpu.write16(0x40000438, 1650);
    cpu.write16(0x40000440, 1650);
    const uint32_t pid = cpu.addr("kel_pid");
    Lcg rng{11};
    for (int n = 0; n < 500; n++) {
        const float angle = rng.uniform(-180.0f, 180.0f), rate = rng.uniform(-2000.0f, 2000.0f);
        const float set_point = (n % 7 == 0) ? rng.uniform(-5.0f, 5.0f) : 0.0f;
        g_Roll = angle;
        kel_euler.gX = rate;
        pid_SingleAxis(&kel_pid, set_point);
        cpu.writef(cpu.addr("g_Roll"), angle);
        cpu.writef(cpu.addr("kel_euler"), rate);
        cpu.call("pid_SingleAxis", {pid, bits(set_point)});
        ASSERT_TRUE(cpu.ok()) << cpu.error();
        SCOPED_TRACE(n);
        const float* host_fields[] = {&kel_pid.InnerLast, &kel_pid.OutterLast, &kel_pid.Error,
                                      &kel_pid.p,         &kel_pid.i,          &kel_pid.d};
        const uint32_t offsets[] = {0, 4, 16, 20, 24, 28};
        for (int k = 0; k < 6; k++)
            ASSERT_EQ(bits(*host_fields[k]), cpu.read32(pid + offsets[k])) << "field " << k;
        ASSERT_EQ(static_cast<uint16_t>(kel_pid.output), cpu.read16(pid + 32));
        ASSERT_EQ(TIM3->CCR2, cpu.read16(0x40000438));
        ASSERT_EQ(TIM3->CCR4, cpu.read16(0x40000440));
    }
    kel_pid = saved;
}

TEST_F(TargetVsHost, FloatTextRun) {
    ImageRunner cpu(*image);
    cpu.reset(0);
    cpu.load_ram_image();
    cpu.write16(0x40013800, 0xC0);
    host_reset_registers();
    FakeRegisterBus board;
    Lcg rng{3};
    for (int n = 0; n < 3000; n++) {
        // Mostly the telemetry range, some arbitrary bit patterns.
        float v;
        if (n % 4 == 3) {
            const uint32_t b = rng.next();
            std::memcpy(&v, &b, 4);
        } else {
            v = rng.uniform(-300.0f, 300.0f);
        }
        board.tx.clear();
        cpu.tx.clear();
        const unsigned host_result = uart_Float2Char(v);
        const uint32_t target_result = cpu.call("uart_Float2Char", {bits(v)}) & 0xFFu;
        ASSERT_TRUE(cpu.ok()) << cpu.error();
        ASSERT_EQ(board.tx, cpu.tx) << std::hex << bits(v);
        ASSERT_EQ(host_result, target_result) << std::hex << bits(v);
    }
}

// A whole control cycle in the image's receive handler, sensor read over the bit-banged bus
// included (the emulated bus reads 0 on every bit, the host's stand-in sensor holds zeros): both
// builds send the same line.
TEST_F(TargetVsHost, ControlCycleLine) {
    IN_FRESH_PROCESS([] {
        ImageRunner cpu(*image);
        cpu.reset(0);
        cpu.load_ram_image();
        cpu.write16(0x40000438, 1650);
        cpu.write16(0x40000440, 1650);
        host_reset_registers();
        FakeRegisterBus board;
        fake_mpu.reset();
        TIM3->CCR2 = 1650;
        TIM3->CCR4 = 1650;
        kel_boot_done = 1;
        cpu.write32(cpu.addr("kel_boot_done"), 1);
        bool ok = true;
        for (int n = 0; n < 3; n++) {
            board.tx.clear();
            cpu.tx.clear();
            deliver(board, '$');
            cpu.write16(0x40013800, 0xE0);  // RXNE with TC
            cpu.write16(0x40013804, '$');
            cpu.call("USART1_IRQHandler");
            if (!cpu.ok()) {
                std::fprintf(stderr, "%s\n", cpu.error().c_str());
                return false;
            }
            if (cpu.tx != board.tx || cpu.tx.size() < 37 || cpu.tx.substr(cpu.tx.size() - 2) != "\n\r") {
                std::fprintf(stderr, "cycle %d differs: target %zu bytes, host %zu bytes\n", n, cpu.tx.size(),
                             board.tx.size());
                ok = false;
            }
        }
        return ok;
    });
}

TEST_F(TargetVsHost, EarlyCommandsOnTarget) {
    ImageRunner cpu(*image);
    cpu.reset(0);
    cpu.load_ram_image();
    ASSERT_EQ(cpu.read8(cpu.addr("kel_boot_done")), 0);
    // "$" before the boot has finished: read and dropped, nothing sent, no bus activity.
    unsigned bus_writes = 0;
    cpu.on_write = [&](uint32_t a, uint32_t, int) { bus_writes += a >= 0x42000000 && a < 0x44000000; };
    cpu.write16(0x40013800, 0xE0);
    cpu.write16(0x40013804, '$');
    cpu.call("USART1_IRQHandler");
    cpu.on_write = nullptr;
    ASSERT_TRUE(cpu.ok()) << cpu.error();
    EXPECT_TRUE(cpu.tx.empty());
    EXPECT_EQ(bus_writes, 0u);
    // ">" is honoured during the boot too.
    cpu.write32(0x1FFFF000, 0x20002000u);
    cpu.write32(0x1FFFF004, ImageRunner::kReturnTrap | 1u);
    cpu.write16(0x40013804, '>');
    cpu.call("USART1_IRQHandler");
    ASSERT_TRUE(cpu.ok()) << cpu.error();
    EXPECT_EQ(cpu.tx, "Running bootloader...");
    EXPECT_EQ(cpu.reg(sim::Reg::SP), 0x20002000u);
}

}  // namespace
