// Tune throughput: trials per minute of `rig tune` on all cores and on one worker, and the speed-up.
// Each trial is two runs of the default rig (the release, seeds 1 and 2, 5 s each) with the candidate's
// own image; the budget gives every search four batches. Variant images that an earlier bench or tune
// already built are found up to date by make, so the figure is mostly the runs.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/tool_run.hpp"

namespace {

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One tune with `jobs` workers; returns its trials per minute.
double measure(const std::filesystem::path& dir, unsigned jobs) {
    constexpr unsigned kRunsPerTrial = 2;
    const unsigned budget = 4 * std::max(1u, jobs / kRunsPerTrial);
    const auto out = dir / ("jobs" + std::to_string(jobs));
    const double t0 = now_s();
    const std::string line =
        rig::bench::tool_line("tune bench",
                              {"tune", "--scenario", "none", "--seeds", "2", "--duration", "5", "--budget",
                               std::to_string(budget), "--jobs", std::to_string(jobs), "--out", out.string()},
                              dir / "tune.log", "tune: trials=");
    const double wall = now_s() - t0;
    const long trials = std::atol(line.c_str() + 13);
    if (trials <= 0) {
        std::fprintf(stderr, "tune bench: no trials in rig tune's line: %s\n", line.c_str());
        std::exit(1);
    }
    return static_cast<double>(trials) / wall * 60.0;
}

}  // namespace

int main() {
    const unsigned cores = rig::sweep::available_cores();
    const auto dir = rig::bench::scratch_dir("rig-tune-bench");
    const double load = rig::bench::load_average();
    const double one = measure(dir, 1);
    const double all = cores > 1 ? measure(dir, cores) : one;
    std::filesystem::remove_all(dir);
    std::printf("tune: trials_per_min=%.2f jobs=%u trials_per_min_1=%.2f speedup=%.2f load_before=%.2f\n",
                all, cores, one, one > 0 ? all / one : 0.0, load);
    return 0;
}
