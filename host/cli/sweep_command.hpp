#pragma once
// `rig sweep`: many `rig sim` runs over a grid or a random sample of their inputs, or their commands for
// another batch engine (--emit-jobs), or the results collected from a sweep folder (--collect).
#include <string>

struct SweepOptions {
    std::string plan;
    std::string out;
    unsigned jobs = 0;
    bool emit_jobs = false;
    std::string collect;
};

// Returns the exit code: 0 when every point has a finished run, 1 when some failed or are missing, 2 for
// a plan or options that cannot work.
int run_sweep_command(const SweepOptions& options);
