#pragma once
// A recording as `rig monitor --csv` writes it, read for a fit: the host's time of every telemetry line,
// the reported roll and both pulse widths, cut at the first mark that breaks the run (a reset of the
// board, a lost port), and the moment the beam was let go.
//
// The columns read are t_s (host_time_s in a recording of an earlier rig), roll_deg, ch2_ticks, ch4_ticks and
// event; pitch and yaw are not used (the rig turns about roll only). A row with an event and no angles is a
// mark, not a line.
//
// Release: the usual first power-up holds the beam at a tilt while polling starts and lets go a moment
// later. While it is held the reported roll settles onto the tilt and stays there; the release is where
// it leaves that plateau. A recording whose roll moves from its first lines (the simulation lets go at
// the first poll) has no plateau: the release is its first line and the tilt is left to the fit.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rig::fit {

class FitError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct RecordedLine {
    double t_s = 0;  // host seconds, as recorded
    double roll_deg = 0;
    int ch2_ticks = -1, ch4_ticks = -1;  // -1: the board sent "-----"
};

struct Recording {
    std::vector<RecordedLine> lines;      // up to the cut, if any
    std::string cut;                      // why the lines after some point are left out; empty: none were
    std::size_t release = 0;              // index of the first line after the release
    double release_s = 0;                 // host seconds of the release
    std::optional<double> held_tilt_deg;  // the plateau's roll; empty: the fit finds the tilt
    std::size_t held_start = 0;           // with held_tilt_deg: index of the plateau's first line
    double after_release_s() const { return lines.empty() ? 0 : lines.back().t_s - release_s; }
    // The tilt at the release: the held plateau's roll, or, released at the first poll, the largest
    // reported roll of the first kFirstTiltS (the estimator settles from 0 onto the tilt within a few
    // polls, while the beam has barely begun to move).
    double tilt_estimate_deg() const;
};

// What a fit needs after the release at least: the time series' stretch and a few cycles after it.
inline constexpr double kMinFitSeconds = 4.0;
inline constexpr double kFirstTiltS = 0.15;

// Reads and checks the file; throws FitError naming what is wrong (not a monitor CSV, a reset too early
// to leave enough, too short, no release).
Recording read_recording(const std::string& path);
// The same from the text of the file (`name` for messages).
Recording parse_recording(const std::string& text, const std::string& name);

}  // namespace rig::fit
