#pragma once
// A board running the real firmware image, for the board tests.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "sim/board/board.hpp"
#include "tests/support/image.hpp"

namespace rigtest {

inline sim::BoardOptions image_options() {
    sim::BoardOptions o;
    o.image = KEL_ELF_PATH;
    return o;
}

// A sensor rolling at `rate_dps` about X while tilted by `tilt_rad` about it: a control cycle then
// works on non-zero angles and rates.
inline sim::ImuTruth rolling_truth(double rate_dps, double tilt_rad) {
    sim::ImuTruth t;
    t.gyro_dps[0] = rate_dps;
    t.accel_g[1] = std::sin(tilt_rad);
    t.accel_g[2] = std::cos(tilt_rad);
    return t;
}

// One telemetry line as the host receives it (up to and including the CR).
struct Line {
    std::string bytes;
    sim::Cycles end = 0;
};

// Splits what the host received into lines ended by LF CR; what follows the last CR is left out.
inline std::vector<Line> lines_of(const std::vector<sim::ReceivedByte>& rx) {
    std::vector<Line> out;
    Line cur;
    for (const auto& r : rx) {
        cur.bytes.push_back(static_cast<char>(r.byte));
        if (r.byte == '\r') {
            cur.end = r.end;
            out.push_back(cur);
            cur = {};
        }
    }
    return out;
}

}  // namespace rigtest
