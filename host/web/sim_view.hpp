#pragma once
// `rig sim --web`: the closed-loop run served live. The run is paced to the wall clock (times --speed),
// every line goes to the page with the rig's true state beside it, and the page's controls act on the
// run at the board's stops: the poll rate on the poller; a poke, a new tilt and a what-if as the run's
// events (marked in its CSV and plot, each the start of a window of its response figures). Times on the
// page count from the release of the beam, as in the run's other outputs.
#include <optional>
#include <string>
#include <vector>

#include "host/web/dashboard.hpp"
#include "host/web/pacer.hpp"
#include "sim/session/closed_loop.hpp"

namespace rig::web {

class SimView {
  public:
    // Starts serving and prints "web: URL" first (see announce). Throws WebError.
    SimView(const WebAddress& address, double speed, const sim::ClosedLoopOptions& run);

    // Adds the view to the run's hooks (what is there already still runs, first).
    void attach(sim::ClosedLoopHooks& hooks);

    // The run has ended: the page shows it stopped, or why it failed.
    void finished(const sim::ClosedLoopSummary& summary);

  private:
    void line(const sim::TelemetryRow& row);
    void step(double run_s);
    void poll(rig::telemetry::Poller& poller, double now_s);
    void apply(const Control& c, double run_s);
    Status status(BoardState state) const;

    Dashboard dash_;
    WallPacer pacer_;
    std::optional<double> rate_hz_;
    std::optional<SetRate> rate_asked_;             // from the page, for the poller at the next stop
    std::vector<sim::ScenarioEvent> events_asked_;  // from the page, for the run at this stop
    double release_s_ = 0, run_s_ = 0, last_line_s_ = -1;
    bool released_ = false;
    std::string detail_;
    std::uint64_t lines_ok_ = 0, lines_malformed_ = 0, lines_missing_ = 0;
    double poll_hz_ = 0;
};

}  // namespace rig::web
