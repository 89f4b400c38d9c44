// MPU6050 driver (address 0x68) and the quaternion attitude estimator.
#pragma once

#include "kel_core.h"

// One calibrated sample: rates in degrees per second, accelerations in m/s^2 (1 g = 9.8).
typedef struct {
    float gX;
    float gY;
    float gZ;
    float aX;
    float aY;
    float aZ;
} SixAxis, *pSixAxis;

extern "C" {

extern kel_module_t kel_mpu_module_st;

extern SixAxis kel_euler;

// Attitude in degrees (57.3 per radian); 0 until the first IMU_Comput.
extern float g_Pitch;
extern float g_Roll;
extern float g_Yaw;

// Wakes the sensor and sets its ranges, repeated until WHO_AM_I reads 0x68.
void MPU_init(void);
void MPU_Sigle_Write(unsigned char reg_addr, unsigned char reg_data);
// Only the low 8 bits of reg_addr are sent.
unsigned char MPU_Sigle_Read(unsigned int reg_addr);
// Signed value of a high/low register pair, read in two transactions.
short MPU_GetData(unsigned char REG_Addr);
void MPU6050_getStructData(pSixAxis cache);

// One fixed step of the complementary quaternion filter; rewrites g_Pitch, g_Roll, g_Yaw.
void IMU_Comput(SixAxis cache);
}
