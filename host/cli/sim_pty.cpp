// `rig sim --pty`: the board sits behind a pseudo-terminal, paced to the wall clock, for `rig monitor`,
// picocom or stm32flash to attach to as to a real port. The same pty stays across the hand-off to the
// ROM bootloader and back; SIGUSR1 resets the board with BOOT0 held high (into the ROM), SIGUSR2 resets
// it from flash.
#include <chrono>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/chip/memory_map.hpp"
#include "host/cli/command_errors.hpp"
#include "host/cli/default_image.hpp"
#include "host/cli/pty_truth_view.hpp"
#include "host/cli/sim_debug.hpp"
#include "host/cli/sim_modes.hpp"
#include "host/gdb/gdb_server.hpp"
#include "host/report/roll_plot.hpp"
#include "host/report/run_report.hpp"
#include "host/serial/pty_endpoint.hpp"
#include "host/terminal/status_line.hpp"
#include "sim/board/board.hpp"
#include "sim/rig/rig.hpp"
#include "sim/session/rig_board.hpp"

namespace rig::sim_command {
namespace {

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

}  // namespace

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

    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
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

}  // namespace rig::sim_command
