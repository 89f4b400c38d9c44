#pragma once
// The pieces of `rig sim` (host/cli/sim_command.hpp) and what they share: the option checks
// (sim_option_checks.cpp), the closed-loop run (sim_closed_loop.cpp), the board behind a pseudo-terminal
// (sim_pty.cpp), and the stop signals (sim_command.cpp).
#include <csignal>
#include <optional>
#include <string>

#include "host/cli/sim_command.hpp"
#include "host/web/web_address.hpp"
#include "sim/session/closed_loop.hpp"

namespace rig::cli::sim_command {

// The signal that asked the run to end (SIGINT, SIGTERM), 0 while none did. on_stop_signal sets it and
// puts the default action back, so that a second one ends the tool at once.
extern volatile std::sig_atomic_t g_stop;
void on_stop_signal(int sig);
// on_stop_signal for SIGINT and SIGTERM, without restarting interrupted calls.
void catch_stop_signals();

// Checks what the options say before anything runs; throws UsageError naming the option and its range.
// With --web or --pty and no --duration, the run is as long as it may be (a stop signal ends it).
sim::ClosedLoopOptions closed_loop_options(const SimOptions& o);
// With --web: the dashboard's address checked. Refuses --web with --pty and --speed without --web.
std::optional<rig::web::WebAddress> web_address(const SimOptions& o);

// A closed-loop run: the boot, the release, the poller for the run's duration; telemetry.csv, roll.png,
// summary.txt and the summary line. Returns the exit code.
int run_closed_loop(const SimOptions& o);
// The board behind a pseudo-terminal, paced to the wall clock, until a stop signal. Returns the exit code.
int run_pty(const SimOptions& o);

}  // namespace rig::cli::sim_command
