// Stands in for `rig sim` until the emulated board is linked into the tool.
#include <cstdio>

#include <CLI/CLI.hpp>

#include "host/cli/sim_command.hpp"

void add_sim_command(CLI::App& app) {
    auto* sim = app.add_subcommand("sim", "Run the emulated board (not built into this tool yet)");
    sim->allow_extras();
    sim->callback([] {
        std::fprintf(stderr, "rig sim: the emulated board is not built into this tool yet\n");
        throw CLI::RuntimeError(2);
    });
}
