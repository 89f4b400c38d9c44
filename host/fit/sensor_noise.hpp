#pragma once
// The recording's sensor noise, from the recording itself. A replay with less noise than the rig had
// scatters less between noise realisations than the rig's own records would, so the fit would call
// parameters determined that the recording does not pin.
//
// The measure is the roughness of the reported roll: each line's distance from a cubic fitted to the
// nine lines around it (by poll, not by host time, whose stamps jitter), RMS. It is taken on the held
// stretch before the release, where the beam does not move and all of it is the sensor noise through
// the firmware's filter, in proportion to the noise. A replay of that stretch with the closed loop's
// default noise gives the factor (on gyro and accelerometer alike) that makes the replay's held roll
// as rough as the recording's. Near the default and below it, the sensor's steps add a little: a factor
// of 0.64 gives a replay a fifth rougher than the ratio says.
//
// Over a swinging beam the roughness is no measure: with no noise at all the replays' limit cycles are
// as rough as a recording with the default noise (the lines' own timing, read against a moving roll),
// and by as much from one rig to the next. A recording released at its first poll keeps the default.
#include <cstddef>
#include <vector>

#include "host/fit/fit_target.hpp"
#include "sim/rig/rig_params.hpp"

namespace rig::fit {

// The factor is kept within these: below, the recording is smoother than any noise explains (another
// filter); above, it is rougher than a sensor (a hand that shook).
inline constexpr double kMinNoiseScale = 0.25;
inline constexpr double kMaxNoiseScale = 20;
// The held lines measured end this long before the release (the hand lets go over a few polls).
inline constexpr double kHeldMarginS = 0.03;

// RMS distance of each value from the cubic through the nine around it; 0 with fewer than nine.
double roll_roughness_deg(const std::vector<double>& roll_deg);

struct NoiseEstimate {
    bool measured = false;    // false: no held stretch; the default noise stays
    std::size_t lines = 0;    // held lines measured
    double recorded_deg = 0;  // the recording's roughness there
    double default_deg = 0;   // a replay's with the default noise
    double scale = 1;         // on the default noise
};

// The factor from the two roughnesses, within kMinNoiseScale..kMaxNoiseScale; 1 when the replay has none.
double noise_scale(double recorded_deg, double default_deg);

// Replays the held stretch with `rig` at `tilt_deg` and the default noise (one short simulation) and
// sets the factor from it.
NoiseEstimate estimate_noise(const Target& t, const sim::RigParams& rig, double tilt_deg);

}  // namespace rig::fit
