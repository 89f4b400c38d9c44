#pragma once
// Plots of a run, drawn by gnuplot from the run's CSV.
#include <string>

namespace sim {

// Draws <dir>/roll.png from <dir>/telemetry.csv: true and reported roll, and the two motor pulse
// widths, over time. gnuplot runs with <dir> as its working directory, so the script it is given names
// only fixed file names and no path from the command line reaches it. Returns an empty string on
// success, else what went wrong.
std::string plot_roll(const std::string& dir);

}  // namespace sim
