#pragma once
// The recording's polls played into the emulated board: the image boots with the beam held at a tilt,
// then the host sends "$" at the recording's own poll times (never before the previous line has ended:
// the board has no receive buffer), and the beam is let go when the recording says it was. What comes
// back is each line's reported roll and pulse widths, line for line beside the recording's.
//
// Poll times: a recording holds when each line arrived, not when its "$" went out. Line k took the
// board's cycle time after its "$"; that time varies with the line's text by a fraction of a
// millisecond, so the replay takes it from its own previous line: "$" k goes out that long before line
// k's recorded arrival (on the board's clock, the first lines aligned).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/rig/rig_params.hpp"

namespace rig::fit {

struct ReplayPlan {
    std::string image;
    // The recorded lines' arrival times, seconds after the first line's.
    std::vector<double> line_s;
    // When the beam is let go, seconds after the first line's arrival; 0 or less: with the first "$".
    double release_after_first_line_s = 0;
    std::uint64_t seed = 1;  // sensor noise
    // On the closed loop's default sensor noise, gyro and accelerometer alike (host/fit/sensor_noise.hpp).
    double noise_scale = 1;
};

struct ReplayLine {
    double t_s = 0;  // seconds after the first "$"
    double roll_deg = 0;
    int ch2_ticks = -1, ch4_ticks = -1;
    double true_roll_deg = 0;
    bool answered = false;  // false: no line came for this poll
};

// Replays the first `lines` polls of the plan (all of them when larger). Throws FitError when the
// image cannot run (a fault, the bootloader, a boot that does not end).
std::vector<ReplayLine> replay(const ReplayPlan& plan, const sim::RigParams& rig, double tilt_deg,
                               std::size_t lines);

}  // namespace rig::fit
