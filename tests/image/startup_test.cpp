// The image's start-up run on an emulated core: data initialisation, the reset path up to main,
// and the clock set-up with and without the crystal.
#include <gtest/gtest.h>

#include "image_runner.h"

namespace {

using rigtest::ImageRunner;

constexpr uint32_t kRccCr = 0x40021000, kRccCfgr = 0x40021004, kFlashAcr = 0x40022000, kVtor = 0xE000ED08;
constexpr uint32_t kHseRdy = 1u << 17, kPllRdy = 1u << 25;

class Startup : public rigtest::ImageRunnerSuite {};

TEST_F(Startup, InitDataCopiesDataAndClearsBssWhateverRamHeld) {
    for (uint8_t fill : {0xA5, 0xFF, 0x00}) {
        cpu->reset(fill);
        cpu->call("__Init_Data");
        ASSERT_TRUE(cpu->ok()) << cpu->error();
        const uint32_t sdata = cpu->addr("_sdata"), edata = cpu->addr("_edata");
        const uint32_t sbss = cpu->addr("_sbss"), ebss = cpu->addr("_ebss"), sidata = cpu->addr("_sidata");
        EXPECT_EQ(cpu->read_bytes(sdata, edata - sdata), cpu->read_bytes(sidata, edata - sdata));
        for (uint32_t a = sbss; a < ebss; a++) ASSERT_EQ(cpu->read8(a), 0) << std::hex << a;
        // ._usrstack and the free RAM above are not touched.
        for (uint32_t a = ebss; a < ebss + 0x200; a++) ASSERT_EQ(cpu->read8(a), fill) << std::hex << a;
        EXPECT_EQ(cpu->lowest_write, sdata);
        // Only .data/.bss and the call's own stack are written.
        EXPECT_GE(cpu->highest_write, ebss - 1);
    }
}

TEST_F(Startup, InitializedValuesComeFromFlash) {
    cpu->reset(0xA5);
    cpu->call("__Init_Data");
    // A few initialised records whose values are fixed by the design.
    const uint32_t conf = cpu->addr("kel_uart_conf");
    EXPECT_EQ(cpu->read32(conf), 72u);
    EXPECT_EQ(cpu->read32(conf + 4), 115200u);
    EXPECT_EQ(cpu->readf(cpu->addr("g_q0")), 1.0f);
    EXPECT_EQ(cpu->read32(cpu->addr("kel_modules_pool")), cpu->addr("kel_core_module_st"));
    EXPECT_EQ(cpu->read32(cpu->addr("kel_modules_pool") + 20), 0u);
    EXPECT_EQ(cpu->read32(cpu->addr("kel_pid") + 8), cpu->addr("g_Roll"));
    EXPECT_EQ(cpu->read32(cpu->addr("kel_pid") + 12), cpu->addr("kel_euler"));
    EXPECT_EQ(cpu->read32(cpu->addr("kel_pid") + 36), 0x40000438u);  // TIM3->CCR2
    EXPECT_EQ(cpu->read32(cpu->addr("kel_pid") + 40), 0x40000440u);  // TIM3->CCR4
    EXPECT_EQ(cpu->read8(cpu->addr("kel_modules_num")), 0u);
}

TEST_F(Startup, ResetReachesMainWith72MHzClockTree) {
    cpu->reset(0x5A);
    // The crystal and the PLL report ready at once; the switch status follows the PLL.
    cpu->write32(kRccCr, 0x83u | kHseRdy | kPllRdy);
    cpu->write32(kRccCfgr, 0x8u);
    cpu->write32(kFlashAcr, 0x30u);
    cpu->set_reg(sim::Reg::SP, 0x20010000u);
    ASSERT_TRUE(cpu->run(cpu->addr("Reset_Handler"), cpu->addr("main"))) << cpu->error();
    EXPECT_EQ(cpu->read32(kVtor), 0x08000000u);
    EXPECT_EQ(cpu->read32(kFlashAcr) & 0x17u, 0x12u) << "prefetch on, two wait states";
    const uint32_t cfgr = cpu->read32(kRccCfgr);
    EXPECT_EQ(cfgr & 0x3u, 0x2u) << "PLL is SYSCLK";
    EXPECT_EQ((cfgr >> 4) & 0xFu, 0u) << "AHB /1";
    EXPECT_EQ((cfgr >> 8) & 0x7u, 4u) << "APB1 /2";
    EXPECT_EQ((cfgr >> 11) & 0x7u, 0u) << "APB2 /1";
    EXPECT_EQ((cfgr >> 16) & 0x3u, 1u) << "PLL from HSE, undivided";
    EXPECT_EQ((cfgr >> 18) & 0xFu, 7u) << "PLL x9";
    EXPECT_NE(cpu->read32(kRccCr) & (1u << 24), 0u) << "PLL on";
    EXPECT_EQ(cpu->reg(sim::Reg::SP) % 8, 0u);
    const uint32_t sbss = cpu->addr("_sbss"), ebss = cpu->addr("_ebss");
    for (uint32_t a = sbss; a < ebss; a++) ASSERT_EQ(cpu->read8(a), 0) << std::hex << a;
    EXPECT_EQ(cpu->readf(cpu->addr("g_q0")), 1.0f);
}

TEST_F(Startup, WithoutCrystalStaysOnHsiAfter1280Polls) {
    cpu->reset(0);
    cpu->write32(kRccCr, 0x83u);
    cpu->write32(kRccCfgr, 0u);
    cpu->write32(kFlashAcr, 0x30u);
    cpu->set_reg(sim::Reg::SP, 0x20010000u);
    cpu->count_reads(kRccCr);
    uint32_t hse_on_at = 0;
    unsigned reads_at_hse_on = 0;
    cpu->on_write = [&](uint32_t a, uint32_t v, int) {
        if (a == kRccCr && (v & (1u << 16)) != 0 && hse_on_at == 0) {
            hse_on_at = v;
            reads_at_hse_on = cpu->reads();
        }
    };
    ASSERT_TRUE(cpu->run(cpu->addr("Reset_Handler"), cpu->addr("main"))) << cpu->error();
    cpu->on_write = nullptr;
    ASSERT_NE(hse_on_at, 0u) << "the crystal was switched on";
    // 1280 polls of HSERDY, then the one read that decides.
    EXPECT_EQ(cpu->reads() - reads_at_hse_on, 1281u);
    EXPECT_EQ(cpu->read32(kFlashAcr), 0x30u) << "flash as after reset";
    EXPECT_EQ(cpu->read32(kRccCfgr), 0u) << "HSI, every divider 1";
    EXPECT_EQ(cpu->read32(kRccCr) & (1u << 24), 0u) << "PLL off";
    EXPECT_EQ(cpu->read32(kVtor), 0x08000000u);
}

// The same code with its load address made equal to its run address (an image run from RAM):
// nothing is copied, .bss is still cleared. The start-up's literal for _sidata is patched.
TEST_F(Startup, InitDataSkipsTheCopyWhenLoadAndRunAddressesCoincide) {
    cpu->reset(0xA5);
    const auto fn = image->symbol("__Init_Data");
    ASSERT_TRUE(fn.has_value());
    const uint32_t start = fn->value & ~1u, sidata = cpu->addr("_sidata"), sdata = cpu->addr("_sdata");
    unsigned patched = 0;
    for (uint32_t a = start; a + 4 <= start + fn->size; a += 2) {
        if (cpu->read32(a) == sidata) {
            cpu->write32(a, sdata);
            patched++;
        }
    }
    ASSERT_EQ(patched, 1u) << "one literal holds _sidata";
    cpu->call("__Init_Data");
    ASSERT_TRUE(cpu->ok()) << cpu->error();
    const uint32_t edata = cpu->addr("_edata"), sbss = cpu->addr("_sbss"), ebss = cpu->addr("_ebss");
    for (uint32_t a = sdata; a < edata; a++) ASSERT_EQ(cpu->read8(a), 0xA5) << std::hex << a;
    for (uint32_t a = sbss; a < ebss; a++) ASSERT_EQ(cpu->read8(a), 0) << std::hex << a;
}

}  // namespace
