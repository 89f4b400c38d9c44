// TIM3 four-channel 50 Hz PWM for the ESCs: CH1 PA6, CH2 PA7, CH3 PB0, CH4 PB1.
#pragma once

#include <stdint.h>

#include "kel_core.h"

extern "C" {

extern kel_module_t kel_motor_module_st;

// arr: period in counter ticks, psc: divisor of the 72 MHz timer clock. Registers get arr-1, psc-1.
void motor_PWM_Init(uint16_t arr, uint16_t psc);
}
