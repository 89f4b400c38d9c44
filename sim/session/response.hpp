#pragma once
// Response figures of the beam over a stretch of its true roll, sampled at a fixed interval: how far it
// swung, when it came back within a band and stayed there, the limit cycle it settled into, and whether
// it hit an end stop.
//
// Settle time: from the window's start to the first sample after which every sample of the window lies
// within ±band_deg, provided the window goes on at least min_hold_s after it; otherwise "never" (a
// window that ends outside the band, or too soon after entering it to tell). A window that starts and
// stays inside has a settle time of 0.
//
// Limit cycle: over the steady part (from the settle time on, or the window's second half if it never
// settles), at most its last kCycleKeepS: amplitude = (max - min) / 2 and period = mean time between
// upward crossings of the mid level, with a hysteresis of a quarter of the amplitude so that small
// ripples do not count. No period when fewer than two upward crossings are seen.
//
// The figures are taken as the samples come (a run keeps no series of its own): the peak, the end stop
// and the last exit from the band are running values. The limit cycle is not: its mid level comes from
// the steady part's own extremes, and where that part begins is known only when the window ends, so its
// crossings cannot be counted on the way. The window's last kCycleKeepS of samples are kept for it
// (240 KB at 1 ms), which holds the whole steady part of any window up to that long.
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

inline constexpr double kCycleKeepS = 60.0;

struct RollSeries {
    double t0_s = 0;  // time of the first sample
    double dt_s = 1e-3;
    std::span<const float> roll_deg;
    double time_of(std::size_t i) const { return t0_s + static_cast<double>(i) * dt_s; }
};

struct ResponseOptions {
    double band_deg = 5.0;
    double min_hold_s = 1.0;
};

struct ResponseFigures {
    double peak_deg = 0;             // largest |roll| in the window
    std::optional<double> settle_s;  // after the window's start; empty: never
    double cycle_amplitude_deg = 0;  // half the peak-to-peak roll in the steady part
    std::optional<double> cycle_period_s;
    bool end_stop = false;  // |roll| reached the stop in the window
};

// Samples t0_s + i * dt_s (i = 0, 1, ...) fed one at a time, cut into consecutive windows at given
// times: the first from the first sample to the first cut, then from each cut to the next one, the last
// to the latest sample.
class WindowedResponse {
  public:
    // first_index: the index of the first sample to come (the samples before it belong to no window).
    WindowedResponse(double t0_s, double dt_s, double stop_deg, const ResponseOptions& o = {},
                     std::size_t first_index = 0);

    // A cut at t_s (on the samples' clock): the sample at or after it starts the next window. Cuts come
    // in time order; one at a time already sampled cuts before the next sample.
    void cut_at(double t_s);
    void add(float roll_deg);
    // One figure set per window, cuts not yet reached giving empty windows.
    std::vector<ResponseFigures> windows() const;

  private:
    struct Window {
        std::size_t first = 0;  // index of its first sample
        double peak_deg = 0;
        bool end_stop = false;
        std::optional<std::size_t> last_outside;  // last sample outside the band
        std::deque<float> kept;                   // its latest samples, for the limit cycle
    };
    void close_due();
    ResponseFigures figures(const Window& w, std::size_t last) const;

    double t0_s_, dt_s_, stop_deg_;
    ResponseOptions options_;
    std::size_t keep_;  // samples kept per window
    std::size_t count_ = 0;
    std::deque<std::size_t> cuts_;  // indices of the cuts not yet reached
    std::vector<ResponseFigures> closed_;
    Window open_;
};

// The figures of samples [first, last) of the series (clamped to its size).
ResponseFigures response_figures(const RollSeries& s, std::size_t first, std::size_t last, double stop_deg,
                                 const ResponseOptions& o = {});

// The figures of consecutive windows: the first from the series' start to the first boundary, then from
// each boundary (a time on the series' clock) to the next one, the last to the series' end.
std::vector<ResponseFigures> response_windows(const RollSeries& s, std::span<const double> boundaries_s,
                                              double stop_deg, const ResponseOptions& o = {});

// The run as a whole from its windows: the largest peak, the longest settle time (never if any window
// never settled), the last window's limit cycle, any end stop.
ResponseFigures overall_response(std::span<const ResponseFigures> windows);

// "peak_deg=F settle_s=F|never cycle_amp_deg=F cycle_period_s=F|none end_stop=0|1"
std::string figures_text(const ResponseFigures& f);

}  // namespace sim
