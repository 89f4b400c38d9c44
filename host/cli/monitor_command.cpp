// `rig monitor`: the command line of the monitor's run (host/cli/monitor.hpp).
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "host/cli/commands.hpp"
#include "host/cli/monitor.hpp"

void add_monitor_command(CLI::App& app) {
    auto opt = std::make_shared<MonitorOptions>();
    auto* cmd = app.add_subcommand("monitor", "Poll the board with \"$\", show and log its telemetry lines");
    cmd->footer(
        "The port is opened raw at 115200 baud, 8N1, no flow control. The board answers each \"$\" with one "
        "line and has no receive buffer, so the next \"$\" goes out only after the previous line's CR (with "
        "--rate, also not before the next tick). A poll without an answer within --timeout is counted as "
        "lost and sent again, except while the board boots: at the start, and in the middle of a run when "
        "two polls in a row go unanswered (or a silence lasts as long as the 4 s arming) and lines come back "
        "within --boot-wait: a reset. Keys on a terminal: space pauses the live line, + "
        "and - change the poll rate, q quits. Ctrl-C ends the run with a summary; the exit code is non-zero "
        "when no line was received.\n");
    cmd->add_option(
           "--port", opt->port,
           "Serial device: /dev/ttyUSB0, /dev/ttyACM0, the pty of `rig sim --pty`, or 'auto' (the only "
           "port `rig ports` lists)")
        ->default_str("auto");
    add_monitor_run_options(*cmd, *opt);
    cmd->add_option("--web", opt->web,
                    "[HOST:]PORT: serve a live dashboard (127.0.0.1 unless a host is given; port 0: any free "
                    "one). The first line printed is 'web: http://HOST:PORT/'");
    cmd->add_option("--timeout", opt->timeout_s, "Seconds to wait for an answer to one \"$\"")
        ->default_str("1");
    cmd->add_option(
           "--boot-wait", opt->boot_wait_s,
           "Seconds of silence taken as the board's boot (not lost lines): from the start, from the port's "
           "return, and from the last line before a reset")
        ->default_str("6")
        ->check(CLI::NonNegativeNumber);
    cmd->add_flag("--reconnect", opt->reconnect,
                  "When the port goes away (a USB adapter pulled, `rig sim --pty` ended), wait for the same "
                  "path to come back, reopen it, wait out the board's boot and go on; the gap is marked in "
                  "the CSV. A /dev/serial/by-id name comes back as the same adapter");
    cmd->callback([opt] {
        const int rc = run_monitor(*opt);
        if (rc != 0) throw CLI::RuntimeError(rc);
    });
}
