// Sweep throughput: simulated seconds (boot included) per wall second of `rig sweep` with 1, 2, 4 and
// all cores, each worker given two runs of the default rig, and the scaling against one worker. The
// load average before each measurement says how busy the machine was. Then the wall time of writing a
// Slurm job folder for a 100,000-point plan (checks, ids, jobs.txt).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "bench/tool_run.hpp"

namespace {

using rig::bench::load_average;
using rig::bench::tool_line;

// One sweep of 2 * jobs runs; returns its sim_s_per_wall_s.
double measure(const std::filesystem::path& dir, unsigned jobs) {
    const auto out = dir / ("jobs" + std::to_string(jobs));
    const auto plan = dir / ("jobs" + std::to_string(jobs) + ".json");
    std::string seeds;
    for (unsigned k = 1; k <= 2 * jobs; ++k) seeds += (k > 1 ? ", " : "") + std::to_string(k);
    std::ofstream(plan) << R"({"image": ")" KEL_ELF R"(", "duration_s": 4, "axes": {"seed": [)" << seeds
                        << "]}}";
    const std::string line = tool_line(
        "sweep bench", {"sweep", plan.string(), "--out", out.string(), "--jobs", std::to_string(jobs)},
        dir / "sweep.log", "sweep: ");
    const auto at = line.find("sim_s_per_wall_s=");
    const double rate = at == std::string::npos ? -1 : std::atof(line.c_str() + at + 17);
    if (rate <= 0) {
        std::fprintf(stderr, "sweep bench: no sim_s_per_wall_s in rig sweep's line: %s\n", line.c_str());
        std::exit(1);
    }
    return rate;
}

// Seconds to emit a job folder for a 100,000-point grid.
double emit_100k(const std::filesystem::path& dir) {
    const auto plan = dir / "big.json";
    std::ofstream(plan) << R"({"image": ")" KEL_ELF R"(", "duration_s": 10,
        "axes": {"damping_nms": {"from": 0, "to": 3, "steps": 100}, "seed": {"from": 1, "to": 1000, "steps": 1000}}})";
    const auto t0 = std::chrono::steady_clock::now();
    tool_line("sweep bench", {"sweep", plan.string(), "--emit-slurm", (dir / "big").string()},
              dir / "emit.log", "");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    const unsigned cores = rig::sweep::available_cores();
    std::set<unsigned> counts = {1, 2, 4, cores};
    const auto dir = rig::bench::scratch_dir("rig-sweep-bench");
    std::string rates, scaling, loads;
    double one = 0;
    for (const unsigned jobs : counts) {
        if (jobs > cores) continue;
        const double load = load_average();
        const double r = measure(dir, jobs);
        if (jobs == 1) one = r;
        char b[128];
        std::snprintf(b, sizeof b, " j%u=%.2f", jobs, r);
        rates += b;
        std::snprintf(b, sizeof b, " x%u=%.2f", jobs, one > 0 ? r / one : 0.0);
        if (jobs > 1) scaling += b;
        std::snprintf(b, sizeof b, " load_j%u=%.1f", jobs, load);
        loads += b;
        std::fprintf(stderr,
                     "sweep bench: %u jobs: %.2f simulated s per wall s (load average before: %.1f)\n", jobs,
                     r, load);
    }
    const double emit_s = emit_100k(dir);
    std::fprintf(stderr, "sweep bench: a Slurm job folder for 100,000 points in %.2f s\n", emit_s);
    std::filesystem::remove_all(dir);
    std::printf("sweep: cores=%u sim_s_per_wall_s%s scaling%s%s emit_100k_points_s=%.2f\n", cores,
                rates.c_str(), scaling.c_str(), loads.c_str(), emit_s);
    return 0;
}
