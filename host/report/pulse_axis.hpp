#pragma once
// The y range of every pulse-width panel of the tools' plots: at least the ESCs' 0.9 to 2.0 ms bounds
// with their margin (kPulseAxisMs), widened by gnuplot's autoscale for anything beyond, so that a
// channel held at either bound draws inside the frame.
#include <cstdio>
#include <string>

#include "common/chip/motor_channels.hpp"

namespace rig::report {

// "set yrange [*<LO:HI<*]" for `axis` ("y", or "y2" where the pulses share a panel with the roll).
inline std::string pulse_range_command(const char* axis = "y") {
    char text[64];
    std::snprintf(text, sizeof text, "set %srange [*<%.3f:%.3f<*]\n", axis, chip::kPulseAxisMs.lo,
                  chip::kPulseAxisMs.hi);
    return text;
}

}  // namespace rig::report
