// `rig sim --pty`: the board sits behind a pseudo-terminal, paced to the wall clock, for `rig monitor`,
// picocom or stm32flash to attach to as to a real port. The same pty stays across the hand-off to the
// ROM bootloader and back; SIGUSR1 resets the board with BOOT0 held high (into the ROM), SIGUSR2 resets
// it from flash. A scenario's events play on the rig after the release, as in a closed-loop run, and
// --duration ends the session that long after the release.
#include <array>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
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
#include "host/cli/text_format.hpp"
#include "host/gdb/gdb_server.hpp"
#include "host/report/roll_plot.hpp"
#include "host/report/run_report.hpp"
#include "host/serial/pty_endpoint.hpp"
#include "host/serial/pty_registry.hpp"
#include "host/terminal/status_line.hpp"
#include "sim/board/board.hpp"
#include "sim/rig/rig.hpp"
#include "sim/session/rig_board.hpp"
#include "sim/session/run_events.hpp"

namespace rig::cli::sim_command {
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

// One stderr line for each change of what the core runs, at its time in the session's one time base.
void report(const sim::BoardEvent& e, const std::string& when) {
    using K = sim::BoardEvent::Kind;
    switch (e.kind) {
        case K::BootloaderEntered:
            say("rig sim: bootloader entered %s: the ROM bootloader owns the line (stm32flash -m 8n1 on this "
                "pty)\n",
                when.c_str());
            break;
        case K::Go:
            say("rig sim: Go 0x%08X %s: %s\n", e.address, when.c_str(),
                e.address == rig::chip::kFlashBase ? "the image starts" : "the code there starts");
            break;
        case K::Reset:
            if (e.boot0)
                say("rig sim: reset into the bootloader (BOOT0 high) %s\n", when.c_str());
            else
                say("rig sim: reset (BOOT0 low) %s: the image starts from flash\n", when.c_str());
            break;
        case K::LockedUp:
            say("rig sim: core locked up %s: %s\n", when.c_str(), e.reason.c_str());
            break;
    }
}

// telemetry.csv of a pty session, with --out: each line the client gets, with the rig's truth, as it
// comes, flushed every second, so that memory stays flat over an hours-long session and one killed
// outright leaves its rows in telemetry.csv.part. Times count from the release; the (few) lines before
// it wait for it.
class PtySessionCsv {
  public:
    // Checks the folder and removes an earlier run's files, before the board boots.
    explicit PtySessionCsv(const std::string& folder)
        : folder_(folder), path_(folder + "/" + rig::report::kCsvName) {
        try {
            rig::report::prepare_run_folder(folder);
        } catch (const std::exception& e) {
            throw UsageError{e.what()};
        }
        csv_.emplace(path_);
    }

    void add(const sim::TelemetryRow& row) {
        if (released_)
            csv_->add(row);
        else
            before_release_.push_back({row, false});
    }
    // A row of its own for what happened on the board at board second `seconds` (its time, like a
    // line's, counts from the release).
    void event(double seconds, const std::string& label) {
        sim::TelemetryRow row;
        row.time_s = seconds;
        row.event = label;
        if (released_)
            csv_->add_event(row.time_s, row.event);
        else
            before_release_.push_back({row, true});
    }
    void release(double release_s) {
        released_ = true;
        csv_->set_release_s(release_s);
        write_before_release();
    }
    // Every second of wall time, not of board time: a client finds the lines it got in the file within
    // a second however far the board runs behind real time (a sanitizer build on a loaded machine).
    void flush_every_second() {
        const auto now = std::chrono::steady_clock::now();
        if (now - flushed_at_ < std::chrono::seconds(1)) return;
        csv_->flush();
        flushed_at_ = now;
    }
    // The CSV, then the plot unless `no_plot`, with a mark at each event of the CSV's event column.
    void finish(bool no_plot) {
        write_before_release();  // never released: board seconds
        csv_->commit();
        if (csv_->error()) say("rig sim: %s\n", csv_->failure().c_str());
        const std::size_t lines = csv_->rows() - std::min(csv_->rows(), csv_->event_rows());
        say("rig sim: wrote %s (%zu lines the client got, with the rig's truth, and %zu rows of events)\n",
            path_.c_str(), lines, csv_->event_rows());
        if (lines == 0 || no_plot) return;
        const std::string err = rig::report::plot_roll(folder_);
        if (err.empty())
            say("rig sim: wrote %s/%s\n", folder_.c_str(), rig::report::kPlotName);
        else
            say("rig sim: no plot: %s\n", err.c_str());
    }

  private:
    struct Held {
        sim::TelemetryRow row;
        bool event_only;
    };
    void write_before_release() {
        for (const auto& h : before_release_) {
            if (h.event_only)
                csv_->add_event(h.row.time_s, h.row.event);
            else
                csv_->add(h.row);
        }
        before_release_.clear();
    }

    std::string folder_, path_;
    std::optional<rig::report::TelemetryCsvWriter> csv_;
    bool released_ = false;
    std::vector<Held> before_release_;
    std::chrono::steady_clock::time_point flushed_at_{};
};

// The board behind a pseudo-terminal, paced so that virtual time never runs ahead of the wall clock by
// more than a step of kStepS. A client's byte enters the line at the start of the step after it came, so
// the step is the grain of the virtual times its polls land at: with 1 ms steps a client polling every
// 10 ms drove the rig at 9 and 11 ms, and one polling on the CR lost half a step a line.
class PtySession {
  public:
    PtySession(const SimOptions& o, const sim::ClosedLoopOptions& c)
        : scenario_(c.scenario),
          events_(scenario_, c.rig.stop_deg),
          duration_s_(o.duration_given ? std::optional<double>(c.duration_s) : std::nullopt),
          csv_(o.out_given ? std::make_unique<PtySessionCsv>(o.out) : nullptr),
          rb_(c),
          rig_(rb_.rig()),
          board_(rb_.board()),
          view_(csv_ ? [this](const sim::TelemetryRow& row) { to_csv(row); }
                     : rig::cli::PtyTruthView::RowSink()),
          slice_(board_.cycles_for(0.001)),
          tilt_deg_(c.tilt_deg) {
        // Registered before the path is told, so that whoever reads the path finds the session listed
        // (`rig ports`, and `rig monitor --reconnect`, which reopens only a pty a session owns).
        registration_.emplace(pty_.path());
        // The path first, on a line of its own (clients and scripts read it), then what --gdb prints.
        std::printf("pty: %s\n", pty_.path().c_str());
        std::fflush(stdout);
        debug_.emplace(o.debug, board_);
        debug_->set_quit_check([] { return g_stop != 0; });
        board_.on_receive = [this](const sim::ReceivedByte& rb) {
            to_client_.push_back(rb.byte);
            if (to_client_.size() > kMaxUnread) to_client_.pop_front();
            view_.board_sent(rb.byte, rb.seconds, rig_);
        };
        board_.on_event = [this](const sim::BoardEvent& e) { started(e); };
    }

    // Until a stop signal or gdb's kill (rethrown after what the session got is written).
    void run(bool no_plot) {
        wall0_ = Wall::now();
        std::exception_ptr gdb_kill;
        try {
            while (!g_stop && !ended()) step();
        } catch (const rig::gdb::GdbKill&) {
            gdb_kill = std::current_exception();
        }
        debug_->finish();
        view_.keep();
        if (ended() && !released_)
            say("rig sim: --duration of %g s reached %s with no \"$\" from a client: the beam was never "
                "released\n",
                *duration_s_, when(board_.seconds()).c_str());
        else if (ended())
            say("rig sim: --duration of %g s reached %s\n", *duration_s_, when(board_.seconds()).c_str());
        else
            say("rig sim: stopped %s\n", when(board_.seconds()).c_str());
        if (!scenario_.events.empty()) say("%s\n", response_text().c_str());
        if (csv_) csv_->finish(no_plot);
        if (gdb_kill) std::rethrow_exception(gdb_kill);
    }

  private:
    using Wall = std::chrono::steady_clock;

    // Every time the session tells is seconds since the release of the beam, as in the live line, the
    // CSV and the plot; only what happens during the first boot, before the release, is told from the
    // power-up.
    std::string when(double board_s) const {
        char text[64];
        if (released_)
            std::snprintf(text, sizeof text, "at t=%.3f s", board_s - release_s_);
        else
            std::snprintf(text, sizeof text, "%.3f s after power-up, before the release", board_s);
        return text;
    }

    // A session no client ever polls is not released, so its --duration counts from the image's first
    // ready instead: a bounded session ends either way.
    bool ended() const {
        if (!duration_s_) return false;
        if (released_) return board_.seconds() - release_s_ >= *duration_s_;
        return first_ready_s_ && board_.seconds() - *first_ready_s_ >= *duration_s_;
    }

    // A line the client got, marked with the events applied since the line before it.
    void to_csv(const sim::TelemetryRow& row) {
        sim::TelemetryRow marked = row;
        marked.event = events_.take_marks();
        csv_->add(marked);
    }

    // The scenario's events at their times after the release (at the board's steps), one line each.
    void play_events() {
        if (!(board_.seconds() + 1e-9 >= events_.next_event_s())) return;
        const std::size_t before = events_.applied().size();
        events_.apply_due(board_.seconds());
        view_.clear();
        for (std::size_t i = before; i < events_.applied().size(); ++i)
            say("rig sim: at t=%.3f s: %s\n", events_.applied()[i].first - release_s_,
                events_.applied()[i].second.c_str());
    }

    // What happened on the board that no line carries: a row of its own in the CSV (which the plot
    // marks too).
    void mark(double seconds, const std::string& label) {
        if (csv_) csv_->event(seconds, label);
    }

    static std::string board_event_label(const sim::BoardEvent& e) {
        using K = sim::BoardEvent::Kind;
        switch (e.kind) {
            case K::BootloaderEntered:
                return "bootloader entered";
            case K::Go:
                return rig::cli::format("go 0x%08X", e.address);
            case K::Reset:
                return e.boot0 ? "reset into the bootloader" : "reset";
            case K::LockedUp:
                return "core locked up";
        }
        return "board event";
    }

    // Each ESC's state as the model has it, at every step: a change is an event (armed before the
    // first boot, as in a closed-loop run).
    void note_escs() {
        static constexpr const char* kNames[] = {"ch2", "ch4"};
        for (int i = 0; i < 2; ++i) {
            const sim::EscState now = rig_.esc(i).state();
            if (now == esc_seen_[i]) continue;
            esc_seen_[i] = now;
            mark(board_.seconds(), std::string("esc ") + kNames[i] + " " + sim::esc_state_name(now));
        }
    }

    // The response figures of the release's stretch and each event's, as a closed-loop run gives them.
    std::string response_text() const {
        sim::ClosedLoopSummary sum;
        sum.windows = events_.windows();
        sum.overall = sim::overall_response(sum.windows);
        return rig::report::response_text(sum, false);
    }
    static constexpr std::size_t kMaxUnread = 64 * 1024;  // nobody reading: keep the newest bytes only
    static constexpr double kStepS = 0.00025;

    // A change of what the core runs: one line on stderr; a new run of the image boots again (or never,
    // on a locked-up core).
    void started(const sim::BoardEvent& e) {
        view_.clear();
        image_ready_ = false;  // the ROM's bytes (a flash's data holds many a 0x24) release nothing
        report(e, when(e.seconds));
        mark(e.seconds, board_event_label(e));
        if (e.kind != sim::BoardEvent::Kind::Go && e.kind != sim::BoardEvent::Kind::Reset) return;
        announced_ = false;
        start_s_ = e.seconds;
        char what[96];
        if (e.kind == sim::BoardEvent::Kind::Go)
            std::snprintf(what, sizeof what, "Go 0x%08X", e.address);
        else
            std::snprintf(what, sizeof what, "reset (BOOT0 %s)", e.boot0 ? "high" : "low");
        started_by_ = what;
    }

    void step() {
        if (g_reset_boot0) {
            g_reset_boot0 = 0;
            board_.reset_into_bootloader();
        }
        if (g_reset_flash) {
            g_reset_flash = 0;
            board_.reset();
        }
        if (!announced_ && board_.boot_done()) {
            view_.clear();
            if (released_)
                say("rig sim: %s %s; ready after %.2f s of boot; send \"$\" for a telemetry line\n",
                    started_by_.c_str(), when(start_s_).c_str(), board_.seconds() - start_s_);
            else
                say("rig sim: %s; ready after %.2f s of boot; send \"$\" for a telemetry line: the beam is "
                    "held at %g deg until the first one releases it\n",
                    started_by_.c_str(), board_.seconds() - start_s_, tilt_deg_);
            announced_ = true;
            image_ready_ = true;
            if (!first_ready_s_) first_ready_s_ = board_.seconds();
        }
        if (csv_) csv_->flush_every_second();
        if (released_) view_.draw(board_.seconds(), release_s_, rig_);
        take_client_bytes();
        try {
            board_.run_for_seconds(kStepS);
        } catch (const sim::Fault& f) {
            // As a chip with no fault handler would: the core stops, the rest of the board goes on.
            board_.lock_up(f.what());
        }
        rig_.advance_to(board_.seconds());
        note_escs();
        if (released_) {
            play_events();
            events_.sample(static_cast<float>(rig_.roll_deg()));
        }
        give_client_bytes();
        board_.clear_received();
    }

    // The beam is let go once, as the first "$" after the image first reports ready enters the line: as in
    // a closed-loop run, the controller's first cycle follows the release at once, however long the
    // client took to start, so that the client sees the release run `rig sim` predicts.
    void release() {
        release_s_ = board_.seconds();
        view_.clear();
        say("rig sim: the first \"$\": the beam is released, t=0 from here (the time base of every message, "
            "the live line, the CSV and the plot)\n");
        rig_.release_at(release_s_);
        released_ = true;
        if (csv_) csv_->release(release_s_);
        events_.start(release_s_, {rig_, board_.mpu(), {}});
    }

    // Client bytes enter the line at its bit time, in the order they came, and are taken from the pty
    // only as the line can carry them (10 bit times a byte): what a client sends faster waits in the
    // kernel's pty buffer, and then the client's write blocks, as on a real port. Sleeps while the board
    // is ahead of the wall clock, woken early by a client byte.
    void take_client_bytes() {
        const double wall_s =
            std::chrono::duration<double>(Wall::now() - wall0_).count() - debug_->halted_wall_s();
        const double ahead = board_.seconds() - wall_s;
        const auto wait = std::chrono::microseconds(ahead > 0 ? std::llround(ahead * 1e6) : 0);
        // A few slices of frames ahead, so that the kernel's handing over bytes in bursts does not leave the
        // line idle; the queue on the line stays at those few milliseconds.
        const sim::Cycles take_until = board_.now() + 4 * slice_;
        if (board_.host_line_free_at() > take_until && wait.count() > 0) std::this_thread::sleep_for(wait);
        // At most 16 frames (1.4 ms at 115200 baud) per read.
        for (bool first = true; board_.host_line_free_at() <= take_until; first = false) {
            std::uint8_t bytes[16];
            const std::size_t n = first ? pty_.read(bytes, wait) : pty_.read(bytes);
            if (n == 0) break;
            for (std::size_t i = 0; i < n; ++i) {
                if (!released_ && image_ready_ && bytes[i] == '$') release();
                board_.send(bytes[i]);
            }
        }
    }

    // What the board sent, as far as the pty takes it; the rest waits for the next step.
    void give_client_bytes() {
        while (!to_client_.empty()) {
            std::uint8_t out[512];
            std::size_t k = 0;
            for (; k < sizeof out && k < to_client_.size(); ++k) out[k] = to_client_[k];
            const std::size_t w = pty_.write(std::span<const std::uint8_t>(out, k));
            to_client_.erase(to_client_.begin(), to_client_.begin() + static_cast<std::ptrdiff_t>(w));
            if (w < k) break;
        }
    }

    sim::Scenario scenario_;
    sim::RunEvents events_;
    std::optional<double> duration_s_;    // from the release; empty: until a stop signal
    std::unique_ptr<PtySessionCsv> csv_;  // before the pty: a bad --out is refused before anything opens
    rig::serial::PtyEndpoint pty_;
    std::optional<rig::serial::SimPtyRegistration> registration_;
    sim::RigBoard rb_;
    sim::Rig& rig_;
    sim::Board& board_;
    std::optional<SimDebugTools> debug_;
    rig::cli::PtyTruthView view_;
    std::deque<std::uint8_t> to_client_;
    const sim::Cycles slice_;
    const double tilt_deg_;
    Wall::time_point wall0_;
    bool announced_ = false, released_ = false;
    bool image_ready_ = false;  // the image has booted and runs: its first "$" releases the beam
    double start_s_ = 0.0, release_s_ = 0.0;  // the latest start of the image, the release of the beam
    std::optional<double> first_ready_s_;     // when the image first reported ready
    std::string started_by_ = "power-up";
    std::array<sim::EscState, 2> esc_seen_{sim::EscState::Armed, sim::EscState::Armed};
};

}  // namespace

int run_pty(const SimOptions& o) {
    sim::ClosedLoopOptions c = closed_loop_options(o);
    web_address(o);  // refuses --web and --speed here
    PtySession session(o, c);
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGUSR1, on_reset_signal);
    std::signal(SIGUSR2, on_reset_signal);
    say("rig sim: booting %s (%s; the ESCs arm for 4 s) ...\n", c.image.c_str(),
        rig::image_build_id(c.image).c_str());
    session.run(o.no_plot);
    return 0;
}

}  // namespace rig::cli::sim_command
