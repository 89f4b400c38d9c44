// Clock set-up run by the reset handler before main: 72 MHz from the 8 MHz crystal through the PLL.
#include "kel_device.h"

namespace {
constexpr uint32_t kHsiOn = 1u << 0;
constexpr uint32_t kHseOn = 1u << 16;
constexpr uint32_t kHseRdy = 1u << 17;
constexpr uint32_t kHseByp = 1u << 18;
constexpr uint32_t kCssOn = 1u << 19;
constexpr uint32_t kPllOn = 1u << 24;
constexpr uint32_t kPllRdy = 1u << 25;

constexpr uint32_t kSwMask = 3u << 0;
constexpr uint32_t kSwPll = 2u << 0;
constexpr uint32_t kSwsMask = 3u << 2;
constexpr uint32_t kSwsPll = 2u << 2;
constexpr uint32_t kHpreMask = 0xFu << 4;
constexpr uint32_t kPpre1Mask = 7u << 8;
constexpr uint32_t kPpre1Div2 = 4u << 8;
constexpr uint32_t kPpre2Mask = 7u << 11;
constexpr uint32_t kAdcpreMask = 3u << 14;
constexpr uint32_t kPllSrcHse = 1u << 16;
constexpr uint32_t kPllXtpre = 1u << 17;
constexpr uint32_t kPllMulMask = 0xFu << 18;
constexpr uint32_t kPllMul9 = 7u << 18;
constexpr uint32_t kUsbPre = 1u << 22;
constexpr uint32_t kMcoMask = 7u << 24;

constexpr uint32_t kLatencyMask = 7u;
constexpr uint32_t kLatency2 = 2u;  // 48 to 72 MHz needs two wait states
constexpr uint32_t kPrefetchOn = 1u << 4;

// Start-up time-out of the crystal, in polls of HSERDY.
constexpr uint32_t kHseStartupPolls = 1280;
}  // namespace

extern "C" {

uint32_t SystemCoreClock = 72000000;

void SystemInit(void) {
    // Back to the reset clock configuration first: HSI as system clock, no PLL, no dividers.
    RCC->CR |= kHsiOn;
    RCC->CFGR &= ~(kSwMask | kHpreMask | kPpre1Mask | kPpre2Mask | kAdcpreMask | kMcoMask);
    RCC->CR &= ~(kHseOn | kCssOn | kPllOn);
    RCC->CR &= ~kHseByp;
    RCC->CFGR &= ~(kPllSrcHse | kPllXtpre | kPllMulMask | kUsbPre);
    RCC->CIR = 0x009F0000u;  // all clock interrupts off, every ready flag cleared

    RCC->CR |= kHseOn;
    uint32_t polls = 0;
    uint32_t ready;
    do {
        ready = RCC->CR & kHseRdy;
        ++polls;
    } while (ready == 0 && polls != kHseStartupPolls);

    // Without the crystal the device stays on HSI at 8 MHz with all dividers 1.
    if ((RCC->CR & kHseRdy) != 0) {
        FLASH->ACR |= kPrefetchOn;
        FLASH->ACR &= ~kLatencyMask;
        FLASH->ACR |= kLatency2;

        // AHB /1, APB2 /1, APB1 /2 (36 MHz is the APB1 limit).
        RCC->CFGR |= kPpre1Div2;

        RCC->CFGR &= ~(kPllSrcHse | kPllXtpre | kPllMulMask);
        RCC->CFGR |= kPllSrcHse | kPllMul9;

        RCC->CR |= kPllOn;
        while ((RCC->CR & kPllRdy) == 0) {
        }

        RCC->CFGR &= ~kSwMask;
        RCC->CFGR |= kSwPll;
        while ((RCC->CFGR & kSwsMask) != kSwsPll) {
        }
    }

    SCB->VTOR = KEL_FLASH_BASE;
}
}
