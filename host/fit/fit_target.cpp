/*
 * Prepares a recording once for fitting, then scores simulations against it. make_target derives
 * the poll times, the end of the line-by-line stretch, the recording's cycle figures and the
 * scales that make degrees and ticks comparable; compare adds up squared, scaled differences into
 * one cost. compare only reads the Target, so parallel replays can share one.
 */
#include "host/fit/fit_target.hpp"

#include <algorithm>
#include <cmath>

namespace rig::fit {

namespace {
constexpr double kCycleTolerance = 0.1;  // a log ratio this size costs kCycleWeight
constexpr double kCycleWeight = 0.25;
// As much as a period about 22 % too long: a log ratio of 0.2 costs 0.25 * (0.2 / 0.1)^2 = 1.
constexpr double kNoPeriodCost = 1.0;  // one side cycles, the other does not
// The pulses' mean widths over many cycles: what shows an uneven pair (the controller's integral
// settles on unequal widths). Averaged over seconds they scatter by a few tens of ticks.
constexpr double kMeanPulseScaleTicks = 25;

// Takes lines from `from` up to but not including `to`; a start past the end gives an empty list.
std::vector<CycleSample> samples(const std::vector<RecordedLine>& l, std::size_t from, std::size_t to) {
    std::vector<CycleSample> s;
    for (std::size_t i = from; i < to && i < l.size(); ++i)
        s.push_back({l[i].t_s, l[i].roll_deg, l[i].ch2_ticks, l[i].ch4_ticks});
    return s;
}
}  // namespace

Target make_target(Recording rec, const std::string& image) {
    Target t;
    const auto& l = rec.lines;
    t.plan.image = image;
    // The replay's clock starts at the first poll: host times 12.0 and 12.1 become 0 and 0.1.
    for (const auto& x : l) t.plan.line_s.push_back(x.t_s - l.front().t_s);
    t.plan.release_after_first_line_s = rec.held_tilt_deg ? rec.release_s - l.front().t_s : 0;
    t.series_end = rec.release;
    while (t.series_end < l.size() && l[t.series_end].t_s - rec.release_s < kSeriesS) ++t.series_end;
    t.fit_lines = t.series_end;
    while (t.fit_lines < l.size() && l[t.fit_lines].t_s - rec.release_s < kFitHorizonS) ++t.fit_lines;
    t.rest = cycle_figures(samples(l, t.series_end, l.size()));
    double r2 = 0, p2 = 0, pm2 = 0, pm4 = 0;
    std::size_t n = 0, np = 0;
    // Roll is measured about zero, the pulses below about their own means, since they ride on a
    // large constant width.
    for (std::size_t i = rec.release; i < t.series_end; ++i, ++n) r2 += l[i].roll_deg * l[i].roll_deg;
    for (std::size_t i = rec.release; i < t.series_end; ++i)
        if (l[i].ch2_ticks >= 0 && l[i].ch4_ticks >= 0) pm2 += l[i].ch2_ticks, pm4 += l[i].ch4_ticks, ++np;
    if (np) {
        pm2 /= static_cast<double>(np);
        pm4 /= static_cast<double>(np);
        for (std::size_t i = rec.release; i < t.series_end; ++i)
            if (l[i].ch2_ticks >= 0 && l[i].ch4_ticks >= 0)
                p2 += (l[i].ch2_ticks - pm2) * (l[i].ch2_ticks - pm2) +
                      (l[i].ch4_ticks - pm4) * (l[i].ch4_ticks - pm4);
        // Two channels per line: deviations of 200 and 100 ticks throughout give (40000 + 10000) /
        // 2 = 25000, a scale of about 158.
        p2 /= 2.0 * static_cast<double>(np);
    }
    // The floors of 1 deg here and 100 ticks below keep a nearly still recording from blowing up
    // small differences.
    t.roll_scale_deg = std::max(1.0, n ? std::sqrt(r2 / static_cast<double>(n)) : 1.0);
    t.pulse_scale_ticks = std::max(100.0, std::sqrt(p2));
    // Has to come last: l refers to rec.lines.
    t.rec = std::move(rec);
    return t;
}

Match compare(const Target& t, const std::vector<ReplayLine>& sim) {
    Match m;
    const auto& l = t.rec.lines;
    double r2 = 0, p2 = 0;
    std::size_t nr = 0, np = 0;
    for (std::size_t i = t.rec.release; i < t.series_end && i < sim.size(); ++i) {
        if (!sim[i].answered) {
            // Twice the roll scale, so a series lost entirely costs 4.
            r2 += t.roll_scale_deg * t.roll_scale_deg * 4;  // a lost line counts as far off
            ++nr;
            continue;
        }
        r2 += (sim[i].roll_deg - l[i].roll_deg) * (sim[i].roll_deg - l[i].roll_deg);
        ++nr;
        // A negative width marks a missing pulse; each channel counts by itself here.
        for (const auto& [s, r] :
             {std::pair{sim[i].ch2_ticks, l[i].ch2_ticks}, std::pair{sim[i].ch4_ticks, l[i].ch4_ticks}})
            if (s >= 0 && r >= 0) p2 += double(s - r) * double(s - r), ++np;
    }
    m.roll_rms_deg = nr ? std::sqrt(r2 / static_cast<double>(nr)) : 0;
    m.pulse_rms_ticks = np ? std::sqrt(p2 / static_cast<double>(np)) : 0;
    const double er = m.roll_rms_deg / t.roll_scale_deg, ep = m.pulse_rms_ticks / t.pulse_scale_ticks;
    m.cost = er * er + ep * ep;

    std::vector<CycleSample> s;
    for (std::size_t i = t.series_end; i < sim.size(); ++i)
        if (sim[i].answered) s.push_back({sim[i].t_s, sim[i].roll_deg, sim[i].ch2_ticks, sim[i].ch4_ticks});
    if (s.empty()) return m;
    m.cycle = cycle_figures(s);
    // The floor keeps the logarithm finite for a beam at rest, and two amplitudes below 0.05 deg
    // count as equal.
    const double amp_r = std::max(t.rest.amplitude_deg, 0.05), amp_s = std::max(m.cycle.amplitude_deg, 0.05);
    // The logarithm treats twice and half the amplitude alike: either costs 0.25 * 6.93^2, about
    // 12.
    const double la = std::log(amp_s / amp_r);
    m.amp_err_pct = (amp_s / amp_r - 1) * 100;
    m.cost += kCycleWeight * (la / kCycleTolerance) * (la / kCycleTolerance);
    if (t.rest.period_s && m.cycle.period_s) {
        const double lp = std::log(*m.cycle.period_s / *t.rest.period_s);
        m.period_err_pct = (*m.cycle.period_s / *t.rest.period_s - 1) * 100;
        m.cost += kCycleWeight * (lp / kCycleTolerance) * (lp / kCycleTolerance);
    } else if (t.rest.period_s.has_value() != m.cycle.period_s.has_value()) {
        // Added only when one side has a period; if neither has, the period costs nothing.
        m.cost += kNoPeriodCost;
        m.period_err_pct = 100;
    }
    const double d2 = (m.cycle.ch2_mean_ticks - t.rest.ch2_mean_ticks) / kMeanPulseScaleTicks;
    const double d4 = (m.cycle.ch4_mean_ticks - t.rest.ch4_mean_ticks) / kMeanPulseScaleTicks;
    m.cost += (d2 * d2 + d4 * d4) / 2;
    return m;
}

}  // namespace rig::fit
