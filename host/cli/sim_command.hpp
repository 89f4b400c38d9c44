#pragma once
// `rig sim`: the emulated board, behind a pseudo-terminal with --pty.
namespace CLI {
class App;
}

void add_sim_command(CLI::App& app);
