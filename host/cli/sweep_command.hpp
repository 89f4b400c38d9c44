#pragma once
// `rig sweep`: many `rig sim` runs over a grid or a random sample of their inputs, or a job folder for
// another batch engine (--emit-jobs for GNU parallel, --emit-slurm for a Slurm job array), or the
// results collected from a sweep folder (--collect).
#include <cstddef>
#include <string>
#include <vector>

namespace rig::cli {

struct SweepOptions {
    std::vector<std::string> words;  // the plan; after --run-point, the rig command of the point
    std::string out;
    unsigned jobs = 0;
    bool emit_jobs = false;
    std::string emit_slurm;    // the job folder
    std::size_t per_task = 0;  // points per Slurm task; 0: as few as fit the array limit
    bool bundle = false;
    std::string collect;
    std::string run_point;  // runs/<id>: run one job line's point under its claim
};

// Returns the exit code: 0 when every point has a finished run, 1 when some failed or are missing, 2 for
// a plan or options that cannot work.
int run_sweep_command(const SweepOptions& options);

}  // namespace rig::cli
