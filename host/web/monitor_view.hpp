#pragma once
// `rig monitor --web`: a real rig (or the pty of `rig sim --pty`) served live. The monitor reports to
// this view as it goes; between reads of the port it takes the page's poll rates (and applies them as
// it applies its keys, then shows the rate in force here) and hands the page a status. Nothing here
// waits for a page.
#include <optional>
#include <string>
#include <vector>

#include "common/telemetry/line_decoder.hpp"
#include "common/telemetry/poller.hpp"
#include "host/web/dashboard.hpp"

namespace rig::web {

class MonitorView {
  public:
    // Starts serving and prints "web: URL" first. Throws WebError.
    MonitorView(const WebAddress& address, const std::string& port, std::optional<double> rate_hz);

    void line(const rig::telemetry::Line& l);
    void malformed(const std::string& what);
    void missing(const std::string& what);
    void bootloader();
    void booting(const std::string& what);
    void port_lost(const std::string& what);
    // Something that broke the run ("port lost", "port back", "board reset", as in the monitor's CSV):
    // it rides on the next line to the page, which marks it on its plots.
    void event(const std::string& label);
    // The page's sample of a line, with the events since the line before it.
    Sample take_sample(const rig::telemetry::Line& l);

    // The poll rates the page asked for since the last call, oldest first (nullopt: max).
    std::vector<std::optional<double>> take_rates();
    // The ESCs' states as the monitor infers them: the page shows them, marked as inferred.
    void show_escs(const std::array<EscView, 2>& escs) { escs_ = escs; }
    // The rate in force, whoever set it: the page shows it.
    void show_rate(std::optional<double> rate_hz) { rate_hz_ = rate_hz; }
    // Between reads of the port: the counts as the monitor reports them, and the rate of good lines.
    void publish(const rig::telemetry::PollCounts& counts, double poll_hz, double now_s);
    // The monitor stops: the page shows it.
    void finished(const rig::telemetry::PollCounts& counts, double poll_hz, double now_s);
    // The status publish() hands the page.
    Status status(const rig::telemetry::PollCounts& counts, double poll_hz, double now_s) const;

  private:
    Dashboard dash_;
    std::optional<double> rate_hz_;
    BoardState state_ = BoardState::Running;
    std::string detail_;
    std::string pending_event_;
    std::optional<std::array<EscView, 2>> escs_;
};

Sample sample_of(const rig::telemetry::Line& l);

}  // namespace rig::web
