#include "host/web/monitor_view.hpp"

#include <utility>

namespace rig::web {

namespace {

DashboardOptions dashboard_options(const WebAddress& address, const std::string& port) {
    DashboardOptions o;
    o.address = address;
    o.tool = "rig monitor";
    o.source = port;
    o.limits.simulation = false;
    return o;
}

}  // namespace

Sample sample_of(const rig::telemetry::Line& l) {
    Sample s;
    s.t_s = l.time_s;
    s.pitch_deg = l.pitch.deg;
    s.roll_deg = l.roll.deg;
    s.yaw_deg = l.yaw.deg;
    s.ch2_ticks = l.ch2_ticks;
    s.ch4_ticks = l.ch4_ticks;
    return s;
}

MonitorView::MonitorView(const WebAddress& address, const std::string& port, std::optional<double> rate_hz)
    : dash_(dashboard_options(address, port)), rate_hz_(rate_hz) {
    announce(dash_, address, "rig monitor");
}

void MonitorView::line(const rig::telemetry::Line& l) {
    if (state_ != BoardState::Running) detail_.clear();
    state_ = BoardState::Running;
    dash_.publish(take_sample(l));
}

void MonitorView::event(const std::string& label) {
    pending_event_ += (pending_event_.empty() ? "" : "; ") + label;
}

Sample MonitorView::take_sample(const rig::telemetry::Line& l) {
    Sample s = sample_of(l);
    s.event = std::exchange(pending_event_, {});
    return s;
}

void MonitorView::malformed(const std::string& what) {
    detail_ = "bad line: " + what;
}

void MonitorView::missing(const std::string& what) {
    if (state_ != BoardState::Bootloader) state_ = BoardState::NoAnswer;
    detail_ = what;
}

void MonitorView::bootloader() {
    state_ = BoardState::Bootloader;
    detail_ = "the board said \"Running bootloader...\": it answers no \"$\" until it is reset or flashed";
}

void MonitorView::booting(const std::string& what) {
    state_ = BoardState::Booting;
    detail_ = what;
}

void MonitorView::port_lost(const std::string& what) {
    state_ = BoardState::PortLost;
    detail_ = what;
}

Status MonitorView::status(const rig::telemetry::PollCounts& n, double poll_hz, double now_s) const {
    Status st;
    st.state = state_;
    st.t_s = now_s;
    st.lines_ok = n.lines_ok;
    st.lines_malformed = n.lines_malformed;
    st.lines_missing = n.lines_missing;
    st.poll_hz = poll_hz;
    st.rate_hz = rate_hz_;
    st.detail = detail_;
    st.esc = escs_;
    st.esc_inferred = true;
    return st;
}

std::vector<std::optional<double>> MonitorView::take_rates() {
    std::vector<std::optional<double>> rates;
    // Only the poll rate reaches a monitor: the dashboard refuses a poke or reset with 404.
    for (const Control& c : dash_.take_controls())
        if (auto* r = std::get_if<SetRate>(&c)) rates.push_back(r->hz);
    return rates;
}

void MonitorView::publish(const rig::telemetry::PollCounts& n, double poll_hz, double now_s) {
    dash_.publish(status(n, poll_hz, now_s));
}

void MonitorView::finished(const rig::telemetry::PollCounts& n, double poll_hz, double now_s) {
    Status st = status(n, poll_hz, now_s);
    st.state = BoardState::Stopped;
    st.detail = "rig monitor has stopped";
    dash_.publish(st);
}

}  // namespace rig::web
