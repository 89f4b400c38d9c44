#pragma once
// The campaign's hostile clients: what a process on loopback can send the dashboard, and runs of the
// rig tool whose outputs cannot all be written.
#include <cstdint>
#include <string>
#include <vector>

namespace reliability {

// Hostile HTTP requests against a live dashboard (the simulation's). A request survived when it got
// its refusal (a 4xx status), the dashboard answered a plain request right after it, and the process
// grew by less than 32 MB over it.
struct HostileHttpResult {
    unsigned sent = 0, survived = 0;
    double rss_growth_max_mb = 0;
    std::vector<std::string> failures;  // "NAME: what happened"
};
HostileHttpResult hostile_http();

// `rig sim` runs with a failing output (a trace on /dev/full, a full --out, a second SIGINT): an
// output was kept when telemetry.csv is there in whole rows, the summary line names the failure and
// the exit is non-zero.
struct OutputFailureResult {
    unsigned runs = 0, kept = 0;
    std::vector<std::string> notes;  // one per run
};
OutputFailureResult output_failures(const std::string& rig_tool, const std::string& image);

}  // namespace reliability
