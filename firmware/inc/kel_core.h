// Module registry, boot sequence, SysTick delays and the hand-off to the ROM bootloader.
#pragma once

#include <stdint.h>

// Descriptor every module exports. index is assigned at boot; init_module gets confs and returns 0.
typedef struct kel_module_s {
    uint16_t index;
    unsigned int* confs;
    unsigned char (*init_module)(void* arg);
    unsigned char (*enable_module)(void);
    unsigned char (*disable_module)(void);
} kel_module_t;

extern "C" {

extern kel_module_t kel_core_module_st;

// Descriptors in boot order, the core first, ended by NULL.
extern kel_module_t* kel_modules_pool[];

// Set once the last module init has returned; until then the serial handler ignores "$".
extern volatile uint8_t kel_boot_done;

// Blocking waits on SysTick (HCLK/8 = 9 MHz). A request of 0 returns at once.
void delay_ms(unsigned int t);
// t at most 1864135 (t * 9 must fit the 24-bit reload).
void delay_us(unsigned int t);

// Stops SysTick, loads the ROM bootloader's stack pointer and jumps to its entry. Does not return.
void jump2ISP(void);
}
