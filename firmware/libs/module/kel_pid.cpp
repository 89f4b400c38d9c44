#include "kel_pid.h"

#include "kel_device.h"
#include "kel_mpu6050.h"
#include "kel_numconv.h"

// Gains and limits: the firmware's values unless a variant image overrides them at build time
// (make firmware PID_OUTER_KP=... and the rest, see firmware/CMakeLists.txt).
#ifndef KEL_PID_OUTER_KP
#define KEL_PID_OUTER_KP 3.0f
#endif
#ifndef KEL_PID_OUTER_KI
#define KEL_PID_OUTER_KI 1.0f
#endif
#ifndef KEL_PID_OUTER_KD
#define KEL_PID_OUTER_KD 0.3f
#endif
#ifndef KEL_PID_INNER_KP
#define KEL_PID_INNER_KP 1.0f
#endif
#ifndef KEL_PID_INNER_KD
#define KEL_PID_INNER_KD 0.3f
#endif
#ifndef KEL_PID_INTEGRAL_LIMIT
#define KEL_PID_INTEGRAL_LIMIT 30.0f
#endif
#ifndef KEL_PID_CHANNEL_MIN
#define KEL_PID_CHANNEL_MIN 1620
#endif
#ifndef KEL_PID_CHANNEL_MAX
#define KEL_PID_CHANNEL_MAX 3600
#endif

namespace {
constexpr float kOuterKp = KEL_PID_OUTER_KP;
constexpr float kOuterKi = KEL_PID_OUTER_KI;
constexpr float kOuterKd = KEL_PID_OUTER_KD;
constexpr float kInnerKp = KEL_PID_INNER_KP;
constexpr float kInnerKd = KEL_PID_INNER_KD;
constexpr float kIntegralLimit = KEL_PID_INTEGRAL_LIMIT;
constexpr int32_t kChannelMin = KEL_PID_CHANNEL_MIN;  // 1620: 0.9 ms
constexpr int32_t kChannelMax = KEL_PID_CHANNEL_MAX;  // 3600: 2.0 ms
static_assert(kIntegralLimit >= 0.0f, "the integral limit is a magnitude");
static_assert(0 <= kChannelMin && kChannelMin < kChannelMax && kChannelMax <= 36000,
              "channel bounds inside one 20 ms period of 36000 ticks");

// A gain of exactly 1 enters unscaled, as the firmware's own integral and inner proportional terms do:
// no multiplication is compiled in, so the default image keeps its instructions. The gain is always
// one of the constants above, so the test folds away at compile time.
inline float scaled(float x, float gain) {
    return gain == 1.0f ? x : x * gain;
}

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
    temp->output = narrow16((temp->Error * kOuterKp + scaled(temp->i, kOuterKi)) + temp->d * kOuterKd);
    temp->OutterLast = *temp->Feedback;

    temp->p = scaled((float)temp->output + *temp->Gyro, kInnerKp);
    temp->d = *temp->Gyro - temp->InnerLast;
    temp->output = narrow16(temp->p + temp->d * kInnerKd);

    write_clamped(temp->Channel1, (int32_t)*temp->Channel1 + (int32_t)temp->output);
    write_clamped(temp->Channel2, (int32_t)*temp->Channel2 - (int32_t)temp->output);
    temp->InnerLast = *temp->Gyro;
}
}
