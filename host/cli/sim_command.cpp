// `rig sim`: the firmware image on the emulated board with the simulated rig, in a closed loop
// (sim_closed_loop.cpp) or behind a pseudo-terminal with --pty (sim_pty.cpp); the options are checked in
// sim_option_checks.cpp. Here: the stop signals both modes share, and which of them runs.
#include <csignal>
#include <cstdio>

#include "host/cli/command_errors.hpp"
#include "host/cli/sim_modes.hpp"
#include "host/gdb/gdb_server.hpp"

namespace rig::cli::sim_command {

volatile std::sig_atomic_t g_stop = 0;

// The first signal stops the run, which then writes its outputs; a second is taken too, so that an
// impatient second Ctrl-C does not throw those outputs away; only a third ends the tool outright.
void on_stop_signal(int sig) {
    static volatile std::sig_atomic_t taken = 0;
    if (g_stop == 0) g_stop = sig;
    taken = taken + 1;
    if (taken >= 2) std::signal(sig, SIG_DFL);
}

void catch_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace rig::cli::sim_command

namespace rig::cli {

int run_sim(const SimOptions& o) {
    return run_command("rig sim", [&] {
        try {
            return o.pty ? sim_command::run_pty(o) : sim_command::run_closed_loop(o);
        } catch (const rig::gdb::GdbKill& e) {  // the user ended the run from gdb: not a failure
            std::fprintf(stderr, "rig sim: %s\n", e.what());
            return 0;
        }
    });
}

}  // namespace rig::cli
