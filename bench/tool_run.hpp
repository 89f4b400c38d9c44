#pragma once
// What the benchmarks that time the rig tool share: the load average to print next to a figure, a
// scratch folder of their own, and one run of the tool whose result is the last line it logs with a
// given prefix (the run's exit code and that line must both be there, or the benchmark stops).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/sweep/process_pool.hpp"

namespace rig::bench {

inline double load_average() {
    std::ifstream in("/proc/loadavg");
    double l = -1;
    in >> l;
    return l;
}

// An empty folder under the temporary directory, named after the benchmark and this process.
inline std::filesystem::path scratch_dir(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Runs the tool with `args`, its output in `log`; returns the last line of the log that starts with
// `prefix` (with an empty prefix, the run need only succeed). `bench` names the benchmark in the
// message when the run fails or prints no such line.
inline std::string tool_line(const char* bench, std::vector<std::string> args,
                             const std::filesystem::path& log, const std::string& prefix) {
    args.insert(args.begin(), RIG_TOOL);
    std::string error;
    const int rc = rig::sweep::run_program({args, log.string()}, &error);
    std::ifstream in(log);
    std::string line, found;
    while (!prefix.empty() && std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) found = line;
    if (rc != 0 || (found.empty() && !prefix.empty())) {
        std::fprintf(stderr, "%s: rig %s failed (exit %d%s%s); see %s\n", bench, args.at(1).c_str(), rc,
                     error.empty() ? "" : ": ", error.c_str(), log.c_str());
        std::exit(1);
    }
    return found;
}

}  // namespace rig::bench
