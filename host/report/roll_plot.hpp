#pragma once
// The plot of a `rig sim` run or pty session, drawn by gnuplot from the run's CSV.
#include <string>
#include <utility>
#include <vector>

namespace rig::report {

// (seconds since the release, what happened)
using EventMarks = std::vector<std::pair<double, std::string>>;

// Draws <dir>/roll.png from <dir>/telemetry.csv (run_report.hpp): true and reported roll, and the pulse
// widths of CH2 (PA7) and CH4 (PB1), over time. The plotted columns go to <dir>/roll.dat with a blank
// line at each stretch without lines (a pty session with no client, a reset's boot), so that gnuplot
// draws a gap there instead of a straight line across it. gnuplot runs with <dir> as its working
// directory, so the script it is given names only fixed file names and no path from the command line
// reaches it. Returns an empty string on success, else what went wrong.
//
// Events: a dashed line at each, labelled clear of each other and of the legend (event_labels.hpp). This
// form marks the events of the CSV's event column, whatever they are (a scenario's, a reset, a bootloader
// entry), at the time of their row.
std::string plot_roll(const std::string& dir);
// This one marks `markers` instead, at their exact times.
std::string plot_roll(const std::string& dir, const EventMarks& markers);

// A break in the drawn lines: a step in time between two rows longer than this, which is a few times the
// run's usual spacing of lines and at least kMinGapS.
inline constexpr double kMinGapS = 0.25;
double gap_threshold_s(const std::vector<double>& times);

// Runs gnuplot on <dir>/<script> with <dir> as its working directory; the script draws <png>.part,
// which becomes <png> when gnuplot succeeds. Returns an empty string on success, else what went wrong.
std::string run_gnuplot(const std::string& dir, const std::string& script, const std::string& png);

}  // namespace rig::report
