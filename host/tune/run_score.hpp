#pragma once
// How `rig tune` judges one `rig sim` run, and a candidate over all its runs.
//
// From the run's folder: the release window's settle time and the end-stop flag of summary.txt, and the
// true roll of telemetry.csv. The first settling is the moment the roll comes within ±5° after the
// release and stays there until the first scenario event (or the end) for at least 1 s: the release
// window's settle_s. It is known to be settled 1 s later (the roll enters the band at its edge, so the
// samples of that second say nothing of how well the rig holds): from then on every sample counts, the
// pokes and the weak motor included.
//
// A run's score, by objective:
//   max     the largest |roll| after the first settling (degrees);
//   rms     the rms roll after the first settling (degrees);
//   settle  the longest settle time of any window of the run (seconds).
// A run that hits an end stop or never settles (for settle: any window that never settles) scores
// worst: stop_deg + its rms roll over the whole run (settle: the run's length times 1 + that rms /
// stop_deg), above any run that holds and still graded, so that the search can tell a candidate that
// sits on the stop from one that only touches it. A candidate's score is the worst of its runs.
//
// A run holds the rig when it stays off the end stops, settles, and stays within 5° after settling.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rig::tune {

enum class Objective { max, rms, settle };
std::optional<Objective> objective_named(std::string_view name);
const char* objective_name(Objective o);
const char* objective_unit(Objective o);  // "deg" or "s"

inline constexpr double kHoldBandDeg = 5.0;
inline constexpr double kSettleHoldS = 1.0;  // how long the roll stays in the band to count as settled

struct RunFigures {
    bool end_stop = false;
    std::optional<double> first_settle_s;    // after the release; empty: never
    std::optional<double> longest_settle_s;  // of any window; empty: some window never settles
    double max_after_deg = 0;                // |roll| from 1 s after the first settling
    double max_after_reported_deg = 0;       // the same of the roll the firmware reported
    double rms_after_deg = 0;
    double rms_all_deg = 0;  // over the whole run
    double duration_s = 0;   // of the telemetry
    double poll_hz = 0;      // the polls a second the run got
};

// The figures of a finished run folder; empty when summary.txt or telemetry.csv is missing or incomplete
// (`why` then says what).
std::optional<RunFigures> read_run_figures(const std::string& run_dir, std::string* why = nullptr);

// The same from the texts of the two files (a test's fixture).
std::optional<RunFigures> run_figures_from(std::string_view summary, std::string_view telemetry_csv,
                                           std::string* why = nullptr);

bool holds(const RunFigures& f);
double run_score(const RunFigures& f, Objective o, double stop_deg);

}  // namespace rig::tune
