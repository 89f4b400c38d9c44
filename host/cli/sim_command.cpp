// `rig sim`: the firmware image on the emulated board with the simulated rig.
//
// Without --pty: a closed-loop run. The image boots (the ESCs arm), the beam is released from its tilt,
// a poller drives the loop for the run's duration, and the run writes telemetry.csv and roll.png and
// ends with the summary line.
//
// With --pty: the board sits behind a pseudo-terminal, paced to the wall clock, for `rig monitor`,
// picocom or stm32flash to attach to as to a real port. The same pty stays across the hand-off to the
// ROM bootloader and back; SIGUSR1 resets the board with BOOT0 held high (into the ROM), SIGUSR2 resets
// it from flash.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/chip/memory_map.hpp"
#include "common/chip/motor_channels.hpp"
#include "host/cli/command_errors.hpp"
#include "host/cli/default_image.hpp"
#include "host/cli/poll_rate.hpp"
#include "host/cli/pty_truth_view.hpp"
#include "host/cli/sim_command.hpp"
#include "host/web/sim_view.hpp"
#include "host/report/roll_plot.hpp"
#include "host/report/run_report.hpp"
#include "host/cli/sim_debug.hpp"
#include "host/gdb/gdb_server.hpp"
#include "host/serial/pty_endpoint.hpp"
#include "host/terminal/status_line.hpp"
#include "sim/board/board.hpp"
#include "sim/rig/rig.hpp"
#include "sim/session/closed_loop.hpp"
#include "sim/session/rig_board.hpp"

namespace {

// The signal that asked the run to end (SIGINT, SIGTERM), 0 while none did. A second one ends the
// tool at once, as the default action would.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int sig) {
    g_stop = sig;
    std::signal(sig, SIG_DFL);
}
void catch_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}
volatile std::sig_atomic_t g_reset_boot0 = 0, g_reset_flash = 0;
void on_reset_signal(int sig) {
    if (sig == SIGUSR1)
        g_reset_boot0 = 1;
    else
        g_reset_flash = 1;
}

// A message on stderr, folded to the terminal's width when stderr is one (the live line's terminal).
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...) {
    char text[1024];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string line = text;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    rig::terminal::print_fitted(stderr, line);
}

// One stderr line for each change of what the core runs.
void report(const sim::BoardEvent& e) {
    using K = sim::BoardEvent::Kind;
    switch (e.kind) {
        case K::BootloaderEntered:
            say("rig sim: bootloader entered at %.3f s: the ROM bootloader owns the line (stm32flash -m "
                "8n1 on this pty)\n",
                e.seconds);
            break;
        case K::Go:
            say("rig sim: Go 0x%08X at %.3f s: %s\n", e.address, e.seconds,
                e.address == rig::chip::kFlashBase ? "the image starts" : "the code there starts");
            break;
        case K::Reset:
            if (e.boot0)
                say("rig sim: reset into the bootloader (BOOT0 high) at t=%.2f s\n", e.seconds);
            else
                say("rig sim: reset (BOOT0 low) at t=%.2f s: the image starts from flash\n", e.seconds);
            break;
        case K::LockedUp:
            say("rig sim: core locked up at %.3f s: %s\n", e.seconds, e.reason.c_str());
            break;
    }
}

std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

// Checks what the options say before anything runs; throws UsageError naming the option and its range.
sim::ClosedLoopOptions closed_loop_options(const SimOptions& o) {
    sim::ClosedLoopOptions c;
    c.image = o.image;
    if (!std::filesystem::exists(o.image)) throw UsageError{rig::missing_image_message(o.image)};
    try {
        sim::RigBoard::check_image(rig::elf::ElfImage::load(o.image));
    } catch (const std::exception& e) {
        throw UsageError{"--image " + std::string(e.what()) +
                         " (give the firmware ELF, e.g. build/firmware/kel.elf; `make` builds it)"};
    }
    if (!(o.duration_s >= sim::kMinDurationS && o.duration_s <= sim::kMaxDurationS))
        throw UsageError{"--duration " + num(o.duration_s) + ": must be from 0.1 to 3600 seconds"};
    c.duration_s = o.duration_s;
    if (!o.params.empty()) {
        try {
            c.rig = sim::RigParams::from_json_file(o.params);
        } catch (const std::exception& e) {
            throw UsageError{std::string("--params: ") + e.what()};
        }
    }
    for (const auto& kv : o.param_overrides) {
        const auto eq = kv.find('=');
        char* end = nullptr;
        const double v = eq == std::string::npos ? 0.0 : std::strtod(kv.c_str() + eq + 1, &end);
        if (eq == std::string::npos || end == kv.c_str() + eq + 1 || *end != '\0')
            throw UsageError{"--param '" + kv + "': give NAME=NUMBER, e.g. damping_nms=0.5"};
        try {
            c.rig.set_field(kv.substr(0, eq), v);
        } catch (const std::exception& e) {
            throw UsageError{std::string("--param: ") + e.what()};
        }
    }
    try {
        c.rig.validate();
    } catch (const std::exception& e) {
        throw UsageError{std::string("--param: ") + e.what()};
    }
    if (!(std::fabs(o.tilt_deg) < c.rig.stop_deg))
        throw UsageError{"--tilt " + num(o.tilt_deg) + ": must lie inside the end stops, (-" +
                         num(c.rig.stop_deg) + ", " + num(c.rig.stop_deg) + ") degrees"};
    c.tilt_deg = o.tilt_deg;
    bool ok = true;
    const auto rate = parse_rate(o.rate, ok);
    if (!ok || (rate && !(*rate >= sim::kMinPollHz && *rate <= sim::kMaxPollHz)))
        throw UsageError{
            "--rate '" + o.rate +
            "': give polls per second from 0.1 to 1000, or 'max' (the next \"$\" as soon as the previous "
            "line has arrived)"};
    if (rate && *rate > kMaxPollsPerSecond)
        rig::terminal::print_fitted(stderr, "rig sim: " + rate_above_line_note(o.rate));
    c.poll_hz = rate.value_or(0.0);
    c.seed = o.seed;
    try {
        check_sim_debug_options(o.debug);
    } catch (const std::invalid_argument& e) {
        throw UsageError{e.what()};
    }
    if (!o.scenario.empty()) {
        try {
            c.scenario = sim::Scenario::from_json_file(o.scenario);
            c.scenario.check_against(c.duration_s, c.rig);
        } catch (const std::exception& e) {
            throw UsageError{std::string("--scenario: ") + e.what()};
        }
    }
    return c;
}

std::string fmt(const char* format, double v) {
    char b[48];
    std::snprintf(b, sizeof b, format, v);
    return b;
}

// The live view of a closed-loop run. Every time in it is seconds since the release of the beam, as in
// telemetry.csv and the plot; the boot counts up from the reset on its own line before that.
// With --web: the dashboard's address checked, and the run as long as it may be (Ctrl-C ends it) unless
// --duration says otherwise.
std::optional<rig::web::WebAddress> web_address(const SimOptions& o, sim::ClosedLoopOptions& c) {
    if (o.web.empty()) {
        if (o.speed != 1.0)
            throw UsageError{
                "--speed paces a run served with --web; without it a run goes as fast as it can"};
        return std::nullopt;
    }
    if (o.pty)
        throw UsageError{
            "--web serves the closed loop; for the board behind --pty, run `rig monitor --web PORT --port "
            "PTY`"};
    if (!(o.speed > 0.0 && o.speed <= 100.0))
        throw UsageError{"--speed " + num(o.speed) + ": must be in (0, 100] times real time"};
    std::string error;
    auto a = rig::web::parse_web_address(o.web, error);
    if (!a) throw UsageError{"--web " + error};
    if (!o.duration_given) c.duration_s = sim::kMaxDurationS;
    return a;
}

void print_status(const sim::ClosedLoopStatus& s, rig::terminal::StatusLine& view, double duration_s) {
    static double last_plain_s = -1e9;
    using rig::terminal::StatusField;
    std::vector<StatusField> fields;
    if (s.booting) {
        fields = {{"booting: " + fmt("%.1f s", s.time_s), 0},
                  {"(ESCs arm on 0.9 ms pulses for 4 s)", 2},
                  {"beam held at " + fmt("%.1f deg", s.true_roll_deg), 1}};
    } else {
        fields = {
            {"t=" + fmt("%6.2f", s.run_s) + fmt("/%.0f s", duration_s), 0},
            {"roll true " + fmt("%7.3f", s.true_roll_deg), 0},
            {"reported " + fmt("%7.3f deg", s.reported_roll_deg), 1},
            {std::string(rig::chip::kCh2Label) + " " + fmt("%.3f ms", rig::chip::ticks_to_ms(s.ch2_ticks)),
             3},
            {std::string(rig::chip::kCh4Label) + " " + fmt("%.3f ms", rig::chip::ticks_to_ms(s.ch4_ticks)),
             3},
            {fmt("%5.1f Hz", s.poll_hz), 2},
            {"bad " + std::to_string(s.lines_bad), 2}};
    }
    if (view.active()) {
        if (rig::terminal::resized()) view.clear();
        view.draw(fields);
    } else if (s.time_s - last_plain_s >= 2.0 - 1e-6) {  // a log, not an animation: key=value every 2 s
        if (s.booting)
            std::fprintf(stderr, "booting: reset_s=%.3f held_roll_deg=%.3f\n", s.time_s, s.true_roll_deg);
        else
            std::fprintf(stderr,
                         "t_s=%.3f true_roll_deg=%.3f roll_deg=%.3f ch2_ms=%.3f ch4_ms=%.3f poll_hz=%.1f "
                         "lines_bad=%llu\n",
                         s.run_s, s.true_roll_deg, s.reported_roll_deg, rig::chip::ticks_to_ms(s.ch2_ticks),
                         rig::chip::ticks_to_ms(s.ch4_ticks), s.poll_hz,
                         static_cast<unsigned long long>(s.lines_bad));
        last_plain_s = s.time_s;
    }
}

int run_closed_loop(const SimOptions& o) {
    // First of all: whatever stops this run from here on, the folder holds no earlier run's files that
    // could pass for its results.
    try {
        rig::report::prepare_run_folder(o.out);
    } catch (const std::exception& e) {
        throw UsageError{e.what()};
    }
    sim::ClosedLoopOptions c = closed_loop_options(o);
    const auto web = web_address(o, c);
    std::unique_ptr<rig::web::SimView> view_on_web;
    if (web) view_on_web = std::make_unique<rig::web::SimView>(*web, o.speed, c);  // "web: URL" first
    std::unique_ptr<SimDebugTools> debug;
    c.attach = [&](sim::Board& board) { debug = std::make_unique<SimDebugTools>(o.debug, board); };
    const std::string csv_path = o.out + "/" + rig::report::kCsvName;
    rig::report::TelemetryCsvWriter csv(csv_path);
    catch_stop_signals();

    using rig::terminal::print_fitted;
    print_fitted(stdout, "rig sim: image " + c.image + " (" + rig::image_build_id(c.image) + "), " +
                             fmt("%.1f s", c.duration_s) + " from a " + fmt("%.1f deg", c.tilt_deg) +
                             " tilt, poll " + (c.poll_hz > 0 ? fmt("%g Hz", c.poll_hz) : std::string("max")) +
                             ", seed " + std::to_string(c.seed) +
                             "; times are seconds since the release of the beam (live line, CSV, plot)");

    sim::ClosedLoopRun run(c);
    rig::terminal::StatusLine view(stderr);
    if (view.active()) rig::terminal::watch_resize();
    bool was_booting = true;
    sim::ClosedLoopHooks hooks;
    hooks.status = [&](const sim::ClosedLoopStatus& s) {
        if (was_booting && !s.booting) view.keep();  // keep the boot's last line
        was_booting = s.booting;
        print_status(s, view, c.duration_s);
        csv.flush();
    };
    hooks.released = [&](double release_s) { csv.set_release_s(release_s); };
    hooks.row = [&](const sim::TelemetryRow& row) { csv.add(row); };
    hooks.stop = [] { return g_stop != 0; };
    if (view_on_web) view_on_web->attach(hooks);
    const auto summary = run.run(hooks);
    if (view_on_web) view_on_web->finished(summary);
    view.keep();
    if (debug) debug->finish();
    if (summary.interrupted)
        std::fprintf(stderr, "rig sim: %s at %.3f s of the run; writing what ran\n",
                     g_stop == SIGTERM ? "terminated" : "interrupted", summary.sim_s);
    if (!summary.failure.empty()) std::fprintf(stderr, "rig sim: %s\n", summary.failure.c_str());

    csv.commit();
    auto markers = summary.events;  // board seconds -> seconds since the release, as in the CSV
    for (auto& m : markers) m.first -= summary.boot_s;
    const std::string plot_error =
        o.no_plot ? std::string("--no-plot") : rig::report::plot_roll(o.out, markers);

    print_fitted(stdout, "boot: " + fmt("%.3f s", summary.boot_s) +
                             " of virtual time from the reset to the release (4 s of it the ESC arming)");
    char lines[200];
    std::snprintf(lines, sizeof lines, "lines: %llu polls, %llu good, %llu malformed, %llu missing",
                  static_cast<unsigned long long>(summary.polls),
                  static_cast<unsigned long long>(summary.lines_ok),
                  static_cast<unsigned long long>(summary.lines_malformed),
                  static_cast<unsigned long long>(summary.lines_missing));
    print_fitted(stdout, lines);
    for (const auto& p : summary.problems) print_fitted(stdout, "  bad line: " + p);
    print_fitted(stdout, "wrote " + csv_path + " (" + std::to_string(csv.rows()) + " rows)");
    print_fitted(stdout, plot_error.empty() ? "wrote " + o.out + "/" + rig::report::kPlotName
                                            : "no plot: " + plot_error);
    print_fitted(stdout, rig::report::response_text(summary, false));
    print_fitted(stdout, rig::report::summary_line(summary));
    // summary.txt marks a finished run (a sweep skips its point): none for an interrupted one.
    if (!summary.interrupted) rig::report::write_summary_file(o.out, summary);
    if (summary.interrupted) return 128 + (g_stop ? static_cast<int>(g_stop) : SIGINT);
    return summary.failure.empty() ? 0 : 1;
}

// The board behind a pseudo-terminal, paced so that virtual time never runs ahead of the wall clock.
int run_pty(const SimOptions& o) {
    sim::ClosedLoopOptions c = closed_loop_options(o);
    web_address(o, c);  // refuses --web and --speed here
    // With --out: the folder is checked (and an earlier run's files removed) before the board boots, and
    // each line the client gets goes to the CSV as it comes, flushed every second, so that memory stays
    // flat over an hours-long session and one killed outright leaves its rows in telemetry.csv.part.
    std::optional<rig::report::TelemetryCsvWriter> csv;
    const std::string csv_path = o.out + "/" + rig::report::kCsvName;
    if (o.out_given) {
        try {
            rig::report::prepare_run_folder(o.out);
        } catch (const std::exception& e) {
            throw UsageError{e.what()};
        }
        csv.emplace(csv_path);
    }
    rig::serial::PtyEndpoint pty;
    std::printf("pty: %s\n", pty.path().c_str());
    std::fflush(stdout);

    sim::RigBoard rb(c);
    sim::Rig& rig = rb.rig();
    sim::Board& board = rb.board();
    SimDebugTools debug(o.debug, board);
    debug.set_quit_check([] { return g_stop != 0; });

    // Times in the CSV count from the release; the (few) lines before it wait for it.
    bool released = false;
    std::vector<sim::TelemetryRow> before_release;
    rig::cli::PtyTruthView::RowSink to_csv;
    if (csv)
        to_csv = [&](const sim::TelemetryRow& row) {
            if (released)
                csv->add(row);
            else
                before_release.push_back(row);
        };
    rig::cli::PtyTruthView view(std::move(to_csv));
    std::deque<std::uint8_t> to_client;
    constexpr std::size_t kMaxUnread = 64 * 1024;  // nobody reading: keep the newest bytes only
    board.on_receive = [&](const sim::ReceivedByte& rb) {
        to_client.push_back(rb.byte);
        if (to_client.size() > kMaxUnread) to_client.pop_front();
        view.board_sent(rb.byte, rb.seconds, rig);
    };

    bool announced = false;
    double start_s = 0.0, release_s = 0.0;  // the latest start of the image, the release of the beam
    std::string started_by = "power-up";
    board.on_event = [&](const sim::BoardEvent& e) {
        view.clear();
        report(e);
        // A new run of the image boots again (or never, on a locked-up core).
        if (e.kind == sim::BoardEvent::Kind::Go || e.kind == sim::BoardEvent::Kind::Reset) {
            announced = false;
            start_s = e.seconds;
            char what[96];
            if (e.kind == sim::BoardEvent::Kind::Go)
                std::snprintf(what, sizeof what, "Go 0x%08X", e.address);
            else
                std::snprintf(what, sizeof what, "reset (BOOT0 %s)", e.boot0 ? "high" : "low");
            started_by = what;
        }
    };

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGUSR1, on_reset_signal);
    std::signal(SIGUSR2, on_reset_signal);
    say("rig sim: booting %s (%s; the ESCs arm for 4 s) ...\n", c.image.c_str(),
        rig::image_build_id(c.image).c_str());

    using Wall = std::chrono::steady_clock;
    using sim::Cycles;
    const auto wall0 = Wall::now();
    const Cycles slice = board.cycles_for(0.001);  // the board runs 1 ms at a time
    double flushed_s = 0.0;
    std::exception_ptr gdb_kill;  // gdb's kill ends the session; what it got is still written
    try {
        while (!g_stop) {
            if (g_reset_boot0) {
                g_reset_boot0 = 0;
                board.reset_into_bootloader();
            }
            if (g_reset_flash) {
                g_reset_flash = 0;
                board.reset();
            }
            if (!announced && board.boot_done()) {
                view.clear();
                say("rig sim: %s at t=%.2f s; ready after %.2f s of boot; send \"$\" for a telemetry "
                    "line\n",
                    started_by.c_str(), start_s, board.seconds() - start_s);
                announced = true;
            }
            if (announced && !released) {
                release_s = board.seconds();
                rig.release_at(release_s);
                released = true;
                if (csv) {
                    csv->set_release_s(release_s);
                    for (const auto& row : before_release) csv->add(row);
                    before_release.clear();
                }
            }
            if (csv && board.seconds() - flushed_s >= 1.0) {
                csv->flush();
                flushed_s = board.seconds();
            }
            if (released) view.draw(board.seconds(), release_s, rig);
            // Client bytes enter the line at its bit time, in the order they came, and are taken from the
            // pty only as the line can carry them (10 bit times a byte): what a client sends faster waits in
            // the kernel's pty buffer, and then the client's write blocks, as on a real port.
            const double ahead =
                board.seconds() -
                (std::chrono::duration<double>(Wall::now() - wall0).count() - debug.halted_wall_s());
            const auto wait = std::chrono::milliseconds(ahead > 0.001 ? static_cast<int>(ahead * 1000) : 0);
            // A few slices of frames ahead, so that the kernel's handing over bytes in bursts does not leave
            // the line idle; the queue on the line stays at those few milliseconds.
            const Cycles take_until = board.now() + 4 * slice;
            if (board.host_line_free_at() > take_until && wait.count() > 0) std::this_thread::sleep_for(wait);
            // At most 16 frames (1.4 ms at 115200 baud) per read.
            for (bool first = true; board.host_line_free_at() <= take_until; first = false) {
                std::uint8_t bytes[16];
                const std::size_t n = first ? pty.read(bytes, wait) : pty.read(bytes);
                if (n == 0) break;
                for (std::size_t i = 0; i < n; ++i) board.send(bytes[i]);
            }
            try {
                board.run_for_seconds(0.001);
            } catch (const sim::Fault& f) {
                // As a chip with no fault handler would: the core stops, the rest of the board goes on.
                board.lock_up(f.what());
            }
            rig.advance_to(board.seconds());
            while (!to_client.empty()) {
                std::uint8_t out[512];
                std::size_t k = 0;
                for (; k < sizeof out && k < to_client.size(); ++k) out[k] = to_client[k];
                const std::size_t w = pty.write(std::span<const std::uint8_t>(out, k));
                to_client.erase(to_client.begin(), to_client.begin() + static_cast<std::ptrdiff_t>(w));
                if (w < k) break;
            }
            board.clear_received();
        }
    } catch (const rig::gdb::GdbKill&) {
        gdb_kill = std::current_exception();
    }
    debug.finish();
    view.keep();
    say("rig sim: stopped at t=%.3f s of virtual time\n", board.seconds());
    if (csv) {
        for (const auto& row : before_release) csv->add(row);  // never released: board seconds
        csv->commit();
        say("rig sim: wrote %s (%zu lines the client got, with the rig's truth)\n", csv_path.c_str(),
            csv->rows());
        if (csv->rows() > 0 && !o.no_plot) {
            const std::string err = rig::report::plot_roll(o.out, {});
            if (err.empty())
                say("rig sim: wrote %s/%s\n", o.out.c_str(), rig::report::kPlotName);
            else
                say("rig sim: no plot: %s\n", err.c_str());
        }
    }
    if (gdb_kill) std::rethrow_exception(gdb_kill);
    return 0;
}

}  // namespace

int run_sim(const SimOptions& o) {
    return run_command("rig sim", [&] {
        try {
            return o.pty ? run_pty(o) : run_closed_loop(o);
        } catch (const rig::gdb::GdbKill& e) {  // the user ended the run from gdb: not a failure
            std::fprintf(stderr, "rig sim: %s\n", e.what());
            return 0;
        }
    });
}
