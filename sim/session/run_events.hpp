#pragma once
// What a closed-loop run does with a scenario: plays its events in (ScenarioRunner), marks each on the
// next telemetry line, and takes the response figures of each stretch of the true roll between the
// event times as the samples come (response.hpp). The run calls the hooks below; the rest is here so
// that the loop itself stays about polling.
#include <optional>
#include <string>
#include <vector>

#include "sim/session/response.hpp"
#include "sim/session/scenario_runner.hpp"

namespace sim {

// The figures of one stretch of a run: from the release ("release") or from an event to the next.
struct WindowResponse {
    double at_s = 0;    // seconds after the release
    std::string label;  // "release", or the events' labels
    ResponseFigures figures;
};

// The run as a whole from its stretches (overall_response of their figures).
ResponseFigures overall_response(const std::vector<WindowResponse>& windows);

class RunEvents {
  public:
    static constexpr double kSampleEveryS = 1e-3;

    // `scenario` must outlive this; stop_deg is the rig's end stop. Call start() at the release.
    RunEvents(const Scenario& scenario, double stop_deg) : scenario_(scenario), stop_deg_(stop_deg) {}

    void start(double release_s, ScenarioRunner::Targets targets);
    // Board seconds of the next event; +infinity when none is left (or before start()).
    double next_event_s() const;
    // Applies the events due at t_s (the rig advanced to t_s first).
    void apply_due(double t_s);
    // Applies one event at t_s that no scenario planned (a live view's), marked and cut into the
    // windows as a planned one is. No-op before start().
    void apply_now(const ScenarioEvent& e, double t_s);
    // The events applied since the last call, for the next telemetry line's event column.
    std::string take_marks();
    // One sample of the true roll, every kSampleEveryS from the release on.
    void sample(float roll_deg) {
        if (response_) response_->add(roll_deg);
    }

    // The release's window, then one per event time.
    std::vector<WindowResponse> windows() const;
    // Board seconds and labels of the events applied, for the plot's markers.
    const std::vector<std::pair<double, std::string>>& applied() const { return applied_; }

  private:
    void record(const std::string& labels, double t_s);

    const Scenario& scenario_;
    double stop_deg_;
    std::optional<ScenarioRunner> runner_;
    double release_s_ = 0;
    std::string marks_;
    std::vector<std::pair<double, std::string>> applied_;
    std::optional<WindowedResponse> response_;  // from the release, cut at each event
};

}  // namespace sim
