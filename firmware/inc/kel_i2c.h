// Software I2C master on PB14 (SDA) and PB15 (SCL), open-drain, no time-outs.
#pragma once

#include "kel_core.h"

extern "C" {

extern kel_module_t kel_i2c_module_st;

void IIC_init(void);
void IIC_Start(void);
void IIC_Stop(void);
// Eight clocks, MSB first; the acknowledge clock is IIC_Wait_Ack.
void IIC_Send(unsigned char dat);
// 1 when the device pulled SDA low on the ninth clock, 0 otherwise.
unsigned char IIC_Wait_Ack(void);
// Eight clocks with SDA released, MSB first; the acknowledge clock is IIC_Ack.
unsigned char IIC_Read(void);
// 0 acknowledges, 1 does not.
void IIC_Ack(unsigned char ack);
}
