#include "sim/session/run_events.hpp"

#include <cmath>
#include <utility>

namespace sim {

void RunEvents::start(double release_s, ScenarioRunner::Targets targets) {
    release_s_ = release_s;
    response_.emplace(release_s, kSampleEveryS, stop_deg_);
    runner_.emplace(scenario_, release_s, std::move(targets));
    apply_due(release_s);  // events at 0 s
}

double RunEvents::next_event_s() const {
    return runner_ ? runner_->next_event_s() : INFINITY;
}

void RunEvents::apply_due(double t_s) {
    if (!runner_) return;
    const std::string labels = runner_->apply_due(t_s);
    if (!labels.empty()) record(labels, t_s);
}

void RunEvents::apply_now(const ScenarioEvent& e, double t_s) {
    if (!runner_) return;
    runner_->apply(e);
    record(e.label(), t_s);
}

void RunEvents::record(const std::string& labels, double t_s) {
    marks_ += (marks_.empty() ? "" : "; ") + labels;
    // Events of one instant (planned and live at the same stop) start one window together.
    if (!applied_.empty() && applied_.back().first == t_s) {
        applied_.back().second += "; " + labels;
        return;
    }
    applied_.emplace_back(t_s, labels);
    response_->cut_at(t_s);
}

std::string RunEvents::take_marks() {
    return std::exchange(marks_, {});
}

ResponseFigures overall_response(const std::vector<WindowResponse>& windows) {
    std::vector<ResponseFigures> figures;
    for (const auto& w : windows) figures.push_back(w.figures);
    return overall_response(std::span<const ResponseFigures>(figures));
}

std::vector<WindowResponse> RunEvents::windows() const {
    // Before the release (a run stopped during the boot) there is one empty window.
    const auto figures = response_ ? response_->windows() : std::vector<ResponseFigures>(1);
    std::vector<WindowResponse> out;
    out.push_back({0.0, "release", figures[0]});
    for (std::size_t i = 0; i < applied_.size(); ++i)
        out.push_back({applied_[i].first - release_s_, applied_[i].second, figures[i + 1]});
    // Events at the release itself leave the release's window empty: it is their window.
    if (!applied_.empty() && applied_[0].first <= release_s_ + 1e-9) out.erase(out.begin());
    return out;
}

}  // namespace sim
