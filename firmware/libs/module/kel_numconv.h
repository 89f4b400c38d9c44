// Float to integer conversions with the soft-float library's rules (truncate toward zero, saturate
// at the type's limits, NaN gives 0), spelled out so that they are defined behaviour everywhere.
#pragma once

#include <stdint.h>

static inline uint32_t kel_f2u(float x) {
    if (!(x > 0.0f)) return 0u;  // NaN, zero and negatives
    if (x >= 4294967296.0f) return 0xFFFFFFFFu;
    return (uint32_t)x;
}

static inline int32_t kel_f2i(float x) {
    if (x != x) return 0;
    if (x >= 2147483648.0f) return INT32_MAX;
    if (x <= -2147483648.0f) return INT32_MIN;
    return (int32_t)x;
}
