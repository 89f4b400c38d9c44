#pragma once
// `rig tune`: searches the controller's build-option gains for the ones that hold a given rig best,
// scoring each candidate image over several `rig sim` runs (host/tune/), and writes the tuned image
// and a report.
#include <string>
#include <vector>

namespace rig::cli {

struct TuneOptions {
    std::string params;                  // rig file; empty: the default rig
    std::vector<std::string> scenarios;  // empty: the shipped poke and weak-motor example; "none": none
    unsigned seeds = 2;
    unsigned budget = 60;
    unsigned jobs = 0;  // 0: the cores this process may use
    std::vector<std::string> bounds;
    std::vector<std::string> free;
    std::string objective = "max";
    std::string out = "tune";
    double duration_s = 20.0;
    double tilt_deg = 10.0;
    std::string rate = "max";  // the host's polls per second in every run
};

// Returns the exit code: 0 when the search ran (whether or not a candidate holds the rig), 1 when it
// failed, 2 for options that cannot work, 130 when interrupted (the report of the best so far written).
int run_tune_command(const TuneOptions& options);

// The score and the outputs, as `rig tune --help` shows them.
extern const char* const kTuneHelpFooter;

}  // namespace rig::cli
