#include "sim/periph/rcc.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sim/core/fault.hpp"
#include "tests/support/clock_trees.hpp"

namespace {

using sim::FlashInterface;
using sim::Rcc;

// The clock set-up the firmware's SystemInit performs: reset the tree to HSI, start the crystal and
// poll it (1280 polls at most), then flash wait states, bus dividers, PLL = HSE x 9, switch to it.
struct ClockSetup {
    sim::Clock clock;
    Rcc rcc{clock};
    FlashInterface flash{clock};

    void set(Rcc& r, std::uint32_t off, std::uint32_t bits) { r.write(off, 4, r.read(off, 4) | bits); }
    void clear(Rcc& r, std::uint32_t off, std::uint32_t bits) { r.write(off, 4, r.read(off, 4) & ~bits); }
    void tick() { clock.advance(10); }

    bool run() {
        set(rcc, Rcc::CR, 0x1);
        rcc.write(Rcc::CFGR, 4, rcc.read(Rcc::CFGR, 4) & 0xF8FF0000);
        rcc.write(Rcc::CR, 4, rcc.read(Rcc::CR, 4) & 0xFEF6FFFF);
        rcc.write(Rcc::CR, 4, rcc.read(Rcc::CR, 4) & 0xFFFBFFFF);
        rcc.write(Rcc::CFGR, 4, rcc.read(Rcc::CFGR, 4) & 0xFF80FFFF);
        rcc.write(Rcc::CIR, 4, 0x009F0000);

        set(rcc, Rcc::CR, 1u << 16);
        bool ready = false;
        for (int i = 0; i < 1280 && !ready; ++i, tick()) ready = rcc.read(Rcc::CR, 4) & (1u << 17);
        if (!ready) return false;

        flash.write(FlashInterface::ACR, 4, flash.read(FlashInterface::ACR, 4) | 0x10);
        flash.write(FlashInterface::ACR, 4, flash.read(FlashInterface::ACR, 4) & ~3u);
        flash.write(FlashInterface::ACR, 4, flash.read(FlashInterface::ACR, 4) | 2);
        set(rcc, Rcc::CFGR, 0x0000);  // HCLK = SYSCLK
        set(rcc, Rcc::CFGR, 0x0000);  // PCLK2 = HCLK
        set(rcc, Rcc::CFGR, 0x0400);  // PCLK1 = HCLK / 2
        clear(rcc, Rcc::CFGR, 0x003F0000);
        set(rcc, Rcc::CFGR, 0x00010000 | 0x001C0000);  // PLL from HSE, x9
        set(rcc, Rcc::CR, 1u << 24);
        while (!(rcc.read(Rcc::CR, 4) & (1u << 25))) tick();
        clear(rcc, Rcc::CFGR, 0x3);
        set(rcc, Rcc::CFGR, 0x2);
        while ((rcc.read(Rcc::CFGR, 4) & 0xC) != 0x8) tick();
        return true;
    }
};

TEST(Rcc, FirmwareSequenceGives72MHzFromPll) {
    ClockSetup s;
    ASSERT_TRUE(s.run());
    rigtest::expect_tree(s.clock.tree(), rigtest::tree72());
    EXPECT_EQ(s.flash.read(FlashInterface::ACR, 4), 0x32u);  // two wait states, prefetch on and running
    EXPECT_EQ(s.flash.latency(), 2u);

    // Time before the switch keeps the 8 MHz rate: one second later is 72 M cycles later.
    const sim::Cycles at = s.clock.now();
    const double before = s.clock.seconds(at);
    EXPECT_DOUBLE_EQ(before, static_cast<double>(at) / 8e6);
    EXPECT_NEAR(s.clock.seconds(at + 72'000'000) - before, 1.0, 1e-12);
}

TEST(Rcc, FailingCrystalLeavesTheInternalOscillator) {
    ClockSetup s;
    s.rcc.set_hse_fails(true);
    EXPECT_FALSE(s.run());
    EXPECT_EQ(s.rcc.read(Rcc::CR, 4) & (1u << 17), 0u);
    EXPECT_EQ(s.rcc.read(Rcc::CFGR, 4) & 0xC, 0u);           // SWS: HSI
    rigtest::expect_tree(s.clock.tree(), sim::ClockTree{});  // the internal 8 MHz everywhere, as at reset
    EXPECT_EQ(s.flash.read(FlashInterface::ACR, 4), 0x30u);

    // Even when asked, the PLL on a dead crystal does not lock and the switch does not happen.
    s.rcc.write(Rcc::CFGR, 4, 0x001D0002);
    s.rcc.write(Rcc::CR, 4, s.rcc.read(Rcc::CR, 4) | (1u << 24));
    EXPECT_EQ(s.rcc.read(Rcc::CR, 4) & (1u << 25), 0u);
    EXPECT_EQ(s.rcc.read(Rcc::CFGR, 4) & 0xC, 0u);
    EXPECT_DOUBLE_EQ(s.clock.tree().hclk_hz, 8e6);
}

TEST(Rcc, ResetValues) {
    sim::Clock clock;
    Rcc rcc(clock);
    const std::pair<std::uint32_t, std::uint32_t> regs[] = {
        {Rcc::CR, 0x83},    {Rcc::CFGR, 0},        {Rcc::CIR, 0},     {Rcc::APB2RSTR, 0},
        {Rcc::APB1RSTR, 0}, {Rcc::AHBENR, 0x14},   {Rcc::APB2ENR, 0}, {Rcc::APB1ENR, 0},
        {Rcc::BDCR, 0},     {Rcc::CSR, 0x0C000000}};
    for (auto [off, v] : regs) EXPECT_EQ(rcc.read(off, 4), v) << "offset " << off;
    EXPECT_THROW(rcc.read(0x28, 4), sim::UnmodelledRegister);
    EXPECT_THROW(rcc.read(Rcc::CR, 2), sim::UnmodelledRegister);
}

// Trees from CFGR settings, switched once the sources are on.
struct TreeCase {
    std::uint32_t cfgr;  // SW included
    double sysclk, hclk, pclk1, pclk2, tim1, tim2;
};

class RccTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(RccTree, FrequenciesFollowTheDividers) {
    const TreeCase& c = GetParam();
    sim::Clock clock;
    Rcc rcc(clock);
    rcc.write(Rcc::CR, 4, 0x01010001);  // HSI, HSE and PLL on
    rcc.write(Rcc::CFGR, 4, c.cfgr);
    const sim::ClockTree& t = clock.tree();
    EXPECT_DOUBLE_EQ(t.sysclk_hz, c.sysclk);
    EXPECT_DOUBLE_EQ(t.hclk_hz, c.hclk);
    EXPECT_DOUBLE_EQ(t.pclk1_hz, c.pclk1);
    EXPECT_DOUBLE_EQ(t.pclk2_hz, c.pclk2);
    EXPECT_DOUBLE_EQ(t.tim_apb1_hz, c.tim1);
    EXPECT_DOUBLE_EQ(t.tim_apb2_hz, c.tim2);
    EXPECT_DOUBLE_EQ(t.systick_ref_hz, c.hclk / 8);
    EXPECT_EQ((rcc.read(Rcc::CFGR, 4) >> 2) & 3u, c.cfgr & 3u);
}

INSTANTIATE_TEST_SUITE_P(Cfgr, RccTree,
                         ::testing::Values(
                             // HSE direct, all /1
                             TreeCase{0x00000001, 8e6, 8e6, 8e6, 8e6, 8e6, 8e6},
                             // PLL from HSI/2 x16 = 64 MHz, AHB /2, APB1 /4, APB2 /1
                             TreeCase{0x003C0502 | 0x80, 64e6, 32e6, 8e6, 32e6, 16e6, 32e6},
                             // PLL from HSE/2 x9 = 36 MHz, APB2 /2
                             TreeCase{0x001F2002, 36e6, 36e6, 36e6, 18e6, 36e6, 36e6},
                             // PLL from HSE x6 = 48 MHz, AHB /1, APB1 /2 (timers x2), APB2 /16
                             TreeCase{0x00113C02, 48e6, 48e6, 24e6, 3e6, 48e6, 6e6}));

TEST(Rcc, Apb2ResetHookSeesHoldAndRelease) {
    sim::Clock clock;
    Rcc rcc(clock);
    std::vector<std::pair<unsigned, bool>> calls;
    rcc.on_apb2_reset = [&](unsigned bit, bool held) { calls.emplace_back(bit, held); };
    rcc.write(Rcc::APB2RSTR, 4, rcc.read(Rcc::APB2RSTR, 4) | 0x4000);
    EXPECT_TRUE(rcc.apb2_in_reset(14));
    rcc.write(Rcc::APB2RSTR, 4, rcc.read(Rcc::APB2RSTR, 4) | 0x4000);  // no change, no call
    rcc.write(Rcc::APB2RSTR, 4, rcc.read(Rcc::APB2RSTR, 4) & ~0x4000u);
    const std::vector<std::pair<unsigned, bool>> want{{14, true}, {14, false}};
    EXPECT_EQ(calls, want);

    rcc.write(Rcc::APB2ENR, 4, 0x4004);
    EXPECT_TRUE(rcc.apb2_enabled(Rcc::kUsart1EnBit));
    EXPECT_TRUE(rcc.apb2_enabled(Rcc::kIopaEnBit));
    EXPECT_FALSE(rcc.apb2_enabled(Rcc::kIopbEnBit));
}

TEST(FlashInterfaceTest, PrefetchStatusMirrorsEnableAndProgrammingThrows) {
    sim::Clock clock;
    FlashInterface f(clock);
    f.write(FlashInterface::ACR, 4, 0x02);
    EXPECT_EQ(f.read(FlashInterface::ACR, 4), 0x02u);
    EXPECT_FALSE(f.prefetch_enabled());
    f.write(FlashInterface::ACR, 4, 0x32 & ~0x20u);  // PRFTBS itself is read-only
    EXPECT_EQ(f.read(FlashInterface::ACR, 4), 0x32u);
    EXPECT_THROW(f.write(FlashInterface::KEYR, 4, 0x45670123), sim::UnmodelledRegister);
}

}  // namespace
