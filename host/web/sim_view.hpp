#pragma once
// `rig sim --web`: the closed-loop run served live. The run is paced to the wall clock (times --speed),
// every line goes to the page with the rig's true state beside it, and the page's controls act on the
// run at the board's stops: the poll rate on the poller; a poke, a new tilt and a what-if as the run's
// events (marked in its CSV and plot, each the start of a window of its response figures). Times on the
// page count from the release of the beam, as in the run's other outputs.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/web/dashboard.hpp"
#include "host/web/pacer.hpp"
#include "sim/session/closed_loop.hpp"

namespace rig::web {

// One of the run's observers: give it to ClosedLoopRun::run beside the tool's own.
class SimView : public sim::ClosedLoopObserver {
  public:
    // Starts serving and prints "web: URL" first (see announce). Throws WebError. `gains` sets up the
    // gains panel (gains_panel.hpp).
    SimView(const WebAddress& address, double speed, const sim::ClosedLoopOptions& run, GainsSetup gains);
    ~SimView();

    // A try of the gains panel has built its image: the run stops (stop() is true) and the caller
    // starts the next one on next_run()'s image, from the same tilt, after begin_run(). `previous_label`
    // names the run that ended, for the grey overlay ("the first run", "try 1").
    bool stop() override;
    std::optional<BuiltImage> next_run();
    void begin_run(const BuiltImage& b, const std::string& previous_label);
    // The poll rate as the page last set it (empty: as fast as the line allows), for the next run.
    std::optional<double> poll_rate() const { return rate_hz_; }

    // The run has ended: the page shows it stopped, or why it failed.
    void finished(const sim::ClosedLoopSummary& summary);
    // What stops the run also ends the pacer's sleeps at once.
    void stop_when(std::function<bool()> stop) { pacer_.stop_when(std::move(stop)); }

    // The boot, paced to the wall clock too.
    void status(const sim::ClosedLoopStatus& s) override;
    void released(double release_s) override;
    // Every line to the page.
    void row(const sim::TelemetryRow& row) override;
    // The page's controls, taken at each stop; the run paced to the wall clock.
    void step(sim::Board&, sim::Rig&, double run_s) override;
    // The page's pokes, resets and what-ifs are the run's events: marked in the CSV and the plot, and
    // each starts a window of the response figures.
    void events_now(std::vector<sim::ScenarioEvent>& out) override;
    // A new poll rate from the page, and the line counts for it.
    void poller(rig::telemetry::Poller& poller, double now_s) override;

  private:
    void apply(const Control& c, double run_s);
    Status status(BoardState state) const;

    GainsPanel panel_;  // before the dashboard, whose server calls it
    Dashboard dash_;
    WallPacer pacer_;
    std::optional<BuiltImage> next_;
    std::string new_run_label_;  // for the first line of a try
    std::optional<double> rate_hz_;
    std::optional<SetRate> rate_asked_;             // from the page, for the poller at the next stop
    std::vector<sim::ScenarioEvent> events_asked_;  // from the page, for the run at this stop
    double release_s_ = 0, run_s_ = 0, last_line_s_ = -1;
    bool released_ = false;
    std::string detail_;
    std::uint64_t lines_ok_ = 0, lines_malformed_ = 0, lines_missing_ = 0;
    std::array<sim::EscShown, 2> esc_{};  // as of the run's last status
    double poll_hz_ = 0;
};

}  // namespace rig::web
