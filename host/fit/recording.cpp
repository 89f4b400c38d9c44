#include "host/fit/recording.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/io/input_file.hpp"
#include "host/fit/cycle_figures.hpp"
#include "host/cli/monitor.hpp"

namespace rig::fit {

namespace {

// An hour of polling at 190 lines a second is about 35 MB of CSV.
constexpr std::size_t kRecordingMaxBytes = 256u << 20;
// The plateau of a held beam: the reported roll within this of its level for at least kHeldS, found
// within the first kHeldSearchS of the recording. A held beam's roll moves by the sensor's noise only
// (a few hundredths of a degree); a free one leaves the band within a few polls.
constexpr double kHeldBandDeg = 0.5;
constexpr double kHeldS = 0.3;
constexpr double kHeldSearchS = 1.0;
constexpr std::size_t kLeftLines = 4;  // lines in a row out of the band: the beam has left
// A recording whose roll never spans this much shows no motion to fit.
constexpr double kMinSpanDeg = 1.0;

std::string seconds_text(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f s", s);
    return b;
}

std::string deg_text(double d) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", d);
    return b;
}

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, ',')) out.push_back(cell);
    if (!line.empty() && line.back() == ',') out.emplace_back();
    return out;
}

bool number(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && std::isfinite(v);
}

// The held stretch at the start, if there is one: its level and the index of the first line that
// leaves it.
struct Plateau {
    double level_deg;
    std::size_t end;
    std::size_t start;
};

std::optional<Plateau> find_plateau(const std::vector<RecordedLine>& l) {
    // Where in [from, to) the roll leaves the band around `level` for good: kLeftLines in a row out of
    // it (the raised noise of a held beam pokes out for a line now and then); `to` when it does not.
    auto leaves = [&](std::size_t from, std::size_t to, double level) {
        auto out = [&](std::size_t i) { return std::fabs(l[i].roll_deg - level) > kHeldBandDeg; };
        for (std::size_t e = from; e < to; ++e) {
            std::size_t k = e;
            while (k < l.size() && k < e + kLeftLines && out(k)) ++k;
            if (k > e && (k == l.size() || k == e + kLeftLines)) return e;
        }
        return to;
    };
    const double t0 = l.front().t_s;
    for (std::size_t p = 0; p < l.size() && l[p].t_s - t0 <= kHeldSearchS; ++p) {
        std::size_t q = p;
        while (q + 1 < l.size() && l[q + 1].t_s - l[p].t_s <= kHeldS) ++q;
        if (l[q].t_s - l[p].t_s < kHeldS * 0.9) break;  // not that much recording left
        std::vector<double> w;
        for (std::size_t i = p; i <= q; ++i) w.push_back(l[i].roll_deg);
        const double level = median(w);
        if (leaves(p, q + 1, level) == q + 1) return Plateau{level, leaves(q + 1, l.size(), level), p};
    }
    return std::nullopt;
}

// The instant the beam was let go: from rest the roll leaves its level as (t - release)^2, so two
// crossings of different depths place it (better than the first line outside the band, which comes
// tens of milliseconds late on a heavy rig).
double release_time(const std::vector<RecordedLine>& l, const Plateau& p) {
    const double shallow = kHeldBandDeg / 4;
    std::size_t i1 = p.end;
    while (i1 > p.start && std::fabs(l[i1 - 1].roll_deg - p.level_deg) > shallow) --i1;
    const double d1 = std::fabs(l[i1].roll_deg - p.level_deg),
                 d2 = std::fabs(l[p.end].roll_deg - p.level_deg);
    const double t1 = l[i1].t_s, t2 = l[p.end].t_s;
    if (i1 == p.end || !(d2 > d1)) return t1;
    const double r = t1 - (t2 - t1) * std::sqrt(d1) / (std::sqrt(d2) - std::sqrt(d1));
    return std::clamp(r, l[p.start].t_s, t1);
}

}  // namespace

Recording parse_recording(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line != rig::cli::kMonitorCsvHeader && line != rig::cli::kMonitorCsvEarlierHeader)
        throw FitError(name + " is not a recording of `rig monitor --csv`: its first line is \"" +
                       line.substr(0, 80) + "\", a monitor CSV begins with \"" + rig::cli::kMonitorCsvHeader +
                       "\"");
    Recording r;
    std::size_t row = 1;
    while (std::getline(in, line)) {
        ++row;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const auto c = split(line);
        double t = 0;
        auto bad = [&](const std::string& what) {
            return FitError(name + " line " + std::to_string(row) + ": " + what + " (\"" +
                            line.substr(0, 80) + "\"); not a monitor CSV row of 7 or 8 fields, " +
                            rig::cli::kMonitorCsvHeader);
        };
        // The seventh of eight, host_time_s, is the time again under its earlier name; a recording of an
        // earlier rig has seven. The event is the last.
        if (c.size() != 7 && c.size() != 8) throw bad(std::to_string(c.size()) + " fields");
        if (!number(c[0], t)) throw bad("t_s is not a number");
        if (!r.lines.empty() && t < r.lines.back().t_s) throw bad("t_s goes back in time");
        if (!c.back().empty()) {
            // The monitor's marks: a reset starts a new boot and a lost port a gap in the polls; what
            // follows is a different run.
            if (c.back() == "board reset" || c.back() == "port lost") {
                r.cut = "the monitor marked \"" + c.back() + "\" at " + seconds_text(t) +
                        "; the fit uses the recording before it";
                break;
            }
            continue;
        }
        RecordedLine l;
        double v = 0;
        if (!number(c[2], l.roll_deg)) throw bad("roll_deg is not a number");
        l.t_s = t;
        if (number(c[4], v)) l.ch2_ticks = static_cast<int>(v);
        if (number(c[5], v)) l.ch4_ticks = static_cast<int>(v);
        r.lines.push_back(l);
    }
    if (r.lines.size() < 2)
        throw FitError(name + " has " + std::to_string(r.lines.size()) + " telemetry lines" +
                       (r.cut.empty() ? "" : " before its cut (" + r.cut + ")") + "; a fit needs at least " +
                       seconds_text(kMinFitSeconds) + " of them after the release");

    const auto [lo, hi] = std::minmax_element(r.lines.begin(), r.lines.end(),
                                              [](auto& a, auto& b) { return a.roll_deg < b.roll_deg; });
    if (hi->roll_deg - lo->roll_deg < kMinSpanDeg)
        throw FitError(name + ": no release in it: the reported roll stays between " +
                       deg_text(lo->roll_deg) + " and " + deg_text(hi->roll_deg) +
                       " degrees throughout, so the beam never moved (held, or resting on a stop); record "
                       "from a held tilt and let go once polling has started");
    if (const auto p = find_plateau(r.lines)) {
        if (p->end >= r.lines.size())
            throw FitError(name + ": no release in it: the reported roll settles at " +
                           deg_text(p->level_deg) + " degrees and stays within " + deg_text(kHeldBandDeg) +
                           " degrees of it to the end, as a held beam does; let go of the beam once polling "
                           "has started");
        r.release_s = release_time(r.lines, *p);
        r.release = p->end;
        while (r.release > 0 && r.lines[r.release - 1].t_s >= r.release_s) --r.release;
        r.held_tilt_deg = p->level_deg;
        r.held_start = p->start;
    } else {
        r.release = 0;
        r.release_s = r.lines.front().t_s;
    }
    if (r.after_release_s() < kMinFitSeconds)
        throw FitError(name + " is too short to fit: " + seconds_text(r.after_release_s()) +
                       " after the release" + (r.cut.empty() ? "" : " (" + r.cut + ")") +
                       "; a fit needs at least " + seconds_text(kMinFitSeconds) +
                       " (its first seconds as a time series, then a few cycles of the limit cycle)");
    return r;
}

double Recording::tilt_estimate_deg() const {
    if (held_tilt_deg) return *held_tilt_deg;
    double best = 0;
    for (std::size_t i = release; i < lines.size() && lines[i].t_s - release_s <= kFirstTiltS; ++i)
        if (std::fabs(lines[i].roll_deg) > std::fabs(best)) best = lines[i].roll_deg;
    return best;
}

Recording read_recording(const std::string& path) {
    std::string text;
    try {
        text = io::read_text_file(path, kRecordingMaxBytes, "a monitor recording");
    } catch (const io::InputFileError& e) {
        throw FitError(path + ": " + e.what());
    }
    return parse_recording(text, path);
}

}  // namespace rig::fit
