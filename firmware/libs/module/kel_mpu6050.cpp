#include "kel_mpu6050.h"

#include <math.h>

#include "kel_device.h"
#include "kel_i2c.h"

namespace {
constexpr unsigned char kAddrWrite = 0xD0;  // 0x68 << 1
constexpr unsigned char kAddrRead = 0xD1;

constexpr unsigned char kPwrMgmt1 = 0x6B;
constexpr unsigned char kSmplrtDiv = 0x19;
constexpr unsigned char kConfig = 0x1A;
constexpr unsigned char kGyroConfig = 0x1B;
constexpr unsigned char kAccelConfig = 0x1C;
constexpr unsigned char kWhoAmI = 0x75;
constexpr unsigned char kIdentity = 0x68;

constexpr unsigned char kGyroXoutH = 0x43;
constexpr unsigned char kGyroYoutH = 0x45;
constexpr unsigned char kGyroZoutH = 0x47;
constexpr unsigned char kAccelXoutH = 0x3B;
constexpr unsigned char kAccelYoutH = 0x3D;
constexpr unsigned char kAccelZoutH = 0x3F;

// Counts per deg/s at +-2000 deg/s, and counts per m/s^2 at +-2 g (16384 / 9.8).
constexpr float kGyroScale = 16.4f;
constexpr float kAccelScale = 1671.83f;
constexpr float kOffGX = 1.5853f;
constexpr float kOffGY = 0.7926f;
constexpr float kOffGZ = 2.0121f;
constexpr float kOffAX = 0.0f;
constexpr float kOffAY = 0.0f;
constexpr float kOffAZ = 0.2f;

constexpr float kKp = 100.0f;
constexpr float kKi = 0.002f;
constexpr float kHalfStep = 0.001f;
constexpr double kDegPerRad = 57.3;

constexpr uint32_t kNoAckPin = 2;  // PD2
}  // namespace

extern "C" {

static unsigned char kel_mpu_init(void* arg);

kel_module_t kel_mpu_module_st = {0, nullptr, kel_mpu_init, nullptr, nullptr};

SixAxis kel_euler = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

float g_Pitch = 0.0f;
float g_Roll = 0.0f;
float g_Yaw = 0.0f;

static unsigned char kel_mpu_init(void* arg) {
    (void)arg;
    delay_ms(7);  // sensor start-up after power-on
    MPU_init();
    return 0;
}

void MPU_Sigle_Write(unsigned char reg_addr, unsigned char reg_data) {
    IIC_Start();
    IIC_Send(kAddrWrite);
    if (IIC_Wait_Ack() == 0) kel_bitband(GPIOD->ODR, kNoAckPin) = 1;
    IIC_Send(reg_addr);
    IIC_Wait_Ack();
    IIC_Send(reg_data);
    IIC_Wait_Ack();
    IIC_Stop();
}

unsigned char MPU_Sigle_Read(unsigned int reg_addr) {
    IIC_Start();
    IIC_Send(kAddrWrite);
    IIC_Wait_Ack();
    IIC_Send((unsigned char)(reg_addr & 0xFFu));
    IIC_Wait_Ack();
    IIC_Start();
    IIC_Send(kAddrRead);
    IIC_Wait_Ack();
    unsigned char value = IIC_Read();
    IIC_Ack(1);  // no acknowledge: one byte only
    IIC_Stop();
    return value;
}

short MPU_GetData(unsigned char REG_Addr) {
    unsigned char high = MPU_Sigle_Read(REG_Addr);
    unsigned char low = MPU_Sigle_Read((unsigned int)REG_Addr + 1u);
    return (short)(uint16_t)((high << 8) | low);
}

void MPU_init(void) {
    IIC_init();
    do {
        MPU_Sigle_Write(kPwrMgmt1, 0x00);     // awake, internal 8 MHz clock
        MPU_Sigle_Write(kSmplrtDiv, 0x07);    // 1 kHz / 8 = 125 Hz
        MPU_Sigle_Write(kConfig, 0x06);       // 5 Hz low-pass
        MPU_Sigle_Write(kGyroConfig, 0x18);   // +-2000 deg/s
        MPU_Sigle_Write(kAccelConfig, 0x01);  // +-2 g
    } while (MPU_Sigle_Read(kWhoAmI) != kIdentity);
}

void MPU6050_getStructData(pSixAxis cache) {
    cache->gX = (float)MPU_GetData(kGyroXoutH) / kGyroScale;
    cache->gY = (float)MPU_GetData(kGyroYoutH) / kGyroScale;
    cache->gZ = (float)MPU_GetData(kGyroZoutH) / kGyroScale;
    cache->aX = (float)MPU_GetData(kAccelXoutH) / kAccelScale;
    cache->aY = (float)MPU_GetData(kAccelYoutH) / kAccelScale;
    cache->aZ = (float)MPU_GetData(kAccelZoutH) / kAccelScale;
    cache->gX = cache->gX + kOffGX;
    cache->gY = cache->gY + kOffGY;
    cache->gZ = cache->gZ + kOffGZ;
    cache->aX = cache->aX + kOffAX;
    cache->aY = cache->aY + kOffAY;
    cache->aZ = cache->aZ + kOffAZ;
}

// Every line is single precision in exactly this grouping; only the maths library calls and the
// degree factor are double. Doubling is written as x + x, which is exact.
void IMU_Comput(SixAxis cache) {
    static float g_q0 __asm__("g_q0") = 1.0f;
    static float g_q1 __asm__("g_q1") = 0.0f;
    static float g_q2 __asm__("g_q2") = 0.0f;
    static float g_q3 __asm__("g_q3") = 0.0f;
    static float g_exInt __asm__("g_exInt") = 0.0f;
    static float g_eyInt __asm__("g_eyInt") = 0.0f;
    static float g_ezInt __asm__("g_ezInt") = 0.0f;

    float norm;
    float vx, vy, vz;
    float ex, ey, ez;

    norm = (float)sqrt((double)((cache.aX * cache.aX + cache.aY * cache.aY) + cache.aZ * cache.aZ));
    cache.aX = cache.aX / norm;
    cache.aY = cache.aY / norm;
    cache.aZ = cache.aZ / norm;

    float t = g_q1 * g_q3 - g_q0 * g_q2;
    vx = t + t;
    t = g_q0 * g_q1 + g_q2 * g_q3;
    vy = t + t;
    vz = ((g_q0 * g_q0 - g_q1 * g_q1) - g_q2 * g_q2) + g_q3 * g_q3;

    ex = cache.aY * vz - cache.aZ * vy;
    ey = cache.aZ * vx - cache.aX * vz;
    ez = cache.aX * vy - cache.aY * vx;

    g_exInt = ex * kKi + g_exInt;
    g_eyInt = ey * kKi + g_eyInt;
    g_ezInt = ez * kKi + g_ezInt;

    cache.gX = cache.gX + (ex * kKp + g_exInt);
    cache.gY = cache.gY + (ey * kKp + g_eyInt);
    cache.gZ = cache.gZ + (ez * kKp + g_ezInt);

    // Each component is stored before the next is computed from it.
    g_q0 = ((-g_q1 * cache.gX - g_q2 * cache.gY) - g_q3 * cache.gZ) * kHalfStep + g_q0;
    g_q1 = ((g_q0 * cache.gX + g_q2 * cache.gZ) - g_q3 * cache.gY) * kHalfStep + g_q1;
    g_q2 = ((g_q0 * cache.gY - g_q1 * cache.gZ) + g_q3 * cache.gX) * kHalfStep + g_q2;
    g_q3 = ((g_q0 * cache.gZ + g_q1 * cache.gY) - g_q2 * cache.gX) * kHalfStep + g_q3;

    norm = (float)sqrt((double)(((g_q0 * g_q0 + g_q1 * g_q1) + g_q2 * g_q2) + g_q3 * g_q3));
    g_q0 = g_q0 / norm;
    g_q1 = g_q1 / norm;
    g_q2 = g_q2 / norm;
    g_q3 = g_q3 / norm;

    const float m2q1 = g_q1 * -2.0f;
    const float q0x2 = g_q0 + g_q0;
    const float q2x2 = g_q2 + g_q2;
    g_Pitch = (float)(asin((double)(m2q1 * g_q3 + q0x2 * g_q2)) * kDegPerRad);
    g_Roll =
        (float)(atan2((double)(q2x2 * g_q3 + q0x2 * g_q1), (double)((m2q1 * g_q1 - q2x2 * g_q2) + 1.0f)) *
                kDegPerRad);
    t = g_q1 * g_q2 + g_q0 * g_q3;
    g_Yaw =
        (float)(atan2((double)(t + t), (double)(((g_q0 * g_q0 + g_q1 * g_q1) - g_q2 * g_q2) - g_q3 * g_q3)) *
                kDegPerRad);
}
}
