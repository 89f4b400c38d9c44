#include "host/web/sim_view.hpp"

#include <cstdio>

#include "common/telemetry/poller.hpp"

namespace rig::web {

namespace {

// A line older than this with polls going out: the board is not answering.
constexpr double kSilentAfterS = 0.5;
constexpr double kMaxImpulseNms = 2.0;

DashboardOptions dashboard_options(const WebAddress& address, double speed,
                                   const sim::ClosedLoopOptions& run) {
    DashboardOptions o;
    o.address = address;
    o.tool = "rig sim";
    char source[512];
    std::snprintf(source, sizeof source, "%s, from a %.1f° tilt, %s real time; times since the release",
                  run.image.c_str(), run.tilt_deg,
                  speed == 1.0 ? "at" : (std::to_string(speed) + "x").c_str());
    o.source = source;
    o.limits.simulation = true;
    o.limits.max_impulse_nms = kMaxImpulseNms;
    o.limits.max_tilt_deg = run.rig.stop_deg;
    return o;
}

}  // namespace

SimView::SimView(const WebAddress& address, double speed, const sim::ClosedLoopOptions& run)
    : dash_(dashboard_options(address, speed, run)), pacer_(speed) {
    if (run.poll_hz > 0) rate_hz_ = run.poll_hz;
    announce(dash_, address, "rig sim");
}

void SimView::attach(sim::ClosedLoopHooks& hooks) {
    // Each hook keeps what the tool had there and adds the view's part after it.
    auto chain = [](auto& slot, auto mine) {
        slot = [before = slot, mine](auto&&... args) {
            if (before) before(args...);
            mine(args...);
        };
    };
    chain(hooks.status, [this](const sim::ClosedLoopStatus& s) {
        if (!s.booting) return;
        run_s_ = s.time_s;  // the boot: board seconds, paced too
        dash_.publish(status(BoardState::Booting));
        pacer_.pace(s.time_s);
    });
    chain(hooks.released, [this](double release_s) {
        release_s_ = release_s;
        released_ = true;
    });
    chain(hooks.row, [this](const sim::TelemetryRow& r) { line(r); });
    pacer_.stop_when(hooks.stop);
    chain(hooks.step, [this](sim::Board&, sim::Rig&, double run_s) { step(run_s); });
    // The page's pokes, resets and what-ifs are the run's events: marked in the CSV and the plot, and
    // each starts a window of the response figures.
    hooks.events_now = [this, before = hooks.events_now] {
        std::vector<sim::ScenarioEvent> now = before ? before() : std::vector<sim::ScenarioEvent>{};
        now.insert(now.end(), events_asked_.begin(), events_asked_.end());
        events_asked_.clear();
        return now;
    };
    chain(hooks.poller, [this](rig::telemetry::Poller& p, double now_s) { poll(p, now_s); });
}

void SimView::line(const sim::TelemetryRow& r) {
    Sample s;
    s.t_s = r.time_s - release_s_;
    s.pitch_deg = r.pitch_deg;
    s.roll_deg = r.roll_deg;
    s.yaw_deg = r.yaw_deg;
    if (r.ch2_ticks >= 0) s.ch2_ticks = r.ch2_ticks;
    if (r.ch4_ticks >= 0) s.ch4_ticks = r.ch4_ticks;
    s.truth = Truth{r.true_roll_deg, r.true_rate_dps, r.thrust_ch2_n, r.thrust_ch4_n};
    s.event = r.event;
    last_line_s_ = s.t_s;
    dash_.publish(s);
}

void SimView::apply(const Control& c, double run_s) {
    char what[160];
    if (auto* r = std::get_if<SetRate>(&c)) {
        rate_asked_ = *r;  // the poller takes it right after this stop
        std::snprintf(what, sizeof what, "poll rate %s from %.3f s",
                      r->hz ? (std::to_string(*r->hz) + " Hz").c_str() : "max", run_s);
    } else if (auto* p = std::get_if<Poke>(&c)) {
        sim::ScenarioEvent e;
        e.kind = sim::ScenarioEvent::Kind::Impulse;
        e.value = p->torque_nms;
        events_asked_.push_back(e);
        std::snprintf(what, sizeof what, "poke %+.3g N·m·s at %.3f s", p->torque_nms, run_s);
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

void SimView::step(double run_s) {
    run_s_ = run_s;
    for (const Control& c : dash_.take_controls()) apply(c, run_s);
    pacer_.pace(release_s_ + run_s);
}

void SimView::poll(rig::telemetry::Poller& poller, double now_s) {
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
