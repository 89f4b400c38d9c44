#pragma once
// The plot of a `rig sim` run, drawn by gnuplot from the run's CSV.
#include <string>
#include <utility>
#include <vector>

namespace rig::report {

// Draws <dir>/roll.png from <dir>/telemetry.csv (run_report.hpp): true and reported roll, and the pulse
// widths of CH2 (PA7) and CH4 (PB1), over time. gnuplot runs with <dir> as its working directory, so the
// script it is given names only fixed file names and no path from the command line reaches it. Returns an
// empty string on success, else what went wrong.
// Markers: a dashed vertical line with its label at each (time, label), the scenario's events.
std::string plot_roll(const std::string& dir,
                      const std::vector<std::pair<double, std::string>>& markers = {});

// Runs gnuplot on <dir>/<script> with <dir> as its working directory; the script draws <png>.part,
// which becomes <png> when gnuplot succeeds. Returns an empty string on success, else what went wrong.
std::string run_gnuplot(const std::string& dir, const std::string& script, const std::string& png);

}  // namespace rig::report
