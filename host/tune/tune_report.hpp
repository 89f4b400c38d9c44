#pragma once
// DIR/report.png of a tune: for each run of the score, the default gains beside the tuned ones (the
// true roll, and both pulses on a second axis), and under them the score of every trial with the best
// so far.
#include <string>
#include <vector>

#include "host/tune/trial_log.hpp"

namespace rig::tune {

struct ReportRun {
    std::string name;
    std::string default_csv, tuned_csv;  // telemetry.csv of each; empty: not available
};

// Writes DIR/report/ (the script and its data) and DIR/report.png; returns an error text, empty on
// success.
std::string draw_report(const std::string& dir, const std::vector<ReportRun>& runs,
                        const std::vector<Trial>& trials, const std::string& score_label,
                        const std::string& tuned_title);

}  // namespace rig::tune
