#include "common/telemetry/poller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <variant>

namespace rig::telemetry {

namespace {

bool reached(double now_s, double at_s) {
    return now_s >= at_s - Poller::kSameInstantS;
}

void check_rate(const std::optional<double>& rate_hz) {
    if (rate_hz && !(*rate_hz > 0 && std::isfinite(*rate_hz)))
        throw std::invalid_argument("poll rate must be a number of polls per second above 0");
}

}  // namespace

Poller::Poller(PollerOptions options, Send send, PollerHandlers handlers)
    : options_(options), send_(std::move(send)), on_(std::move(handlers)) {
    check_rate(options_.rate_hz);
    if (!(options_.timeout_s > 0 && std::isfinite(options_.timeout_s)))
        throw std::invalid_argument("line timeout must be a number of seconds above 0");
}

void Poller::set_rate(std::optional<double> rate_hz, double now_s) {
    check_rate(rate_hz);
    options_.rate_hz = rate_hz;
    next_poll_s_ = now_s;
    poll_if_due(now_s);
}

void Poller::start(double now_s) {
    started_ = true;
    start_s_ = now_s;
    next_poll_s_ = now_s;
    poll_if_due(now_s);
}

void Poller::feed(std::span<const std::uint8_t> bytes, double now_s) {
    handle(decoder_.feed(bytes, now_s), now_s, false);
}

void Poller::tick(double now_s) {
    if (awaiting_ && reached(now_s, poll_sent_s_ + options_.timeout_s)) expire(now_s);
    poll_if_due(now_s);
}

void Poller::finish(double now_s) {
    if (awaiting_) expire(now_s);
    stopped_ = true;
}

void Poller::resume(double now_s) {
    stopped_ = false;
    next_poll_s_ = now_s;
    poll_if_due(now_s);
}

double Poller::next_deadline_s() const {
    if (awaiting_) return poll_sent_s_ + options_.timeout_s;
    if (started_ && !stopped_ && options_.rate_hz) return next_poll_s_;
    return std::numeric_limits<double>::infinity();
}

double Poller::lines_per_second(double now_s) {
    while (!recent_.empty() && recent_.front() < now_s - 1.0) recent_.pop_front();
    const double window = std::min(1.0, now_s - start_s_);
    return window > 0 ? static_cast<double>(recent_.size()) / window : 0.0;
}

void Poller::handle(const std::vector<Event>& events, double now_s, bool flushed) {
    for (const Event& ev : events) {
        const bool answer = awaiting_;
        if (const auto* line = std::get_if<Line>(&ev)) {
            awaiting_ = false;
            ++(answer ? counts_.lines_ok : counts_.unsolicited);
            if (answer && line->out_of_range()) ++counts_.out_of_range;
            recent_.push_back(line->time_s);
            if (on_.line) on_.line(*line);
        } else if (const auto* err = std::get_if<DecodeError>(&ev)) {
            awaiting_ = false;
            ++(answer ? counts_.lines_malformed : counts_.unsolicited);
            if (on_.malformed) on_.malformed(*err, flushed);
        } else if (const auto* banner = std::get_if<BootloaderBanner>(&ev)) {
            if (on_.banner) on_.banner(*banner);
        }
        // The poll ended here: the next "$" goes out now if it is due (after a timeout tick() sends it).
        if (!flushed) poll_if_due(now_s);
    }
}

void Poller::expire(double now_s) {
    handle(decoder_.flush(now_s), now_s, true);  // a partial answer ends the poll as a malformed line
    if (awaiting_) {
        awaiting_ = false;
        ++counts_.lines_missing;
        if (on_.missing) on_.missing(counts_.polls);
    }
}

void Poller::poll_if_due(double now_s) {
    if (!started_ || stopped_ || awaiting_) return;
    if (options_.rate_hz) {
        if (!reached(now_s, next_poll_s_)) return;
        next_poll_s_ = std::max(next_poll_s_ + 1.0 / *options_.rate_hz, now_s);
    }
    send_('$');  // first: a port that throws leaves no poll counted that never went out
    awaiting_ = true;
    poll_sent_s_ = now_s;
    ++counts_.polls;
}

}  // namespace rig::telemetry
