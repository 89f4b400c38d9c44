/*
 * Builds the texts and lists from which a sweep folder for a batch engine is made; it writes no
 * file itself. The plan, the sbatch script and the README each come back as one whole string. The
 * script's time limit is the wall bound of one point times the points a task runs, and
 * default_per_task() picks that number when the user gives none. The library list is taken from
 * the running process, so it holds what this very program has loaded.
 */
#include "host/sweep/job_folder.hpp"

#include <link.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/io/json_text.hpp"

namespace rig::sweep {

namespace {

using json = nlohmann::ordered_json;

int collect_library(dl_phdr_info* info, std::size_t, void* data) {
    auto* out = static_cast<std::vector<std::string>*>(data);
    // The main program reports an empty name and the kernel's vDSO one without a path; asking for
    // a leading slash leaves both out.
    if (info->dlpi_name && info->dlpi_name[0] == '/') out->push_back(info->dlpi_name);
    // Zero lets dl_iterate_phdr go on; any other value would end the walk at this object.
    return 0;
}

// The C library's parts: they come with the system, and must match its dynamic loader.
bool is_c_library(const std::string& file) {
    // Compared at the start of the name only; the ".so" in the short stems keeps libcrypto.so from
    // passing as libc.
    for (const char* stem : {"libc.so", "libm.so", "libdl.so", "libpthread.so", "librt.so", "libresolv.so",
                             "ld-linux", "libutil.so", "libanl.so", "libnss_", "linux-vdso"}) {
        if (file.rfind(stem, 0) == 0) return true;
    }
    return false;
}

}  // namespace

std::string rewrite_plan_files(std::string_view plan_text, const std::string& image,
                               const std::function<std::string(const std::string&)>& path_of) {
    json j = rig::io::parse_json<json>(plan_text, 8);
    for (const char* key : {"params", "image"}) {
        if (j.contains(key) && j[key].is_string()) j[key] = path_of(j[key].get<std::string>());
    }
    // Comes after the loop, so that the default image goes through path_of once and not twice.
    if (!j.contains("image")) j["image"] = path_of(image);
    if (j.contains("axes") && j["axes"].contains("scenario") && j["axes"]["scenario"].is_array()) {
        for (auto& v : j["axes"]["scenario"]) {
            if (v.is_string()) v = path_of(v.get<std::string>());
        }
    }
    return j.dump(2) + "\n";
}

// For a 20 s run: (0.3 + 0.18 * 20) * 4 = 15.6, rounded up to 16, plus 10 makes 26 s.
std::int64_t point_wall_bound_s(double duration_s) {
    return static_cast<std::int64_t>(std::ceil((kBootWallS + kWallPerSimS * duration_s) * kSlowNodeFactor)) +
           10;
}

// Rounds up: 2500 lines give (2500 + 999) / 1000 = 3 a task, hence 834 tasks. No lines still give
// 1, because SlurmArray::tasks() divides by it.
std::size_t default_per_task(std::size_t lines) {
    return std::max<std::size_t>(1, (lines + kMaxArrayTasks - 1) / kMaxArrayTasks);
}

// 93784 s gives "1-02:03:04".
std::string slurm_time(std::int64_t s) {
    char b[48];
    std::snprintf(b, sizeof b, "%lld-%02lld:%02lld:%02lld", static_cast<long long>(s / 86400),
                  static_cast<long long>(s / 3600 % 24), static_cast<long long>(s / 60 % 60),
                  static_cast<long long>(s % 60));
    return b;
}

// Twenty points a task at 20 s each get 60 + 20 * 26 = 580 s, written "0-00:09:40".
std::string sbatch_script(const SlurmArray& a) {
    // A minute for the task's own start, then each point's bound; at least five minutes.
    const std::int64_t time_s = std::max<std::int64_t>(
        300, 60 + static_cast<std::int64_t>(a.per_task) * point_wall_bound_s(a.duration_s));
    // The name lands on an #SBATCH line, where a blank or a line break would end the value early:
    // "tilt sweep" becomes "tilt_sweep".
    std::string job_name;
    for (const char c : a.name)
        job_name += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
    std::string s = "#!/bin/bash\n";
    s += "# A Slurm job array for rig sweep: task K runs lines (K-1)*" + std::to_string(a.per_task) +
         "+1 to K*" + std::to_string(a.per_task) +
         " of jobs.txt, one point each.\n"
         "# Submit from this folder: cd THIS_FOLDER && sbatch sweep.sbatch (or sbatch --chdir=THIS_FOLDER "
         "THIS_FOLDER/sweep.sbatch).\n";
    s += "#SBATCH --job-name=rig-sweep-" + job_name + "\n";
    s += "#SBATCH --array=1-" + std::to_string(a.tasks()) + "\n";
    s += "#SBATCH --cpus-per-task=1\n";
    s += "#SBATCH --mem=" + std::to_string(kPointMemMb) + "M\n";
    s += "#SBATCH --time=" + slurm_time(time_s) + "\n";
    s += "#SBATCH --output=slurm-logs/%A_%a.txt\n";
    s += R"sh(set -euo pipefail
task=${SLURM_ARRAY_TASK_ID:?"run this as a Slurm array task (sbatch sweep.sbatch)"}
if [ ! -f jobs.txt ] || [ ! -f sweep.json ]; then
  echo "rig sweep task $task: no jobs.txt in $(pwd); submit from the job folder (cd FOLDER && sbatch sweep.sbatch)" >&2
  exit 1
fi
per_task=)sh" +
         std::to_string(a.per_task) +
         R"sh(
first=$(( (task - 1) * per_task + 1 ))
lines=$(sed -n "${first},$(( first + per_task - 1 ))p" jobs.txt)
if [ -z "$lines" ]; then
  echo "rig sweep task $task: jobs.txt has no line $first (it has $(wc -l < jobs.txt)); was it emitted again after this array was submitted?" >&2
  exit 1
fi
failed=0
while IFS= read -r line; do
  sh -c "$line" || failed=$((failed + 1))
done < <(printf '%s\n' "$lines")
if [ "$failed" -ne 0 ]; then
  echo "rig sweep task $task: $failed point(s) failed; their runs/<id>/log.txt says why" >&2
  exit 1
fi
)sh";
    return s;
}

std::string job_readme(const std::string& rig, std::size_t lines, bool slurm, bool bundled) {
    std::string s =
        "A rig sweep job folder: " + std::to_string(lines) +
        " points to run, one line of jobs.txt each; every path in it is relative to this folder.\n";
    if (bundled)
        s += "It holds the rig tool (bin/rig, with its libraries in bin/lib) and every input (inputs/): copy "
             "the "
             "folder to any Linux machine with glibc 2.36 or newer and run it there.\n";
    s += "Steps:\n";
    s += "1. cd to this folder (the lines run from here).\n";
    if (slurm) {
        s += "2. Slurm: sbatch sweep.sbatch (a job array of the lines; each task's output in slurm-logs/).\n";
        s += "   Or GNU parallel, here or over ssh: parallel < jobs.txt\n";
    } else {
        s += "2. GNU parallel: parallel < jobs.txt (over ssh, on a shared file system: parallel "
             "--sshloginfile "
             "nodes --workdir $PWD < jobs.txt).\n";
    }
    s += "3. Each point writes runs/<id>/ (telemetry.csv, summary.txt, log.txt); a running point holds "
         "runs/<id>/claim, so a line run twice runs its point once.\n";
    s += "4. Collect, from any folder: " + rig +
         " sweep --collect PATH_OF_THIS_FOLDER (results.csv, heatmap.png).\n";
    s += "5. To go on after a failure or with more points: emit again into this folder; finished and claimed "
         "points are left out.\n";
    return s;
}

std::vector<std::string> shipped_libraries() {
    std::vector<std::string> all, out;
    dl_iterate_phdr(collect_library, &all);
    for (const auto& path : all) {
        // The test takes the bare file name, but the full path is what the caller gets.
        if (!is_c_library(std::filesystem::path(path).filename().string())) out.push_back(path);
    }
    return out;
}

}  // namespace rig::sweep
