#include "kel_pid.h"

#include "kel_device.h"
#include "kel_mpu6050.h"
#include "kel_numconv.h"

namespace {
constexpr float kOuterKp = 3.0f;
constexpr float kOuterKd = 0.3f;
constexpr float kInnerKd = 0.3f;
constexpr float kIntegralLimit = 30.0f;
constexpr int32_t kChannelMin = 1620;  // 0.9 ms
constexpr int32_t kChannelMax = 3600;  // 2.0 ms

inline int16_t narrow16(float x) {
    return (int16_t)(uint16_t)(uint32_t)kel_f2i(x);
}

inline void write_clamped(volatile uint16_t* channel, int32_t s) {
    if (s > kChannelMax) {
        *channel = (uint16_t)kChannelMax;
    } else if (s < kChannelMin) {
        *channel = (uint16_t)kChannelMin;
    } else {
        *channel = (uint16_t)s;
    }
}
}  // namespace

extern "C" {

pid_st kel_pid = {
    0.0f, 0.0f, &g_Roll, &kel_euler.gX, 0.0f, 0.0f, 0.0f, 0.0f, 0, &TIM3->CCR2, &TIM3->CCR4,
};

void pid_SingleAxis(pid_pst temp, float setPoint) {
    temp->Error = *temp->Feedback - setPoint;
    temp->i = temp->i + temp->Error;
    if (temp->i > kIntegralLimit) {
        temp->i = kIntegralLimit;
    } else if (temp->i < -kIntegralLimit) {
        temp->i = -kIntegralLimit;
    }
    temp->d = *temp->Feedback - temp->OutterLast;
    temp->output = narrow16((temp->Error * kOuterKp + temp->i) + temp->d * kOuterKd);
    temp->OutterLast = *temp->Feedback;

    temp->p = (float)temp->output + *temp->Gyro;
    temp->d = *temp->Gyro - temp->InnerLast;
    temp->output = narrow16(temp->p + temp->d * kInnerKd);

    write_clamped(temp->Channel1, (int32_t)*temp->Channel1 + (int32_t)temp->output);
    write_clamped(temp->Channel2, (int32_t)*temp->Channel2 - (int32_t)temp->output);
    temp->InnerLast = *temp->Gyro;
}
}
