#pragma once
// How well a replayed simulation matches a recording, as one cost.
//
// Over the first kSeriesS after the release the lines are compared one for one: the reported roll and
// both pulse widths, each as an RMS difference over the recording's own spread in that stretch. After it
// the cycle's phase drifts, so only its figures are compared (host/fit/cycle_figures.hpp): amplitude and
// period as log ratios (10 % off costs 0.25 each) and the pulses' mean widths (25 ticks off costs 0.5).
// The recording's figures are those of all its rest, the simulation's those of its lines after the
// series (kFitHorizonS in a fit): both stretches' pulse means are taken over whole cycles, so that
// where each stretch ends in the cycle does not move them.
#include <cstddef>
#include <vector>

#include "host/fit/cycle_figures.hpp"
#include "host/fit/recording.hpp"
#include "host/fit/replay.hpp"

namespace rig::fit {

inline constexpr double kSeriesS = 2.5;
// What a fit's simulations cover after the release: the series and a few cycles after it. The final
// simulation covers the whole record.
inline constexpr double kFitHorizonS = 7.0;

struct Target {
    Recording rec;
    ReplayPlan plan;
    std::size_t series_end = 0;  // one past the last line of the time series
    CycleFigures rest;           // the recording's, from series_end to its end
    double roll_scale_deg = 1, pulse_scale_ticks = 100;
    // Lines to replay for a fit's simulations and for the final one.
    std::size_t fit_lines = 0;
    std::size_t lines() const { return rec.lines.size(); }
};

// The plan (poll times, release) and the figures of a recording.
Target make_target(Recording rec, const std::string& image);

struct Match {
    double cost = 0;
    double roll_rms_deg = 0;  // reported roll, sim against recording, over the time series
    double pulse_rms_ticks = 0;
    CycleFigures cycle;                          // the simulation's, after the series
    double amp_err_pct = 0, period_err_pct = 0;  // signed, simulation against recording
};

// Compares the simulation's lines (index for index with the recording's) up to sim.size().
Match compare(const Target& t, const std::vector<ReplayLine>& sim);

}  // namespace rig::fit
