// The real image booted on the emulated board: what its registers and memory hold afterwards.
#include <cmath>

#include "board_fixture.hpp"
#include "tests/support/clock_trees.hpp"

namespace sim {
namespace {

class BootedBoard : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_IMAGE();
        board = std::make_unique<Board>(rigtest::image_options());
        boot_s = board->boot();
    }
    std::unique_ptr<Board> board;
    double boot_s = 0;
};

TEST_F(BootedBoard, ModulesAreNumberedInPoolOrder) {
    const char* modules[] = {"kel_core_module_st", "kel_uart_module_st", "kel_i2c_module_st",
                             "kel_motor_module_st", "kel_mpu_module_st"};
    for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(board->read_u16(board->symbol(modules[i])), i) << modules[i];
    // The core descriptor's confs points at the module counter, which holds 5.
    const std::uint32_t confs = board->read_u32("kel_core_module_st", 4);
    EXPECT_EQ(confs, board->symbol("kel_modules_num"));
    EXPECT_EQ(board->read_u8(confs), 5u);
}

TEST_F(BootedBoard, CoreAndSerialRegisters) {
    Scs& scs = board->scs();
    const std::uint32_t aircr = scs.read(Scb::AIRCR, 4);
    EXPECT_EQ((aircr >> 8) & 7u, 4u);
    EXPECT_EQ(aircr >> 16, 0xFA05u);
    EXPECT_EQ(scs.vtor(), 0x08000000u);
    EXPECT_EQ(board->usart1().brr(), 0x0271u);
    EXPECT_EQ(board->usart1().cr1(), 0x212Cu);
    EXPECT_EQ((board->gpioa().read(Gpio::CRH, 4) >> 4) & 0xFFu, 0x8Bu);
    EXPECT_TRUE(scs.nvic().enabled(37));
    EXPECT_EQ(scs.nvic().priority(37), 0x30u);
    // SysTick is left stopped and cleared by the last delay.
    EXPECT_EQ(scs.systick().ctrl(), 0u);
    EXPECT_EQ(scs.systick().val(), 0u);
}

TEST_F(BootedBoard, MotorAndBusPins) {
    Tim3& t = board->tim3();
    EXPECT_EQ(t.read(Tim3::ARR, 4), 35999u);
    EXPECT_EQ(t.read(Tim3::PSC, 4), 39u);
    for (std::uint32_t ccr : {Tim3::CCR1, Tim3::CCR2, Tim3::CCR3, Tim3::CCR4})
        EXPECT_EQ(t.read(ccr, 4), 1650u);
    EXPECT_EQ(t.read(Tim3::CCER, 4), 0x1111u);
    EXPECT_EQ(t.read(Tim3::CR1, 4), 0x0081u);
    EXPECT_EQ(board->gpioa().read(Gpio::CRL, 4) >> 24, 0xBBu);
    EXPECT_EQ(board->gpiob().read(Gpio::CRL, 4) & 0xFFu, 0xBBu);
    EXPECT_EQ(board->gpiob().read(Gpio::CRH, 4), 0x77444444u);
    // Both bus lines idle high.
    EXPECT_TRUE(board->gpiob().level(14));
    EXPECT_TRUE(board->gpiob().level(15));
}

TEST_F(BootedBoard, ClockTreeIs72MHzFromTheCrystal) {
    rigtest::expect_tree(board->clock().tree(), rigtest::tree72());
    EXPECT_EQ(board->flash_interface().latency(), 2u);
    EXPECT_TRUE(board->flash_interface().prefetch_enabled());
    // 4 s of arming, 7 ms before the sensor set-up, and the set-up itself.
    EXPECT_GT(boot_s, 4.007);
    EXPECT_LT(boot_s, 4.2);
}

TEST(BoardWithoutCrystal, StaysOnTheInternalOscillator) {
    REQUIRE_IMAGE();
    BoardOptions o = rigtest::image_options();
    o.hse_fails = true;
    Board b(o);
    // The firmware's 72 MHz constants then stretch every delay by nine: the arming takes 36 s.
    b.run_for_seconds(1.0);
    rigtest::expect_tree(b.clock().tree(), ClockTree{});  // the internal 8 MHz everywhere, as at reset
    EXPECT_FALSE(b.boot_done());
}

}  // namespace
}  // namespace sim
