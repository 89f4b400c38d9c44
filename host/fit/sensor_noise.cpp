#include "host/fit/sensor_noise.hpp"

#include <algorithm>
#include <cmath>

namespace rig::fit {

namespace {

// Savitzky-Golay smoothing by a cubic over nine points, in 231ths.
constexpr double kCubic9[9] = {-21, 14, 39, 54, 59, 54, 39, 14, -21};

std::vector<double> rolls(const std::vector<ReplayLine>& l, std::size_t from, std::size_t to) {
    std::vector<double> r;
    for (std::size_t i = from; i < std::min(to, l.size()); ++i) r.push_back(l[i].roll_deg);
    return r;
}

}  // namespace

double roll_roughness_deg(const std::vector<double>& roll_deg) {
    if (roll_deg.size() < 9) return 0;
    double sq = 0;
    for (std::size_t c = 4; c + 4 < roll_deg.size(); ++c) {
        double smooth = 0;
        for (std::size_t k = 0; k < 9; ++k) smooth += kCubic9[k] * roll_deg[c - 4 + k];
        const double d = roll_deg[c] - smooth / 231;
        sq += d * d;
    }
    return std::sqrt(sq / static_cast<double>(roll_deg.size() - 8));
}

double noise_scale(double recorded_deg, double default_deg) {
    if (!(default_deg > 0)) return 1;
    return std::clamp(recorded_deg / default_deg, kMinNoiseScale, kMaxNoiseScale);
}

NoiseEstimate estimate_noise(const Target& t, const sim::RigParams& rig, double tilt_deg) {
    NoiseEstimate e;
    if (!t.rec.held_tilt_deg) return e;
    const auto& l = t.rec.lines;
    const std::size_t from = t.rec.held_start;
    std::size_t to = from;
    while (to < l.size() && l[to].t_s < t.rec.release_s - kHeldMarginS) ++to;
    if (to < from + 9) return e;
    std::vector<double> rec;
    for (std::size_t i = from; i < to; ++i) rec.push_back(l[i].roll_deg);
    auto replayed = [&](double scale) {
        ReplayPlan plan = t.plan;
        plan.noise_scale = scale;
        return roll_roughness_deg(rolls(replay(plan, rig, tilt_deg, to), from, to));
    };
    e.measured = true;
    e.lines = to - from;
    e.recorded_deg = roll_roughness_deg(rec);
    e.default_deg = replayed(1);
    e.scale = noise_scale(e.recorded_deg, e.default_deg);
    return e;
}

}  // namespace rig::fit
