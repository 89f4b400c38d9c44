#include "kel_motor.h"

#include "kel_device.h"

namespace {
constexpr uint16_t kPeriodTicks = 36000;  // 20 ms at 1.8 MHz
constexpr uint16_t kPrescaler = 40;       // 72 MHz timer clock / 40 = 1.8 MHz
constexpr uint16_t kArmTicks = 1620;      // 0.9 ms
constexpr uint16_t kIdleTicks = 1650;
constexpr unsigned int kArmMs = 4000;
}  // namespace

extern "C" {

static unsigned char kel_motor_init(void* arg);

kel_module_t kel_motor_module_st = {0, nullptr, kel_motor_init, nullptr, nullptr};

void motor_PWM_Init(uint16_t arr, uint16_t psc) {
    RCC->APB1ENR |= 0x2u;  // TIM3EN
    RCC->APB2ENR |= 0x4u;  // IOPAEN
    RCC->APB2ENR |= 0x8u;  // IOPBEN

    GPIOA->CRL &= ~0xFF000000u;
    GPIOA->CRL |= 0xBB000000u;  // PA6, PA7 alternate push-pull, 50 MHz
    GPIOA->ODR |= 0x80u;
    GPIOA->ODR |= 0x40u;
    GPIOB->CRL &= ~0xFFu;
    GPIOB->CRL |= 0xBBu;  // PB0, PB1 alternate push-pull, 50 MHz
    GPIOB->ODR |= 0x1u;
    GPIOB->ODR |= 0x2u;

    TIM3->ARR = (uint16_t)(arr - 1u);
    TIM3->PSC = (uint16_t)(psc - 1u);

    // PWM mode 1 with compare preload: a new width shows from the next period.
    TIM3->CCMR1 |= 0x0060u;
    TIM3->CCMR1 |= 0x0008u;
    TIM3->CCMR1 |= 0x6000u;
    TIM3->CCMR1 |= 0x0800u;
    TIM3->CCMR2 |= 0x0060u;
    TIM3->CCMR2 |= 0x0008u;
    TIM3->CCMR2 |= 0x6000u;
    TIM3->CCMR2 |= 0x0800u;

    TIM3->CCER |= 0x0001u;
    TIM3->CCER |= 0x0010u;
    TIM3->CCER |= 0x0100u;
    TIM3->CCER |= 0x1000u;

    TIM3->CR1 = 0x0080u;  // ARPE, up-counting, edge-aligned
    TIM3->CR1 |= 0x0001u;
}

// The ESCs arm on a held minimum pulse.
static unsigned char kel_motor_init(void* arg) {
    (void)arg;
    motor_PWM_Init(kPeriodTicks, kPrescaler);
    TIM3->CCR4 = kArmTicks;
    TIM3->CCR3 = kArmTicks;
    TIM3->CCR2 = kArmTicks;
    TIM3->CCR1 = kArmTicks;
    delay_ms(kArmMs);
    TIM3->CCR4 = kIdleTicks;
    TIM3->CCR3 = kIdleTicks;
    TIM3->CCR2 = kIdleTicks;
    TIM3->CCR1 = kIdleTicks;
    return 0;
}
}
