// Cascaded angle/rate PID of the roll axis, moving TIM3 CCR2 up and CCR4 down by its result.
#pragma once

#include <stdint.h>

typedef struct {
    float InnerLast;
    float OutterLast;
    float* Feedback;
    float* Gyro;
    float Error;
    float p;
    float i;
    float d;
    int16_t output;
    volatile uint16_t* Channel1;
    volatile uint16_t* Channel2;
} pid_st, *pid_pst;

extern "C" {

extern pid_st kel_pid;

void pid_SingleAxis(pid_pst temp, float setPoint);
}
