// USART1 driver (PA9 TX, PA10 RX, 115200 8N1), telemetry number output and the host command handler.
#pragma once

#include "kel_core.h"

extern "C" {

extern kel_module_t kel_uart_module_st;

// pclk2 in MHz, bound in bit/s. Also enables the receive interrupt (IRQ 37, priority byte 0x30).
void uart_init(unsigned int pclk2, unsigned int bound);

// Blocking: returns once the byte's stop bit has left the pin.
void uart_sendData(unsigned char data);
// Sends up to, not including, the first NUL.
void uart_sendStr(char* cmd);

// Sends an optional '-', the magnitude with four truncated decimals, then one 0x00.
// Returns the bytes sent after the sign (7 to 9). A magnitude of 256 or more (or an infinity)
// is sent as "999.9999"; a NaN as "0.0000".
unsigned char uart_Float2Char(float value);
// Five zero-padded digits, no terminator. A negative value is sent as "-----".
void uart_short2char(short k);
// Ten zero-padded digits, no terminator.
void uart_int2char(unsigned int k);

// "$" runs one control cycle and answers with a telemetry line; ">" enters the ROM bootloader.
void USART1_IRQHandler(void);
}
