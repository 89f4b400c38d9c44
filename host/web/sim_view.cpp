#include "host/web/sim_view.hpp"

#include <cstdio>
#include <string>

#include "common/fields/fields.hpp"
#include "common/telemetry/poller.hpp"
#include "host/web/shown_path.hpp"

namespace rig::web {

namespace {

// A line older than this with polls going out: the board is not answering.
constexpr double kSilentAfterS = 0.5;

DashboardOptions dashboard_options(const WebAddress& address, double speed,
                                   const sim::ClosedLoopOptions& run) {
    DashboardOptions o;
    o.address = address;
    o.tool = "rig sim";
    char source[512], times[32];
    std::snprintf(times, sizeof times, "%gx", speed);
    std::snprintf(source, sizeof source, "%s, from a %.1f° tilt, %s real time; times since the release",
                  shown_path(run.image).c_str(), run.tilt_deg, speed == 1.0 ? "at" : times);
    o.source = source;
    o.limits.simulation = true;
    o.limits.max_impulse_nms = rig::fields::kImpulse.hi;
    o.limits.max_tilt_deg = run.rig.stop_deg;
    return o;
}

DashboardOptions with_gains_panel(DashboardOptions o, GainsPanel& panel) {
    o.more_control_names = {"try", "keep"};
    o.more_controls = [&panel](std::string_view name, std::string_view body) -> std::optional<ApiAnswer> {
        if (name == "try") return panel.try_gains(body);
        if (name == "keep") return panel.keep();
        return std::nullopt;
    };
    o.more_info = {{"gains", GainsPanel::fields_json()}};
    return o;
}

}  // namespace

SimView::SimView(const WebAddress& address, double speed, const sim::ClosedLoopOptions& run, GainsSetup gains)
    : panel_(std::move(gains), [this](const std::string& state) { dash_.publish_named("gains", state); }),
      dash_(with_gains_panel(dashboard_options(address, speed, run), panel_)),
      pacer_(speed) {
    if (run.poll_hz > 0) rate_hz_ = run.poll_hz;
    dash_.publish_named("gains", panel_.state_json());
    announce(dash_, address, "rig sim");
}

SimView::~SimView() {
    panel_.stop();  // its build thread tells the dashboard, which goes first
}

bool SimView::stop() {
    if (!next_) next_ = panel_.take_built();
    return next_.has_value();
}

std::optional<BuiltImage> SimView::next_run() {
    auto b = std::move(next_);
    next_.reset();
    return b;
}

void SimView::begin_run(const BuiltImage& b, const std::string& previous_label) {
    panel_.running(b);
    const auto changed = gain_make_options(b.gains);
    std::string label = "try " + std::to_string(b.try_number) + ":";
    for (const auto& o : changed) label += " " + o;
    if (changed.empty()) label += " the firmware's gains";
    dash_.new_run(label, previous_label);
    new_run_label_ = label;
    released_ = false;
    release_s_ = run_s_ = 0;
    last_line_s_ = -1;
    lines_ok_ = lines_malformed_ = lines_missing_ = 0;
    poll_hz_ = 0;
    detail_ = label + ", on a new image from the same tilt";
    pacer_.restart();
}

void SimView::status(const sim::ClosedLoopStatus& s) {
    esc_ = s.esc;
    if (!s.booting) return;
    run_s_ = s.time_s;  // the boot: board seconds, paced too
    dash_.publish(status(BoardState::Booting));
    pacer_.pace(s.time_s);
}

void SimView::released(double release_s) {
    release_s_ = release_s;
    released_ = true;
}

void SimView::events_now(std::vector<sim::ScenarioEvent>& out) {
    out.insert(out.end(), events_asked_.begin(), events_asked_.end());
    events_asked_.clear();
}

void SimView::row(const sim::TelemetryRow& r) {
    Sample s;
    s.t_s = r.time_s - release_s_;
    s.pitch_deg = r.pitch_deg;
    s.roll_deg = r.roll_deg;
    s.yaw_deg = r.yaw_deg;
    if (r.ch2_ticks >= 0) s.ch2_ticks = r.ch2_ticks;
    if (r.ch4_ticks >= 0) s.ch4_ticks = r.ch4_ticks;
    s.truth = Truth{r.true_roll_deg, r.true_rate_dps, r.thrust_ch2_n, r.thrust_ch4_n};
    s.event = r.event;
    if (!new_run_label_.empty()) {  // the first line of a try: a mark on the plots and in /session.csv
        s.event = new_run_label_ + (s.event.empty() ? "" : "; " + s.event);
        new_run_label_.clear();
    }
    last_line_s_ = s.t_s;
    dash_.publish(s);
}

void SimView::apply(const Control& c, double run_s) {
    char what[160];
    if (auto* r = std::get_if<SetRate>(&c)) {
        rate_asked_ = *r;  // the poller takes it right after this stop
        char hz[32];
        std::snprintf(hz, sizeof hz, "%g Hz", r->hz.value_or(0));
        std::snprintf(what, sizeof what, "poll rate %s from %.3f s", r->hz ? hz : "max", run_s);
    } else if (auto* p = std::get_if<Poke>(&c)) {
        sim::ScenarioEvent e;
        e.kind = sim::ScenarioEvent::Kind::Impulse;
        e.value = p->impulse_nms;
        events_asked_.push_back(e);
        std::snprintf(what, sizeof what, "poke %+.3g N·m·s at %.3f s", p->impulse_nms, run_s);
    } else if (auto* z = std::get_if<ResetTilt>(&c)) {
        sim::ScenarioEvent e;
        e.kind = sim::ScenarioEvent::Kind::SetTilt;
        e.value = z->tilt_deg;
        events_asked_.push_back(e);
        std::snprintf(what, sizeof what, "beam set to %.3g° at rest at %.3f s", z->tilt_deg, run_s);
    } else if (auto* w = std::get_if<WhatIf>(&c)) {
        events_asked_.push_back(w->event);
        std::snprintf(what, sizeof what, "%s at %.3f s", w->event.label().c_str(), run_s);
    }
    detail_ = what;
}

void SimView::step(sim::Board&, sim::Rig&, double run_s) {
    run_s_ = run_s;
    for (const Control& c : dash_.take_controls()) apply(c, run_s);
    pacer_.pace(release_s_ + run_s);
}

void SimView::poller(rig::telemetry::Poller& poller, double now_s) {
    if (rate_asked_) {
        poller.set_rate(rate_asked_->hz, now_s);
        rate_hz_ = rate_asked_->hz;
        rate_asked_.reset();
    }
    const auto& n = poller.counts();
    lines_ok_ = n.lines_ok;
    lines_malformed_ = n.lines_malformed;
    lines_missing_ = n.lines_missing;
    poll_hz_ = poller.lines_per_second(now_s);
    const bool answering = last_line_s_ >= 0 && run_s_ - last_line_s_ < kSilentAfterS;
    dash_.publish(status(answering || run_s_ < kSilentAfterS ? BoardState::Running : BoardState::NoAnswer));
}

Status SimView::status(BoardState state) const {
    Status st;
    st.state = state;
    st.t_s = released_ ? run_s_ : 0.0;
    st.lines_ok = lines_ok_;
    st.lines_malformed = lines_malformed_;
    st.lines_missing = lines_missing_;
    st.poll_hz = poll_hz_;
    st.rate_hz = rate_hz_;
    st.detail = detail_;
    std::array<EscView, 2> esc;
    for (int i = 0; i < 2; ++i) esc[i] = {sim::esc_state_name(esc_[i].state), esc_[i].arming_left_s};
    st.esc = esc;
    return st;
}

void SimView::finished(const sim::ClosedLoopSummary& sum) {
    lines_ok_ = sum.lines_ok;
    lines_malformed_ = sum.lines_malformed;
    lines_missing_ = sum.lines_missing;
    poll_hz_ = sum.poll_hz;
    Status st = status(BoardState::Stopped);
    if (!sum.failure.empty()) {
        const bool rom = sum.failure.find("bootloader") != std::string::npos;
        const bool fault = sum.failure.find("fault") != std::string::npos;
        st.state = rom ? BoardState::Bootloader : fault ? BoardState::LockedUp : BoardState::NoAnswer;
        st.detail = sum.failure;
    } else {
        st.detail =
            sum.interrupted ? "the run was interrupted; the tool wrote what ran" : "the run has ended";
    }
    dash_.publish(st);
}

}  // namespace rig::web
