// Tune throughput: trials per minute of `rig tune` on all cores and on one worker, and the speed-up.
// Each trial is two runs of the default rig (the release, seeds 1 and 2, 5 s each) with the candidate's
// own image; the budget gives every search four batches. Variant images that an earlier bench or tune
// already built are found up to date by make, so the figure is mostly the runs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/sweep/process_pool.hpp"

namespace {

double load_average() {
    std::ifstream in("/proc/loadavg");
    double l = -1;
    in >> l;
    return l;
}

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
    const std::string log = (dir / "tune.log").string();
    std::string error;
    const double t0 = now_s();
    const int rc = rig::sweep::run_program(
        {{RIG_TOOL, "tune", "--scenario", "none", "--seeds", "2", "--duration", "5", "--budget",
          std::to_string(budget), "--jobs", std::to_string(jobs), "--out", out.string()},
         log},
        &error);
    const double wall = now_s() - t0;
    std::ifstream in(log);
    std::string line;
    long trials = -1;
    while (std::getline(in, line)) {
        if (line.rfind("tune: trials=", 0) == 0) trials = std::atol(line.c_str() + 13);
    }
    if (rc != 0 || trials <= 0) {
        std::fprintf(stderr, "tune bench: rig tune failed (exit %d%s%s); see %s\n", rc,
                     error.empty() ? "" : ": ", error.c_str(), log.c_str());
        std::exit(1);
    }
    return static_cast<double>(trials) / wall * 60.0;
}

}  // namespace

int main() {
    const unsigned cores = rig::sweep::available_cores();
    const auto dir =
        std::filesystem::temp_directory_path() / ("rig-tune-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const double load = load_average();
    const double one = measure(dir, 1);
    const double all = cores > 1 ? measure(dir, cores) : one;
    std::filesystem::remove_all(dir);
    std::printf("tune: trials_per_min=%.2f jobs=%u trials_per_min_1=%.2f speedup=%.2f load_before=%.2f\n",
                all, cores, one, one > 0 ? all / one : 0.0, load);
    return 0;
}
