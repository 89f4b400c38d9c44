// The monitor's run (monitor.hpp): options, the port and its polling, the wait for a port that went
// away, keys, the summary. What the answers mean is in monitor_answers.cpp.
#include "host/cli/monitor.hpp"
#include "host/cli/monitor_run.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/telemetry/poller.hpp"
#include "host/cli/board_watch.hpp"
#include "host/cli/poll_rate.hpp"
#include "host/serial/port_finder.hpp"
#include "host/serial/pty_registry.hpp"
#include "host/serial/serial_port.hpp"
#include "host/terminal/keyboard.hpp"
#include "host/terminal/status_line.hpp"
#include "host/web/monitor_view.hpp"

namespace rig::cli {
namespace {

using Clock = std::chrono::steady_clock;
using rig::serial::SerialError;

// How often a port that went away is looked for, and how often the wait is told into a pipe.
constexpr auto kPortLookInterval = std::chrono::milliseconds(200);
constexpr double kWaitNoteEveryS = 10.0;
// How often the open port's path is checked for still naming its device.
constexpr auto kNodeCheckInterval = std::chrono::milliseconds(500);

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

void install_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: a blocked read returns at once
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

// The poller's counts without the polls the board watch excuses: those of its boots and of the gaps the
// port's going away left.
rig::telemetry::PollCounts Monitor::counts() const {
    rig::telemetry::PollCounts n = poller_->counts();
    const std::uint64_t excused = std::min(watch_.excused_polls(), n.lines_missing);
    n.polls -= excused;
    n.lines_missing -= excused;
    return n;
}

void Monitor::say(const std::string& text) {
    if (view_) view_->clear();
    rig::terminal::print_fitted(stderr, "rig monitor: " + text);
}

void Monitor::csv_event(const char* what) {
    const double t = since_start();
    if (csv_) std::fprintf(csv_, "%.6f,,,,,,%.6f,%s\n", t, t, what);
    if (web_) web_->event(what);
}

bool Monitor::check_options() {
    bool rate_ok = true;
    rate_ = parse_rate(opt_.rate, rate_ok);
    if (!rate_ok) {
        std::fprintf(stderr,
                     "rig monitor: --rate '%s' is not a poll rate: give a number of polls per second above 0 "
                     "(e.g. 50) or 'max' (the next \"$\" as soon as the previous line has arrived)\n",
                     opt_.rate.c_str());
        return false;
    }
    if (rate_ && *rate_ > kMaxPollsPerSecond) {
        say(rate_above_line_note(opt_.rate));
        rate_.reset();
    }
    if (!(opt_.timeout_s > 0.0) || !std::isfinite(opt_.timeout_s)) {
        std::fprintf(stderr, "rig monitor: --timeout must be a number of seconds above 0\n");
        return false;
    }
    if (!opt_.web.empty()) {
        std::string error;
        web_address_ = rig::web::parse_web_address(opt_.web, error);
        if (!web_address_) {
            std::fprintf(stderr, "rig monitor: --web %s\n", error.c_str());
            return false;
        }
    }
    return true;
}

bool Monitor::open_port() {
    try {
        if (opt_.port == "auto") {
            opt_.port = rig::serial::choose_port(rig::serial::find_ports());
            say("--port auto: " + opt_.port);
        }
        port_.emplace(opt_.port);
    } catch (const SerialError& e) {
        say(e.what());
        return false;
    }
    port_->discard_input();
    sim_pty_ = rig::serial::is_running_sim_pty(opt_.port);
    return true;
}

bool Monitor::open_csv() {
    if (opt_.csv.empty()) return true;
    csv_ = std::fopen(opt_.csv.c_str(), "w");
    if (!csv_) {
        std::fprintf(stderr, "rig monitor: cannot write the CSV file %s: %s\n", opt_.csv.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::fprintf(csv_, "%s\n", kMonitorCsvHeader.c_str());
    return true;
}

// The live view goes to a terminal; into a pipe, one plain line per telemetry line, flushed line by
// line so `rig monitor | tee log` shows each as it comes.
void Monitor::choose_outputs() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::isatty(STDERR_FILENO) || ::isatty(STDOUT_FILENO)) {
        view_.emplace(::isatty(STDERR_FILENO) ? stderr : stdout);
        rig::terminal::watch_resize();
    }
    plain_lines_ = !::isatty(STDOUT_FILENO);
}

// The one way the poll rate changes, from the keys and from the dashboard alike: the poller, the live
// messages and the page all get the same rate. Above the line's limit is 'max', as for --rate.
void Monitor::set_rate(std::optional<double> hz) {
    if (hz && *hz > kMaxPollsPerSecond) hz.reset();
    rate_ = hz;
    poller_->set_rate(rate_, since_start());
    if (web_) web_->show_rate(rate_);
    say(rate_ ? format("poll rate %.1f Hz", *rate_) : "poll rate max (as fast as the line allows)");
}

void Monitor::service_web() {
    if (!web_) return;
    for (const auto& hz : web_->take_rates()) set_rate(hz);
    note_escs();
    web_->publish(counts(), poller_->lines_per_second(since_start()), since_start());
}

// Reads the port until the next thing the poller waits for (at most 100 ms, so Ctrl-C is seen), and
// hands it what arrived. Throws SerialError when the port fails or its device node goes.
void Monitor::poll_connected() {
    using std::chrono::milliseconds;
    std::uint8_t buf[512];
    auto next_node_check = Clock::now() + kNodeCheckInterval;
    while (!g_stop && !done() && !in_rom_) {
        const double ahead_s = poller_->next_deadline_s() - since_start();
        const auto wait = std::isfinite(ahead_s)
                              ? std::clamp(milliseconds(static_cast<long>(ahead_s * 1000)) + milliseconds(1),
                                           milliseconds(0), milliseconds(100))
                              : milliseconds(100);
        const std::size_t n = port_->read(buf, wait);
        if (n > 0) poller_->feed(std::span(buf, n), since_start());
        poller_->tick(since_start());
        handle_keys();
        service_web();
        if (Clock::now() >= next_node_check) {
            // A pulled adapter fails the next read; this catches a node removed while nothing was read.
            if (!port_->still_there())
                throw SerialError(opt_.port + ": the device went away (its device node is gone)",
                                  SerialError::Cause::WentAway);
            next_node_check = Clock::now() + kNodeCheckInterval;
        }
    }
}

// The port went away: the open poll and the silence before it end unanswered, not lost.
void Monitor::port_lost(const SerialError& e) {
    const std::uint64_t missing_before = poller_->counts().lines_missing;
    port_gone_ = true;  // the open poll ends unanswered: nothing to say of it, no port to probe
    escs_.forget();
    poller_->finish(since_start());
    port_gone_ = false;
    watch_.port_lost(poller_->counts().lines_missing - missing_before);
    port_.reset();  // releases the lock and the exclusive hold, so the same path can be taken again
    csv_event("port lost");
    const std::string what = std::string(e.what()) + "; waiting for " + opt_.port +
                             " to come back (Ctrl-C or q ends the run with the summary)";
    say(what);
    if (web_) web_->port_lost(what);
}

// Looks for the same path until it opens again, saying how long it has waited. False when the run was
// ended meanwhile.
bool Monitor::wait_for_port() {
    const auto lost = Clock::now();
    std::string said;
    double next_note_s = kWaitNoteEveryS;
    while (!g_stop) {
        const double waited_s = std::chrono::duration<double>(Clock::now() - lost).count();
        try {
            // The kernel gives an ended session's pty number to the next program that opens a terminal:
            // until a new session owns it, the path names somebody else's terminal, not a board.
            if (sim_pty_ && rig::serial::is_pseudo_terminal(opt_.port) &&
                !rig::serial::is_running_sim_pty(opt_.port))
                throw SerialError(opt_.port +
                                      " names a pseudo-terminal that no running `rig sim --pty` session owns "
                                      "(another program's terminal took its number): not opened",
                                  SerialError::Cause::Other);
            port_.emplace(opt_.port);
            port_->discard_input();
            ++reconnects_;
            say(format("%s is back after %.1f s: reopened; waiting for the board's boot as at the start",
                       opt_.port.c_str(), waited_s));
            csv_event("port back");
            watch_.expect_boot(since_start());
            if (web_) web_->booting(opt_.port + " is back: waiting for the board's boot");
            return true;
        } catch (const SerialError& e) {
            // Not there is what we wait for; anything else (held by another program, no permission) is
            // said once, and we go on waiting.
            if (e.cause() != SerialError::Cause::NotThere && said != e.what()) {
                said = e.what();
                say(said + " (still waiting)");
            }
        }
        if (view_ && view_->active()) {
            view_->draw({{format("waiting for %s: %.0f s", opt_.port.c_str(), waited_s), 0}, {"q quits", 1}});
        } else if (waited_s >= next_note_s) {
            say(format("still waiting for %s (%.0f s)", opt_.port.c_str(), waited_s));
            next_note_s += kWaitNoteEveryS;
        }
        handle_keys();
        service_web();
        std::this_thread::sleep_for(kPortLookInterval);
    }
    return false;
}

int Monitor::poll_until_done() {
    bool first = true;
    for (;;) {
        try {
            // The board has a one-byte receive register and no buffer: the poller keeps one "$" in flight.
            if (first)
                poller_->start(since_start());
            else
                poller_->resume(since_start());
            first = false;
            poll_connected();
            return 0;
        } catch (const SerialError& e) {
            if (!opt_.reconnect || e.cause() != SerialError::Cause::WentAway) {
                say(e.what());
                return 1;
            }
            port_lost(e);
            if (!wait_for_port()) return 0;
        }
    }
}

int Monitor::finish(int rc) {
    if (view_) {
        draw(true);
        view_->keep();
    }
    if (csv_) std::fclose(csv_);
    csv_ = nullptr;
    const double duration = since_start();
    watch_.finish(duration);
    const auto n = counts();
    if (web_) web_->finished(n, poller_->lines_per_second(duration), duration);
    // The rate the line was polled at: the counted polls over the time the board was answering, without
    // the boots, the resets' gaps and the port's absences, whose polls are not counted either.
    const double answering = std::max(0.0, duration - watch_.excused_seconds());
    rig::terminal::print_fitted(
        stdout,
        format("summary: lines_ok=%llu lines_bad=%llu lines_missing=%llu out_of_range=%llu polls=%llu "
               "duration_s=%.3f answering_s=%.3f poll_hz=%.1f resets=%llu reconnects=%llu",
               ull(n.lines_ok), ull(n.lines_malformed), ull(n.lines_missing), ull(n.out_of_range),
               ull(n.polls), duration, answering, answering > 0 ? n.polls / answering : 0.0,
               ull(watch_.resets()), ull(reconnects_)));
    std::fflush(stdout);
    if (in_rom_) return 1;
    if (n.lines_ok == 0) {
        say("no telemetry line was received from " + opt_.port);
        return 1;
    }
    return rc;
}

// Space pauses and resumes the live line, + and - change the poll rate by a quarter (up to the line's
// limit, which is 'max'), q ends the run with its summary as Ctrl-C does.
void Monitor::handle_keys() {
    for (char key = keys_->next(); key != 0; key = keys_->next()) {
        if (key == 'q' || key == 'Q') {
            g_stop = 1;
        } else if (key == ' ') {
            paused_ = !paused_;
            if (paused_ && view_) {
                view_->draw({{"paused (space resumes, q quits)", 0}});
            } else {
                draw(true);
            }
        } else if (key == '+' || key == '-') {
            if (!rate_ && key == '+') continue;  // already as fast as the line allows
            const double now_hz = rate_ ? *rate_ : std::max(1.0, poller_->lines_per_second(since_start()));
            const double hz = key == '+' ? now_hz * 1.25 : std::max(now_hz / 1.25, 0.5);
            set_rate(hz);
        }
    }
}

int Monitor::run() {
    if (!check_options() || !open_port() || !open_csv()) return 2;
    if (web_address_) {
        try {
            web_ =
                std::make_unique<rig::web::MonitorView>(*web_address_, opt_.port, rate_);  // "web: URL" first
        } catch (const rig::web::WebError& e) {
            std::fprintf(stderr, "rig monitor: %s\n", e.what());
            return 2;
        }
    }
    choose_outputs();
    install_stop_signals();
    keys_.emplace();
    poller_ = std::make_unique<rig::telemetry::Poller>(
        rig::telemetry::PollerOptions{rate_, opt_.timeout_s},
        [this](std::uint8_t command) { port_->write(std::span<const std::uint8_t>(&command, 1)); },
        handlers());
    t0_ = Clock::now();
    watch_.expect_boot(0.0);
    return finish(poll_until_done());
}

int run_monitor(const MonitorOptions& options) {
    g_stop = 0;
    return Monitor(options).run();
}

}  // namespace rig::cli
