#include "sim/session/response.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace sim {

namespace {

// A stop reached within this of its angle counts as hit (the integrator clamps to it exactly).
constexpr double kStopTolerance_deg = 1e-3;

// Amplitude and period of the limit cycle in samples [first, last), read through at(i); sample i at
// t0_s + i * dt_s.
template <class At>
void add_cycle(const At& at, std::size_t first, std::size_t last, double t0_s, double dt_s,
               ResponseFigures& f) {
    if (last <= first) return;
    float lo = at(first), hi = lo;
    for (std::size_t i = first + 1; i < last; ++i) {
        lo = std::min(lo, at(i));
        hi = std::max(hi, at(i));
    }
    f.cycle_amplitude_deg = (static_cast<double>(hi) - lo) / 2;
    if (!(f.cycle_amplitude_deg > 0)) return;
    const double mid = (static_cast<double>(hi) + lo) / 2, hysteresis = f.cycle_amplitude_deg / 4;
    bool below = at(first) < mid;
    std::optional<double> first_up;
    double last_up = 0;
    std::size_t ups = 0;
    for (std::size_t i = first + 1; i < last; ++i) {
        const float x = at(i);
        if (below && x >= mid) {
            // Interpolated crossing of the mid level.
            const double a = at(i - 1), b = x;
            const double t = t0_s + static_cast<double>(i - 1) * dt_s + dt_s * (mid - a) / (b - a);
            if (!first_up) first_up = t;
            last_up = t;
            ++ups;
            below = false;
        } else if (!below && x < mid - hysteresis) {
            below = true;
        }
    }
    if (ups >= 2) f.cycle_period_s = (last_up - *first_up) / static_cast<double>(ups - 1);
}

}  // namespace

WindowedResponse::WindowedResponse(double t0_s, double dt_s, double stop_deg, const ResponseOptions& o,
                                   std::size_t first_index)
    : t0_s_(t0_s),
      dt_s_(dt_s),
      stop_deg_(stop_deg),
      options_(o),
      keep_(std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(kCycleKeepS / dt_s)))),
      count_(first_index) {
    open_.first = first_index;
}

void WindowedResponse::cut_at(double t_s) {
    const double k = std::ceil((t_s - t0_s_) / dt_s_ - 1e-9);
    std::size_t index = k <= 0 ? 0 : k < 1e18 ? static_cast<std::size_t>(k) : SIZE_MAX;
    index = std::max(index, cuts_.empty() ? count_ : cuts_.back());
    cuts_.push_back(index);
    close_due();
}

void WindowedResponse::close_due() {
    while (!cuts_.empty() && cuts_.front() <= count_) {
        closed_.push_back(figures(open_, count_));
        open_.first = count_;
        open_.peak_deg = 0;
        open_.end_stop = false;
        open_.last_outside.reset();
        open_.kept.clear();
        cuts_.pop_front();
    }
}

void WindowedResponse::add(float roll_deg) {
    close_due();
    const double a = std::fabs(roll_deg);
    open_.peak_deg = std::max(open_.peak_deg, a);
    if (a >= stop_deg_ - kStopTolerance_deg) open_.end_stop = true;
    if (a > options_.band_deg) open_.last_outside = count_;
    open_.kept.push_back(roll_deg);
    if (open_.kept.size() > keep_) open_.kept.pop_front();
    ++count_;
}

std::vector<ResponseFigures> WindowedResponse::windows() const {
    std::vector<ResponseFigures> out = closed_;
    out.push_back(figures(open_, count_));
    out.resize(out.size() + cuts_.size());  // cuts never reached: empty windows
    return out;
}

ResponseFigures WindowedResponse::figures(const Window& w, std::size_t last) const {
    ResponseFigures f;
    if (w.first >= last) return f;
    f.peak_deg = w.peak_deg;
    f.end_stop = w.end_stop;
    const auto time_of = [&](std::size_t i) { return t0_s_ + static_cast<double>(i) * dt_s_; };
    const std::size_t settled_from = w.last_outside ? *w.last_outside + 1 : w.first;
    const double held_s = time_of(last - 1) - time_of(settled_from);
    const bool settled = settled_from < last && (settled_from == w.first || held_s >= options_.min_hold_s);
    if (settled) f.settle_s = time_of(settled_from) - time_of(w.first);
    // The kept samples end with the window's last one.
    const std::size_t kept_from = last - w.kept.size();
    const std::size_t steady_from =
        std::max(settled ? settled_from : w.first + (last - w.first) / 2, kept_from);
    add_cycle([&](std::size_t i) { return w.kept[i - kept_from]; }, steady_from, last, t0_s_, dt_s_, f);
    return f;
}

ResponseFigures response_figures(const RollSeries& s, std::size_t first, std::size_t last, double stop_deg,
                                 const ResponseOptions& o) {
    last = std::min(last, s.roll_deg.size());
    if (first >= last) return {};
    WindowedResponse w(s.t0_s, s.dt_s, stop_deg, o, first);
    for (std::size_t i = first; i < last; ++i) w.add(s.roll_deg[i]);
    return w.windows().front();
}

std::vector<ResponseFigures> response_windows(const RollSeries& s, std::span<const double> boundaries_s,
                                              double stop_deg, const ResponseOptions& o) {
    WindowedResponse w(s.t0_s, s.dt_s, stop_deg, o);
    for (const double b : boundaries_s) w.cut_at(b);
    for (const float x : s.roll_deg) w.add(x);
    return w.windows();
}

ResponseFigures overall_response(std::span<const ResponseFigures> windows) {
    ResponseFigures all;
    if (windows.empty()) return all;
    bool never = false;
    double longest = 0;
    for (const auto& w : windows) {
        all.peak_deg = std::max(all.peak_deg, w.peak_deg);
        all.end_stop = all.end_stop || w.end_stop;
        if (w.settle_s)
            longest = std::max(longest, *w.settle_s);
        else
            never = true;
    }
    if (!never) all.settle_s = longest;
    all.cycle_amplitude_deg = windows.back().cycle_amplitude_deg;
    all.cycle_period_s = windows.back().cycle_period_s;
    return all;
}

std::string figures_text(const ResponseFigures& f) {
    char settle[32] = "never", period[32] = "none", buf[200];
    if (f.settle_s) std::snprintf(settle, sizeof settle, "%.3f", *f.settle_s);
    if (f.cycle_period_s) std::snprintf(period, sizeof period, "%.3f", *f.cycle_period_s);
    std::snprintf(buf, sizeof buf,
                  "peak_deg=%.3f settle_s=%s cycle_amp_deg=%.3f cycle_period_s=%s end_stop=%d", f.peak_deg,
                  settle, f.cycle_amplitude_deg, period, f.end_stop ? 1 : 0);
    return buf;
}

}  // namespace sim
