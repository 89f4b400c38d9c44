#pragma once
// What a sweep folder holds for a batch engine: the plan with its file names made to work from the
// folder, one job line per point (jobs.txt), a Slurm array script, a README of the steps, and with
// --bundle the rig tool, its libraries and every input, so that a node needs nothing else.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace rig::sweep {

// The plan's text with each file it names (params, image, scenario values) replaced by path_of(name),
// and "image" set to `image` when the plan named none.
std::string rewrite_plan_files(std::string_view plan_text, const std::string& image,
                               const std::function<std::string(const std::string&)>& path_of);

// Measured on the build machine (rig sim --no-plot, unloaded): 0.33 s of wall time for a 1 s run and
// 3.8 s for 20 s, with 21 MB peak RSS. The bounds below allow a node four times slower.
inline constexpr double kBootWallS = 0.3;
inline constexpr double kWallPerSimS = 0.18;
inline constexpr double kSlowNodeFactor = 4.0;
inline constexpr int kPointMemMb = 64;  // three times the peak RSS
// Slurm's default MaxArraySize is 1001: an array of at most 1000 tasks fits it.
inline constexpr std::size_t kMaxArrayTasks = 1000;

// The wall time one point may take on a slow node: what a claim lasts, and per point in --time.
std::int64_t point_wall_bound_s(double duration_s);

struct SlurmArray {
    std::size_t lines = 0;     // of jobs.txt
    std::size_t per_task = 1;  // points one task runs
    double duration_s = 20;    // of each point's run
    std::string name;          // the job's name
    std::size_t tasks() const { return (lines + per_task - 1) / per_task; }
};

// per_task when the user gave none: the fewest points a task that keeps the array under
// kMaxArrayTasks.
std::size_t default_per_task(std::size_t lines);

// "D-HH:MM:SS" for sbatch --time.
std::string slurm_time(std::int64_t seconds);

// The sbatch script: task K runs lines (K-1)*per_task+1 .. K*per_task of jobs.txt, each with sh, and
// fails when it finds no line or when a point fails.
std::string sbatch_script(const SlurmArray& a);

// README.txt: a line for each step, for Slurm (when slurm) and for GNU parallel.
std::string job_readme(const std::string& rig, std::size_t lines, bool slurm, bool bundled);

// The shared libraries this process has loaded that a bundle ships: all but the C library's own
// (libc, libm, the dynamic loader and their kin), which every Linux system has.
std::vector<std::string> shipped_libraries();

}  // namespace rig::sweep
