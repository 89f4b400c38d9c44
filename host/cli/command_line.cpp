// rig: the host tool for the roll-balancing rig, against a real board on a serial port or the emulated
// board behind a pseudo-terminal.
//
// The whole command line: every subcommand's options, defaults, checks, help texts and footers, parsed
// by CLI11, which then calls the command's run function with its options. CLI11 is header-only and
// costs seconds of compile time in each source that includes it: this is the only one, and the commands
// themselves take plain option structs.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/cli/default_image.hpp"
#include "host/cli/did_you_mean.hpp"
#include "host/cli/fit_command.hpp"
#include "host/cli/flash_command.hpp"
#include "host/cli/monitor.hpp"
#include "host/cli/ports_command.hpp"
#include "host/cli/sim_command.hpp"
#include "host/cli/sim_debug.hpp"
#include "host/cli/sweep_command.hpp"
#include "host/cli/tune_command.hpp"
#include "host/cli/whole_number.hpp"
#include "host/cli/flash_image.hpp"
#include "rig_version.hpp"
#include "sim/rig/rig_params.hpp"

using namespace rig::cli;  // the commands and their option records

namespace {

// A command's exit code other than 0 ends the parse with that code (main returns it).
void exit_with(int rc) {
    if (rc != 0) throw CLI::RuntimeError(rc);
}

// --rate, --count and --csv: the options `rig monitor` and `rig flash --monitor` share.
std::vector<CLI::Option*> add_monitor_run_options(CLI::App& cmd, MonitorOptions& o) {
    std::vector<CLI::Option*> added;
    added.push_back(
        cmd.add_option("--rate", o.rate, "Polls per second, or 'max' to poll as fast as the line allows")
            ->default_str("max"));
    added.push_back(cmd.add_option("--count", o.count, "Stop after N good lines (default: run until Ctrl-C)")
                        ->check(whole_number(1, 1'000'000'000'000, "a number of lines")));
    added.push_back(
        cmd.add_option("--csv", o.csv,
                       std::string("Write every line to FILE: ") + kMonitorCsvHeader +
                           ". event is empty on telemetry rows; rows with only a time and an event mark what "
                           "broke the run: 'port lost' and 'port back' (--reconnect), 'board reset'"));
    return added;
}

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
           "adapter `rig ports` lists)")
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
    cmd->callback([opt] { exit_with(run_monitor(*opt)); });
}

void add_flash_command(CLI::App& app) {
    auto opt = std::make_shared<FlashOptions>();
    auto* cmd =
        app.add_subcommand("flash", "Reflash the board through its ROM serial bootloader (needs stm32flash)");
    cmd->footer(
        "Sends '>' at 115200 8N1, waits for \"Running bootloader...\", closes the port and runs\n"
        "  stm32flash -b BAUD [-m 8n1] -w IMAGE -v -g 0x08000000 PORT\n"
        "(write, verify, start). " +
        rig::flash::accepted_images() +
        ". ELF and HEX files are converted to a raw image first.\n"
        "Baud: 115200 by default. It is the firmware's own rate, the ROM bootloader measures the rate from "
        "the "
        "0x7F that stm32flash sends first, and 115200 is the highest rate this part's ROM and stm32flash "
        "reliably "
        "use over a USB-serial adapter.\n"
        "Parity: the ROM speaks 8E1 (even). On a pseudo-terminal (e.g. `rig sim --pty`) the default is none, "
        "since "
        "stm32flash 0.7 cannot set even parity on a Linux pty.\n");
    cmd->add_option("--port", opt->port,
                    "Serial device the board is on, or 'auto' (the only adapter `rig ports` lists)")
        ->default_str("auto");
    cmd->add_option("file", opt->file, "Image: ARM ELF, Intel HEX or raw .bin")->required();
    cmd->add_option("--baud", opt->baud, "Rate for the ROM bootloader (1200..115200)")->default_str("115200");
    cmd->add_option("--stm32flash", opt->stm32flash, "stm32flash to run (default: the one on PATH)");
    cmd->add_option("--parity", opt->parity,
                    "even (the ROM's 8E1) or none (8N1); default even, none on a pty")
        ->check(CLI::IsMember({"even", "none"}));
    cmd->add_option("--timeout", opt->timeout_s, "Seconds to wait for \"Running bootloader...\"")
        ->default_str("2")
        ->check(CLI::PositiveNumber);
    auto* monitor = cmd->add_flag("--monitor", opt->monitor,
                                  "After the flash, wait out the new image's boot and monitor it on the same "
                                  "port, as `rig monitor` does; --rate, --count and --csv go to the monitor");
    for (CLI::Option* o : add_monitor_run_options(*cmd, opt->monitor_options)) o->needs(monitor);
    cmd->callback([opt] { exit_with(run_flash(*opt)); });
}

// --gdb, --gdb-wait, --trace and --trace-window of `rig sim` (host/cli/sim_debug.hpp).
void add_sim_debug_options(CLI::App& cmd, SimDebugOptions& o) {
    cmd.add_option(
        "--gdb", o.gdb,
        "Serve the GDB remote protocol on [HOST:]PORT (HOST 127.0.0.1 unless named; PORT 0 picks a "
        "free one, printed as 'gdb: HOST:PORT'): gdb-multiarch build/firmware/kel.elf, then "
        "target extended-remote HOST:PORT. Breakpoints, watchpoints on SRAM and registers, "
        "steps, Ctrl-C, 'monitor reset' and 'monitor reset bootloader'. While the core is "
        "halted, virtual time stops (with --pty the client's bytes wait in the pty)");
    cmd.add_flag("--gdb-wait", o.gdb_wait,
                 "With --gdb: hold the core at the reset vector until gdb attaches");
    cmd.add_option("--trace", o.trace,
                   "Write the board's pins as a Value Change Dump (1 ns steps of virtual time): PB14/PB15 "
                   "I2C with who drives each line, PA6/PA7/PB0/PB1 PWM, PA9/PA10 USART1, PD2 and the "
                   "USART1 handler's entry and exit. About 5 MB per second of polling at the full rate "
                   "(a whole 20 s run: 100 MB), 3 kB per second while the host is silent; open it in "
                   "PulseView or sigrok-cli -I vcd");
    cmd.add_option("--trace-window", o.trace_window,
                   "With --trace: keep only START:END (seconds of virtual time since reset, e.g. 5:5.02) or "
                   "START: (from START on)");
    cmd.add_option("--trace-cycle", o.trace_cycle,
                   "With --trace: keep only the Nth control cycle (from 1, the first \"$\" the board "
                   "answers), from the start of its \"$\" to the end of its telemetry line; the times "
                   "it found are printed at the end")
        ->check(whole_number(1, 1'000'000'000, "a control cycle"));
}

void add_sim_command(CLI::App& app) {
    auto opt = std::make_shared<SimOptions>();
    auto* cmd = app.add_subcommand(
        "sim",
        "Run the firmware image on the emulated board with the simulated rig (closed loop), or behind a "
        "pseudo-terminal with --pty");
    cmd->add_option("--image", opt->image, "Firmware ELF to run")->default_str(opt->image);
    cmd->add_option("--duration", opt->duration_s, "Virtual seconds to poll after the release, 0.1 to 3600")
        ->default_str("20");
    cmd->add_option("--tilt", opt->tilt_deg,
                    "Roll in degrees the beam is released from (inside the end stops)")
        ->default_str("10");
    cmd->add_option("--rate", opt->rate, "Polls per second in (0, 1000], or 'max': the next \"$\" on the CR")
        ->default_str("max");
    cmd->add_option("--seed", opt->seed, "Seed of the sensor noise, 0 to 18446744073709551615")
        ->default_str("1")
        ->check(whole_number(0, UINT64_MAX, "a seed"));
    cmd->add_option("--params", opt->params,
                    "Rig parameter file (JSON); fields and ranges:\n" + sim::RigParams::help_text());
    cmd->add_option("--param", opt->param_overrides,
                    "One rig parameter over --params, NAME=VALUE (repeatable), e.g. damping_nms=0.5");
    cmd->add_option("--out", opt->out, "Directory for telemetry.csv, roll.png and summary.txt")
        ->default_str("run");
    cmd->add_flag("--no-plot", opt->no_plot, "Skip roll.png (a sweep's runs)");
    cmd->add_option(
        "--web", opt->web,
        "[HOST:]PORT: serve a live dashboard of the run (127.0.0.1 unless a host is given; port 0: "
        "any free one); the run is paced to the wall clock and, without --duration, goes on until "
        "Ctrl-C (an hour at most). The first line printed is 'web: http://HOST:PORT/'");
    cmd->add_option("--speed", opt->speed, "With --web: times real time, from 0.01 to 100")->default_str("1");
    cmd->add_option("--scenario", opt->scenario,
                    "Timed events after the release (JSON; sim/scenarios/README.md): pokes, torques, a weak "
                    "motor, a lost ESC signal, sensor faults and noise, poll-rate changes, tilts");
    cmd->add_flag(
        "--pty", opt->pty,
        "Put the board behind a pseudo-terminal (its path is printed first, as 'pty: /dev/pts/N') and "
        "run until interrupted, or --duration after the release; --scenario plays its events there too, "
        "while the client on the pty polls at its own rate. '>' hands the line to the ROM bootloader on the "
        "same pty (run "
        "stm32flash -m 8n1 there); its Go starts the image again. Signals: SIGUSR1 resets the board "
        "with BOOT0 held high (into the ROM bootloader), SIGUSR2 resets it from flash; each change is "
        "one line on stderr");
    add_sim_debug_options(*cmd, opt->debug);
    cmd->callback([opt, cmd] {
        opt->out_given = cmd->get_option("--out")->count() > 0;
        opt->duration_given = cmd->get_option("--duration")->count() > 0;
        opt->rate_given = cmd->get_option("--rate")->count() > 0;
        exit_with(run_sim(*opt));
    });
}

void add_sweep_command(CLI::App& app) {
    auto opt = std::make_shared<SweepOptions>();
    auto* cmd = app.add_subcommand(
        "sweep",
        "Run rig sim over a grid or a random sample of rig parameters, poll rates, scenarios, seeds and gain "
        "sets (a JSON plan, see docs/sweeps.md), in parallel; one CSV row per run and a heatmap");
    cmd->add_option("plan", opt->words, "Sweep plan (JSON)");
    cmd->add_option("--out", opt->out,
                    "Sweep folder (default sweep/<plan name>); a rerun there skips finished points");
    cmd->add_option("--jobs", opt->jobs, "Runs at a time (default: the cores this process may use)")
        ->check(CLI::Range(1u, 1024u));
    cmd->add_flag("--emit-jobs", opt->emit_jobs,
                  "Write the job folder (--out) for GNU parallel: jobs.txt, one line per unfinished point, "
                  "also printed; run them from that folder");
    cmd->add_option("--emit-slurm", opt->emit_slurm,
                    "Write a job folder for a Slurm job array: jobs.txt, sweep.sbatch, README.txt");
    cmd->add_option("--per-task", opt->per_task,
                    "Points per Slurm array task (default: as few as keep the array within 1000 tasks)")
        ->check(CLI::Range(std::size_t{1}, std::size_t{100000}));
    cmd->add_flag("--bundle", opt->bundle,
                  "Put the rig tool, its libraries and every input into the job folder, so a node needs "
                  "nothing else");
    cmd->add_option("--collect", opt->collect,
                    "Build results.csv and the heatmap from a sweep folder's runs");
    cmd->add_option("--run-point", opt->run_point,
                    "(job lines) Run one point: --run-point runs/ID -- sim ARGS, from the job folder");
    cmd->callback([opt] { exit_with(run_sweep_command(*opt)); });
}

void add_fit_command(CLI::App& app) {
    auto opt = std::make_shared<FitOptions>();
    auto* cmd = app.add_subcommand(
        "fit",
        "Fit the rig's parameters (inertia, damping, centre-of-mass height, maximum thrust, motor lag, an "
        "uneven pair) to a recording of rig monitor --csv, by closed-loop simulations of the image");
    cmd->footer(
        "The recording: a rig released from a held tilt after power-up, polled by rig monitor --csv; the "
        "columns read are t_s, roll_deg, ch2_ticks, ch4_ticks and event. Writes DIR/rig.json (for "
        "rig sim --params), DIR/fit.txt and DIR/fit.png; the last line is fit: NAME=F ... "
        "residual_roll_rms_deg=F cycle_amp_err_pct=F cycle_period_err_pct=F. A parameter the recording "
        "cannot determine is said to be not determined, with what to fix.");
    cmd->add_option("recording", opt->recording, "The monitor CSV")->required();
    cmd->add_option("--image", opt->image, "Firmware ELF the rig runs (default: the built image)");
    cmd->add_option("--params", opt->params, "Start values and held parameters (a rig file, JSON)");
    cmd->add_option("--fix", opt->fix,
                    "Hold NAME at VALUE, e.g. --fix arm_m=0.5 --fix mass_kg=2.3 (repeatable)");
    cmd->add_option("--free", opt->free, "Fit NAME too, e.g. --free esc_zero_pulse_s (repeatable)");
    cmd->add_option("--jobs", opt->jobs, "Simulations at a time (default: the cores this process may use)")
        ->check(CLI::Range(1u, 1024u));
    cmd->add_option("--out", opt->out, "Directory for rig.json, fit.txt and fit.png")->default_str("fit");
    cmd->add_flag("--quick", opt->quick, "A smaller search: a rough fit in a fraction of the time");
    cmd->add_option("--budget", opt->budget,
                    "About N simulations in all: each step of the search scaled to fit (rougher below "
                    "--quick's)")
        ->check(CLI::Range(std::size_t{1}, std::size_t{100000}));
    cmd->callback([opt] { exit_with(run_fit_command(*opt)); });
}

void add_tune_command(CLI::App& app) {
    auto opt = std::make_shared<TuneOptions>();
    auto* cmd = app.add_subcommand(
        "tune",
        "Search the controller's gains (build options) for the ones that hold a rig best, scoring each "
        "candidate image over several rig sim runs in parallel; writes the tuned image and a report");
    cmd->footer(kTuneHelpFooter);
    cmd->add_option("--params", opt->params,
                    "Rig parameter file (JSON) to tune for (default: the default rig)");
    cmd->add_option("--scenario", opt->scenarios,
                    "A scenario each candidate also runs (repeatable; default "
                    "sim/scenarios/poke_weak_motor.json, 'none' for the release alone)");
    cmd->add_option("--seeds", opt->seeds, "Sensor-noise seeds 1..N for each run")
        ->default_str("2")
        ->check(CLI::Range(1u, 100u));
    cmd->add_option("--budget", opt->budget, "Candidates the search asks for in all")
        ->default_str("60")
        ->check(CLI::Range(1u, 100000u));
    cmd->add_option("--jobs", opt->jobs, "Runs at a time (default: the cores this process may use)")
        ->check(CLI::Range(1u, 1024u));
    cmd->add_option("--bounds", opt->bounds,
                    "NAME=LO:HI: the range searched for one option (repeatable; default 0 to 4 times the "
                    "firmware's value)");
    cmd->add_option("--free", opt->free,
                    "Search this option too (repeatable): integral_limit, channel_min, channel_max (the "
                    "gains outer_kp, outer_ki, outer_kd, inner_kp, inner_kd are always searched)");
    cmd->add_option("--objective", opt->objective, "max, rms or settle (see below)")
        ->default_str("max")
        ->check(CLI::IsMember({"max", "rms", "settle"}));
    cmd->add_option("--out", opt->out, "Tune folder; the same command again there goes on")
        ->default_str("tune");
    cmd->add_option("--duration", opt->duration_s,
                    "Virtual seconds of each run after the release, 0.1 to 3600")
        ->default_str("20")
        ->check(CLI::Range(0.1, 3600.0));
    cmd->add_option("--tilt", opt->tilt_deg, "Roll in degrees each run is released from")->default_str("10");
    cmd->add_option("--rate", opt->rate,
                    "Polls per second of every run, or 'max' (tune at the rate the rig's host will poll: the "
                    "controller takes one step per poll)")
        ->default_str("max");
    cmd->callback([opt] { exit_with(run_tune_command(*opt)); });
}

void add_ports_command(CLI::App& app) {
    auto root = std::make_shared<std::string>();
    auto* cmd = app.add_subcommand(
        "ports", "List the serial ports a rig could be on (/dev/serial/by-id, ttyUSB*, ttyACM*)");
    cmd->footer(
        "Each line: the name to give --port (the stable by-id name when udev made one), the tty it leads "
        "to, and the USB vendor:product, maker, model and serial number from sysfs; then the ptys of the "
        "`rig sim --pty` sessions running now. `--port auto` on rig monitor and rig flash takes the only "
        "adapter listed (never an emulated board's pty: give that one with --port).");
    cmd->add_option("--root", *root, "Look under DIR instead of / (a copy of /dev and /sys, for tests)");
    cmd->callback([root] { exit_with(run_ports(*root)); });
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// A word CLI11 could not place, told with the name that was probably meant: it says only "A subcommand
// is required" for `rig simm`, and "The following arguments were not expected: 5 --duraton" for
// `rig sim --duraton 5`. False when no word was left over.
bool told_mistyped_word(CLI::App& app) {
    CLI::App* cmd = &app;
    for (CLI::App* parsed : app.get_subcommands()) cmd = parsed;
    const std::vector<std::string> words = cmd == &app ? app.remaining() : cmd->remaining();
    if (cmd == &app) {
        std::vector<std::string> commands;
        for (const CLI::App* sub : app.get_subcommands({})) commands.push_back(sub->get_name());
        for (const std::string& w : words) {
            if (w.starts_with("-")) continue;
            const auto meant = rig::cli::nearest_name(w, commands);
            std::fprintf(stderr, "rig: unknown command '%s'; %s (commands: %s)\n", w.c_str(),
                         meant ? ("did you mean '" + *meant + "'?").c_str() : "no command is near it",
                         joined(commands).c_str());
            return true;
        }
    }
    std::vector<std::string> options = {"--help"};
    for (const CLI::Option* o : cmd->get_options()) {
        for (const std::string& n : o->get_lnames()) options.push_back("--" + n);
        for (const std::string& n : o->get_snames()) options.push_back("-" + n);
    }
    const std::string where = cmd == &app ? "rig" : "rig " + cmd->get_name();
    bool told = false;
    for (const std::string& w : words) {
        if (!w.starts_with("-") || w == "-") continue;
        const std::string name = w.substr(0, w.find('='));
        const auto meant = rig::cli::nearest_name(name, options);
        if (meant)
            std::fprintf(stderr, "%s: unknown option '%s'; did you mean '%s'?\n", where.c_str(), name.c_str(),
                         meant->c_str());
        else
            std::fprintf(stderr, "%s: unknown option '%s' (%s --help lists the options)\n", where.c_str(),
                         name.c_str(), where.c_str());
        told = true;
    }
    return told;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "rig: monitor, log and reflash the roll-balancing rig over its serial line (USART1, 115200 8N1)"};
    // The image is looked at only when --version is asked for.
    app.set_version_flag("--version", std::function<std::string()>([] {
                             return std::string("rig ") + RIG_VERSION +
                                    " (git describe of the checkout it was built from)\n" +
                                    rig::default_image_line();
                         }));
    app.require_subcommand(1);
    add_monitor_command(app);
    add_flash_command(app);
    add_sim_command(app);
    add_sweep_command(app);
    add_fit_command(app);
    add_tune_command(app);
    add_ports_command(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError& e) {
        return e.get_exit_code();  // a subcommand's own result
    } catch (const CLI::ParseError& e) {
        // Help and version exit 0; every usage error exits 2, whatever CLI11's own code for it.
        const bool misplaced_word =
            dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr ||
            (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && app.get_subcommands().empty());
        if (misplaced_word && told_mistyped_word(app)) return 2;
        return app.exit(e) == 0 ? 0 : 2;
    }
    return 0;
}
