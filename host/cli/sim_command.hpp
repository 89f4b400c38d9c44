#pragma once
// `rig sim`: the emulated board with the simulated rig, in a closed loop or behind a pseudo-terminal
// with --pty.
#include <cstdint>
#include <string>
#include <vector>

#include "host/cli/default_image.hpp"
#include "host/cli/sim_debug.hpp"

namespace rig::cli {

struct SimOptions {
    std::string image = rig::default_image_path();
    double duration_s = 20.0;
    double tilt_deg = 10.0;
    std::string rate = "max";
    std::uint64_t seed = 1;
    std::string params;
    std::string out = "run";
    bool pty = false;
    bool out_given = false;  // --out named on the command line (rig sim --pty writes only then)
    std::vector<std::string> param_overrides;  // NAME=VALUE, over --params
    std::string scenario;
    bool no_plot = false;
    SimDebugOptions debug;
    std::string web;  // [HOST:]PORT of the live dashboard
    double speed = 1.0;
    bool duration_given = false;
    bool rate_given = false;
};

// Checks the options, runs, and returns the exit code: 0, 1 when the run failed, 2 for options that
// cannot work, 128 + the signal for a run a signal ended.
int run_sim(const SimOptions& options);

}  // namespace rig::cli
