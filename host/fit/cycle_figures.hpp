#pragma once
// The limit cycle of a stretch of reported roll and the pulses' mean widths: what a fit compares over
// the part of a record where the phase of the cycle has drifted too far for a line-by-line match.
//
// Cycles are cut at upward crossings of the stretch's median roll, with a hysteresis of a quarter of its
// half-range (5th to 95th percentile) so that the sensor's noise does not count as crossings. Period: the
// median time between crossings. Amplitude: the median over whole cycles of half their peak-to-peak roll.
// Medians, so that a poke by hand in the stretch moves neither figure much. The pulses' means are
// taken over the whole cycles, from the first upward crossing to the last.
#include <optional>
#include <span>
#include <vector>

namespace rig::fit {

struct CycleSample {
    double t_s = 0;
    double roll_deg = 0;
    int ch2_ticks = -1, ch4_ticks = -1;
};

struct CycleFigures {
    double amplitude_deg = 0;
    std::optional<double> period_s;  // empty: fewer than two upward crossings
    double ch2_mean_ticks = 0, ch4_mean_ticks = 0;
    std::size_t cycles = 0;
};

CycleFigures cycle_figures(std::span<const CycleSample> samples);

// The middle value (the mean of the two middle ones of an even count); `values` must not be empty.
double median(std::vector<double> values);

}  // namespace rig::fit
