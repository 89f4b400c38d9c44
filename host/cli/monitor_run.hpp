#pragma once
// The state of one monitor run, shared by its two sources: monitor.cpp (options, port, polling, the wait
// for a port that went away, keys, summary) and monitor_answers.cpp (what the board's lines, bad lines
// and silences mean, and how they are shown).
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "common/telemetry/poller.hpp"
#include "host/cli/board_watch.hpp"
#include "host/cli/esc_inference.hpp"
#include "host/cli/monitor.hpp"
#include "host/cli/text_format.hpp"
#include "host/serial/serial_port.hpp"
#include "host/terminal/keyboard.hpp"
#include "host/terminal/status_line.hpp"
#include "host/web/monitor_view.hpp"

namespace rig::cli {

using ull = unsigned long long;

inline std::string polls_text(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " poll" : " polls");
}

class Monitor {
  public:
    explicit Monitor(const MonitorOptions& o) : opt_(o), watch_(o.boot_wait_s) {}
    ~Monitor() {
        if (csv_) std::fclose(csv_);
    }
    int run();

  private:
    bool check_options();
    bool open_port();
    bool open_csv();
    rig::telemetry::PollCounts counts() const;
    void choose_outputs();
    void handle_keys();
    void set_rate(std::optional<double> hz);
    void service_web();
    int poll_until_done();
    void poll_connected();
    void port_lost(const rig::serial::SerialError& e);
    bool wait_for_port();
    int finish(int rc);

    rig::telemetry::PollerHandlers handlers();
    void on_answer();
    void on_line(const rig::telemetry::Line& l);
    void on_missing(std::uint64_t poll);
    bool found_rom(rig::monitor::BoardWatch::Miss miss);
    void say_no_answer(std::uint64_t poll);
    void csv_event(const char* what);
    void say(const std::string& text);
    void draw(bool force);
    std::string escs_text();
    void note_escs();
    bool done() const { return opt_.count != 0 && poller_->counts().lines_ok >= opt_.count; }
    double since_start() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    }

    MonitorOptions opt_;
    std::optional<double> rate_;
    bool paused_ = false;  // the live line stands still; polling, counting and the CSV go on
    std::optional<rig::serial::SerialPort> port_;
    std::unique_ptr<rig::telemetry::Poller> poller_;
    rig::monitor::BoardWatch watch_;
    rig::monitor::EscInference escs_;  // from the boots and the compare values seen
    // The states last marked in the CSV, per channel: a change is a row "esc ch2 armed (inferred)".
    std::array<rig::monitor::EscInference::State, 2> escs_marked_{rig::monitor::EscInference::State::Unknown,
                                                                  rig::monitor::EscInference::State::Unknown};
    std::chrono::steady_clock::time_point t0_;
    std::FILE* csv_ = nullptr;
    std::optional<rig::terminal::StatusLine> view_;  // live one-line view, only on a terminal
    bool plain_lines_ = false;  // one key=value line per telemetry line on stdout, when it is not a terminal
    std::optional<rig::terminal::KeyboardInput> keys_;
    std::chrono::steady_clock::time_point last_draw_{};
    std::optional<rig::telemetry::Line> last_;
    std::optional<rig::web::WebAddress> web_address_;
    std::unique_ptr<rig::web::MonitorView> web_;
    bool in_rom_ = false;
    bool port_gone_ = false;
    // The port was the pty of a running `rig sim --pty`: after a loss, only such a pty is reopened.
    bool sim_pty_ = false;
    std::uint64_t reconnects_ = 0;
};

}  // namespace rig::cli
