// `rig monitor`: polls the board with "$", decodes each telemetry line, shows it and logs it.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "host/cli/commands.hpp"
#include "host/cli/poll_rate.hpp"
#include "host/serial/serial_port.hpp"
#include "host/telemetry/line_decoder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using rig::telemetry::DecodeError;
using rig::telemetry::Line;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

struct MonitorOptions {
    std::string port;
    std::string rate = "max";
    unsigned long count = 0;  // 0: until interrupted
    std::string csv;
    double timeout_s = 1.0;
};

std::string angle_text(const rig::telemetry::Angle& a) {
    char b[32];
    std::snprintf(b, sizeof b, "%.4f", a.deg);
    return std::string(b) + (a.out_of_range ? "(sat)" : "");
}

std::string ticks_text(const std::optional<int>& t, bool with_ms) {
    if (!t) return "-----";
    char b[48];
    if (with_ms)
        std::snprintf(b, sizeof b, "%d (%.3f ms)", *t, rig::telemetry::ticks_to_ms(*t));
    else
        std::snprintf(b, sizeof b, "%d", *t);
    return b;
}

class Monitor {
  public:
    explicit Monitor(const MonitorOptions& o) : opt_(o) {}
    int run();

  private:
    void on_line(const Line& l);
    void on_error(const DecodeError& e, bool answer_cut);
    void message(const char* fmt, const std::string& text);
    void draw(bool force);
    double since_start() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }

    MonitorOptions opt_;
    std::optional<double> rate_;
    Clock::time_point t0_;
    std::FILE* csv_ = nullptr;
    std::FILE* view_ = nullptr;  // live one-line view, only on a terminal
    bool plain_lines_ = false;   // one text line per telemetry line on stdout, when it is not a terminal
    bool view_drawn_ = false;
    Clock::time_point last_draw_{};
    std::deque<double> recent_;  // arrival times of the last second's lines, for the live rate
    std::optional<Line> last_;
    unsigned long ok_ = 0, bad_ = 0, missing_ = 0, out_of_range_ = 0, polls_ = 0;
};

void Monitor::message(const char* fmt, const std::string& text) {
    if (view_ && view_drawn_) std::fputs("\r\033[K", view_);
    view_drawn_ = false;
    std::fprintf(stderr, fmt, text.c_str());
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void Monitor::draw(bool force) {
    if (!view_ || !last_) return;
    const auto now = Clock::now();
    if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    const Line& l = *last_;
    std::fprintf(view_,
                 "\r\033[Kpitch %s  roll %s  yaw %s | ch1 %s  ch2 %s | %.1f Hz | ok %lu  bad %lu  lost %lu",
                 angle_text(l.pitch).c_str(), angle_text(l.roll).c_str(), angle_text(l.yaw).c_str(),
                 ticks_text(l.ch1_ticks, true).c_str(), ticks_text(l.ch2_ticks, true).c_str(),
                 static_cast<double>(recent_.size()), ok_, bad_, missing_);
    std::fflush(view_);
    view_drawn_ = true;
}

void Monitor::on_line(const Line& l) {
    ++ok_;
    recent_.push_back(l.time_s);
    while (!recent_.empty() && recent_.front() < l.time_s - 1.0) recent_.pop_front();
    if (l.out_of_range()) {
        ++out_of_range_;
        if (out_of_range_ <= 5)
            message(
                "rig monitor: warning: %s",
                "line " + std::to_string(ok_) +
                    " carries a saturated angle (999.9999: 256 degrees or more, or infinite, on the board)");
    }
    if (csv_) {
        std::fprintf(csv_, "%.6f,%.4f,%.4f,%.4f,%s,%s\n", l.time_s, l.pitch.deg, l.roll.deg, l.yaw.deg,
                     l.ch1_ticks ? std::to_string(*l.ch1_ticks).c_str() : "",
                     l.ch2_ticks ? std::to_string(*l.ch2_ticks).c_str() : "");
    }
    if (plain_lines_) {
        std::printf("%.6f pitch=%s roll=%s yaw=%s ch1=%s ch2=%s\n", l.time_s, angle_text(l.pitch).c_str(),
                    angle_text(l.roll).c_str(), angle_text(l.yaw).c_str(),
                    ticks_text(l.ch1_ticks, false).c_str(), ticks_text(l.ch2_ticks, false).c_str());
    }
    last_ = l;
    draw(false);
}

void Monitor::on_error(const DecodeError& e, bool answer_cut) {
    ++bad_;
    message("rig monitor: bad line: %s",
            std::string(answer_cut ? "the answer stopped: " : "") + e.describe());
}

int Monitor::run() {
    bool rate_ok = true;
    rate_ = parse_rate(opt_.rate, rate_ok);
    if (!rate_ok) {
        std::fprintf(stderr,
                     "rig monitor: --rate '%s' is not a poll rate: give a number of polls per second above 0 "
                     "(e.g. 50) or 'max' (the next \"$\" as soon as the previous line has arrived)\n",
                     opt_.rate.c_str());
        return 2;
    }
    if (!(opt_.timeout_s > 0.0) || !std::isfinite(opt_.timeout_s)) {
        std::fprintf(stderr, "rig monitor: --timeout must be a number of seconds above 0\n");
        return 2;
    }

    std::optional<rig::serial::SerialPort> port;
    try {
        port.emplace(opt_.port);
    } catch (const rig::serial::SerialError& e) {
        std::fprintf(stderr, "rig monitor: %s\n", e.what());
        return 2;
    }
    port->discard_input();

    if (!opt_.csv.empty()) {
        csv_ = std::fopen(opt_.csv.c_str(), "w");
        if (!csv_) {
            std::fprintf(stderr, "rig monitor: cannot write the CSV file %s: %s\n", opt_.csv.c_str(),
                         std::strerror(errno));
            return 2;
        }
        std::fputs("host_time_s,pitch_deg,roll_deg,yaw_deg,ch1_ticks,ch2_ticks\n", csv_);
    }
    // Line by line into a pipe, so `rig monitor | tee log` shows each line as it comes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    view_ = ::isatty(STDERR_FILENO) ? stderr : (::isatty(STDOUT_FILENO) ? stdout : nullptr);
    plain_lines_ = !::isatty(STDOUT_FILENO);

    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: a blocked poll() returns at once
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    const auto timeout =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt_.timeout_s));
    const auto period =
        rate_ ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / *rate_))
              : Clock::duration::zero();
    rig::telemetry::LineDecoder decoder;
    t0_ = Clock::now();
    auto next_poll = t0_;
    auto poll_sent = t0_;
    bool waiting = false;
    int rc = 0;
    std::uint8_t buf[512];

    try {
        while (!g_stop && (opt_.count == 0 || ok_ < opt_.count)) {
            auto now = Clock::now();
            if (!waiting && now >= next_poll) {
                // The board has a one-byte receive register and no buffer: one "$" at a time.
                port->write(std::string_view("$"));
                ++polls_;
                waiting = true;
                poll_sent = now;
                next_poll = rate_ ? std::max(next_poll + period, now) : now;
            }
            const auto until = waiting ? poll_sent + timeout : next_poll;
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                        std::chrono::milliseconds(1);
            wait = std::clamp(wait, std::chrono::milliseconds(0), std::chrono::milliseconds(100));
            const std::size_t n = port->read(buf, wait);
            if (n > 0) {
                for (auto& ev : decoder.feed(std::span(buf, n), since_start())) {
                    if (auto* l = std::get_if<Line>(&ev)) {
                        on_line(*l);
                        waiting = false;
                    } else if (auto* e = std::get_if<DecodeError>(&ev)) {
                        on_error(*e, false);
                        waiting = false;
                    } else {
                        message(
                            "rig monitor: %s",
                            "the board says \"Running bootloader...\": it is in its ROM bootloader now and "
                            "answers no \"$\" until it is reset (or flashed with `rig flash`)");
                    }
                }
            }
            if (waiting && Clock::now() - poll_sent >= timeout) {
                const auto events = decoder.flush(since_start());
                if (!events.empty()) {
                    for (auto& ev : events)
                        if (auto* e = std::get_if<DecodeError>(&ev)) on_error(*e, true);
                } else {
                    ++missing_;
                    char what[160];
                    std::snprintf(what, sizeof what,
                                  "no answer to \"$\" (poll %lu) within %g s on %s; polling again", polls_,
                                  opt_.timeout_s, opt_.port.c_str());
                    message("rig monitor: %s", what);
                }
                waiting = false;
            }
        }
    } catch (const rig::serial::SerialError& e) {
        message("rig monitor: %s", e.what());
        rc = 1;
    }

    if (view_ && view_drawn_) {
        draw(true);
        std::fputc('\n', view_);
    }
    if (csv_) std::fclose(csv_);
    const double duration = since_start();
    std::printf(
        "summary: lines_ok=%lu lines_bad=%lu lines_missing=%lu out_of_range=%lu polls=%lu duration_s=%.3f "
        "poll_hz=%.1f\n",
        ok_, bad_, missing_, out_of_range_, polls_, duration, duration > 0 ? polls_ / duration : 0.0);
    std::fflush(stdout);
    if (ok_ == 0) {
        std::fprintf(stderr, "rig monitor: no telemetry line was received from %s\n", opt_.port.c_str());
        return 1;
    }
    return rc;
}

}  // namespace

void add_monitor_command(CLI::App& app) {
    auto opt = std::make_shared<MonitorOptions>();
    auto* cmd = app.add_subcommand("monitor", "Poll the board with \"$\", show and log its telemetry lines");
    cmd->footer(
        "The port is opened raw at 115200 baud, 8N1, no flow control. The board answers each \"$\" with one "
        "line "
        "and has no receive buffer, so the next \"$\" goes out only after the previous line's CR (with "
        "--rate, "
        "also not before the next tick). A poll without an answer within --timeout is counted as lost and "
        "sent "
        "again. Ctrl-C ends the run with a summary; the exit code is non-zero when no line was received.\n");
    cmd->add_option("--port", opt->port,
                    "Serial device: /dev/ttyUSB0, /dev/ttyACM0, or the pty of `rig sim --pty`")
        ->required();
    cmd->add_option("--rate", opt->rate, "Polls per second, or 'max' to poll as fast as the line allows")
        ->default_str("max");
    cmd->add_option("--count", opt->count, "Stop after N good lines (default: run until Ctrl-C)")
        ->check(CLI::PositiveNumber);
    cmd->add_option("--csv", opt->csv,
                    "Write every line to FILE: host_time_s,pitch_deg,roll_deg,yaw_deg,ch1_ticks,ch2_ticks");
    cmd->add_option("--timeout", opt->timeout_s, "Seconds to wait for an answer to one \"$\"")
        ->default_str("1");
    cmd->callback([opt] {
        const int rc = Monitor(*opt).run();
        if (rc != 0) throw CLI::RuntimeError(rc);
    });
}
