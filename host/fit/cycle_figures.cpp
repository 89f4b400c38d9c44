/*
 * Reduces a stretch of roll samples to a few robust figures. It first finds the upward crossings
 * of the median roll, then uses them as cut points: neighbouring crossings bound one cycle for the
 * period and amplitude, and the outermost two bound the span for the pulse means. With fewer than
 * two crossings it falls back to the whole stretch and reports no period.
 */
#include "host/fit/cycle_figures.hpp"

#include <algorithm>
#include <vector>

namespace rig::fit {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

namespace {
double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}
}  // namespace

CycleFigures cycle_figures(std::span<const CycleSample> s) {
    CycleFigures f;
    if (s.empty()) return f;
    std::vector<double> roll;
    for (const auto& x : s) roll.push_back(x.roll_deg);
    // The pulses swing with the cycle by hundreds of ticks: a stretch that ends part way through one
    // would move their means by its phase there, so they are taken over whole cycles where there are some.
    auto mean_pulses = [&](std::size_t from, std::size_t to) {
        double ch2 = 0, ch4 = 0;
        std::size_t n2 = 0, n4 = 0;
        for (std::size_t i = from; i < to; ++i) {
            // A negative width counts as no reading, so each channel is averaged over its own
            // count.
            if (s[i].ch2_ticks >= 0) ch2 += s[i].ch2_ticks, ++n2;
            if (s[i].ch4_ticks >= 0) ch4 += s[i].ch4_ticks, ++n4;
        }
        f.ch2_mean_ticks = n2 ? ch2 / static_cast<double>(n2) : 0;
        f.ch4_mean_ticks = n4 ? ch4 / static_cast<double>(n4) : 0;
    };
    const double mid = median(roll);
    const double half_range = (percentile(roll, 0.95) - percentile(roll, 0.05)) / 2;
    // With a half-range of 8 degrees this is 2, so roll must fall below mid - 2 and then pass mid
    // + 2 to count.
    const double hyst = half_range / 4;
    std::vector<std::size_t> ups;
    // Starts false so that a stretch beginning above the median does not open with a false
    // crossing.
    bool below = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i].roll_deg < mid - hyst) below = true;
        if (below && s[i].roll_deg > mid + hyst) {
            ups.push_back(i);
            below = false;
        }
    }
    if (ups.size() < 2) {
        mean_pulses(0, s.size());
        const auto [lo, hi] = std::minmax_element(roll.begin(), roll.end());
        f.amplitude_deg = (*hi - *lo) / 2;
        return f;
    }
    mean_pulses(ups.front(), ups.back());
    std::vector<double> periods, amps;
    for (std::size_t c = 0; c + 1 < ups.size(); ++c) {
        periods.push_back(s[ups[c + 1]].t_s - s[ups[c]].t_s);
        // The range stops before the next crossing, so no sample belongs to two cycles.
        const auto [lo, hi] = std::minmax_element(roll.begin() + static_cast<std::ptrdiff_t>(ups[c]),
                                                  roll.begin() + static_cast<std::ptrdiff_t>(ups[c + 1]));
        amps.push_back((*hi - *lo) / 2);
    }
    f.period_s = median(periods);
    f.amplitude_deg = median(amps);
    f.cycles = periods.size();
    return f;
}

}  // namespace rig::fit
