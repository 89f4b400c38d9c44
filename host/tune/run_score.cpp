#include "host/tune/run_score.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace rig::tune {

std::optional<Objective> objective_named(std::string_view name) {
    if (name == "max") return Objective::max;
    if (name == "rms") return Objective::rms;
    if (name == "settle") return Objective::settle;
    return std::nullopt;
}

const char* objective_name(Objective o) {
    return o == Objective::max ? "max" : o == Objective::rms ? "rms" : "settle";
}

const char* objective_unit(Objective o) {
    return o == Objective::settle ? "s" : "deg";
}

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The value of `key=` on the last line starting with `prefix`; empty when absent.
std::optional<std::string> value_on(std::string_view text, std::string_view prefix, std::string_view key) {
    std::optional<std::string> found;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (line.substr(0, prefix.size()) == prefix) {
            const std::string needle = " " + std::string(key) + "=";
            const std::size_t k = line.find(needle);
            if (k != std::string_view::npos) {
                const std::size_t v = k + needle.size();
                found = std::string(line.substr(v, line.find(' ', v) == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : line.find(' ', v) - v));
            }
        }
        at = end + 1;
    }
    return found;
}

std::optional<double> seconds_or_never(const std::string& text) {
    if (text == "never") return std::nullopt;
    return std::strtod(text.c_str(), nullptr);
}

std::vector<std::string_view> split(std::string_view line, char sep) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t c = line.find(sep, at);
        out.push_back(line.substr(at, c == std::string_view::npos ? std::string_view::npos : c - at));
        if (c == std::string_view::npos) break;
        at = c + 1;
    }
    return out;
}

bool fail(std::string* why, const std::string& what) {
    if (why) *why = what;
    return false;
}

}  // namespace

std::optional<RunFigures> run_figures_from(std::string_view summary, std::string_view csv, std::string* why) {
    const auto end_stop = value_on(summary, "response:", "end_stop");
    const auto longest = value_on(summary, "response:", "settle_s");
    const auto w0_at = value_on(summary, "window:", "w0_at_s");
    const auto w0_settle = value_on(summary, "window:", "w0_settle_s");
    if (!value_on(summary, "summary:", "sim_s") || !end_stop || !longest || !w0_at || !w0_settle) {
        fail(why, "summary.txt has no finished run's response, window and summary lines");
        return std::nullopt;
    }
    RunFigures f;
    f.end_stop = *end_stop == "1";
    if (const auto hz = value_on(summary, "summary:", "poll_hz"))
        f.poll_hz = std::strtod(hz->c_str(), nullptr);
    f.longest_settle_s = seconds_or_never(*longest);
    if (const auto s = seconds_or_never(*w0_settle))
        f.first_settle_s = std::strtod(w0_at->c_str(), nullptr) + *s;

    std::size_t at = csv.find('\n');
    if (at == std::string_view::npos) {
        fail(why, "telemetry.csv has no rows");
        return std::nullopt;
    }
    const auto header = split(csv.substr(0, at), ',');
    std::size_t t_col = header.size(), roll_col = header.size(), reported_col = header.size();
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == "time_s") t_col = i;
        if (header[i] == "true_roll_deg") roll_col = i;
        if (header[i] == "roll_deg") reported_col = i;
    }
    if (t_col == header.size() || roll_col == header.size() || reported_col == header.size()) {
        fail(why, "telemetry.csv has no time_s, roll_deg and true_roll_deg columns");
        return std::nullopt;
    }
    double sum_all = 0, sum_after = 0;
    std::size_t n_all = 0, n_after = 0;
    for (++at; at < csv.size();) {
        std::size_t end = csv.find('\n', at);
        if (end == std::string_view::npos) end = csv.size();
        const auto cells = split(csv.substr(at, end - at), ',');
        at = end + 1;
        if (cells.size() <= std::max({t_col, roll_col, reported_col}) || cells[roll_col].empty())
            continue;  // an event row
        const double t = std::strtod(std::string(cells[t_col]).c_str(), nullptr);
        const double roll = std::strtod(std::string(cells[roll_col]).c_str(), nullptr);
        f.duration_s = t;
        sum_all += roll * roll;
        ++n_all;
        if (f.first_settle_s && t >= *f.first_settle_s + kSettleHoldS) {
            f.max_after_deg = std::max(f.max_after_deg, std::fabs(roll));
            f.max_after_reported_deg =
                std::max(f.max_after_reported_deg,
                         std::fabs(std::strtod(std::string(cells[reported_col]).c_str(), nullptr)));
            sum_after += roll * roll;
            ++n_after;
        }
    }
    if (n_all == 0) {
        fail(why, "telemetry.csv has no telemetry rows");
        return std::nullopt;
    }
    f.rms_all_deg = std::sqrt(sum_all / static_cast<double>(n_all));
    f.rms_after_deg = n_after ? std::sqrt(sum_after / static_cast<double>(n_after)) : 0;
    return f;
}

std::optional<RunFigures> read_run_figures(const std::string& run_dir, std::string* why) {
    const std::string summary = read_text(run_dir + "/summary.txt");
    if (summary.empty()) {
        fail(why, run_dir + "/summary.txt is missing");
        return std::nullopt;
    }
    std::string reason;
    auto f = run_figures_from(summary, read_text(run_dir + "/telemetry.csv"), &reason);
    if (!f) fail(why, run_dir + ": " + reason);
    return f;
}

bool holds(const RunFigures& f) {
    return !f.end_stop && f.first_settle_s && f.max_after_deg <= kHoldBandDeg;
}

double run_score(const RunFigures& f, Objective o, double stop_deg) {
    const bool failed = f.end_stop || !f.first_settle_s;
    switch (o) {
        case Objective::max:
            return failed ? stop_deg + f.rms_all_deg : f.max_after_deg;
        case Objective::rms:
            return failed ? stop_deg + f.rms_all_deg : f.rms_after_deg;
        case Objective::settle:
            if (failed || !f.longest_settle_s) return f.duration_s * (1 + f.rms_all_deg / stop_deg);
            return *f.longest_settle_s;
    }
    return stop_deg + f.rms_all_deg;
}

}  // namespace rig::tune
