#include "host/tune/gain_space.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace rig::tune {

const std::vector<GainOption>& gain_options() {
    // The values of firmware/libs/module/kel_pid.cpp (a test holds this table to that file).
    static const std::vector<GainOption> options = {
        {"outer_kp", "PID_OUTER_KP", 3.0, false, true},
        {"outer_ki", "PID_OUTER_KI", 1.0, false, true},
        {"outer_kd", "PID_OUTER_KD", 0.3, false, true},
        {"inner_kp", "PID_INNER_KP", 1.0, false, true},
        {"inner_kd", "PID_INNER_KD", 0.3, false, true},
        {"integral_limit", "PID_INTEGRAL_LIMIT", 30.0, false, false},
        {"channel_min", "PID_CHANNEL_MIN", 1620, true, false},
        {"channel_max", "PID_CHANNEL_MAX", 3600, true, false},
    };
    return options;
}

const GainOption* find_gain_option(std::string_view name) {
    for (const auto& o : gain_options()) {
        if (name == o.name) return &o;
    }
    return nullptr;
}

namespace {

std::string known_names() {
    std::string s;
    for (const auto& o : gain_options()) s += std::string(s.empty() ? "" : ", ") + o.name;
    return s;
}

const GainOption& option_named(const std::string& name, const std::string& where) {
    const GainOption* o = find_gain_option(name);
    if (!o) throw GainError(where + ": '" + name + "' is not a controller option; known: " + known_names());
    return *o;
}

bool parse_number(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(out);
}

constexpr double kTicksMax = 36000;  // one 20 ms period

}  // namespace

double gain_max(const GainOption& o) {
    return o.ticks ? kTicksMax : 1e6;
}

std::string gain_text(const GainOption& o, double v) {
    char b[32];
    if (o.ticks)
        std::snprintf(b, sizeof b, "%.0f", std::round(v));
    else
        std::snprintf(b, sizeof b, "%.4g", v);
    return b;
}

GainSpace GainSpace::from_arguments(const std::vector<std::string>& free_names,
                                    const std::vector<std::string>& bounds) {
    std::vector<bool> is_free;
    for (const auto& o : gain_options()) is_free.push_back(o.free_by_default);
    for (const auto& n : free_names) {
        const GainOption& o = option_named(n, "--free");
        is_free[static_cast<std::size_t>(&o - gain_options().data())] = true;
    }
    std::vector<double> lo, hi;
    for (const auto& o : gain_options()) {
        lo.push_back(0);
        hi.push_back(o.ticks ? std::min(4 * o.firmware, kTicksMax) : 4 * o.firmware);
    }
    for (const auto& b : bounds) {
        const auto eq = b.find('='), colon = b.find(':', eq == std::string::npos ? 0 : eq);
        if (eq == std::string::npos || colon == std::string::npos)
            throw GainError("--bounds '" + b + "': give NAME=LO:HI, e.g. outer_kp=0.5:8");
        const GainOption& o = option_named(b.substr(0, eq), "--bounds '" + b + "'");
        const std::size_t i = static_cast<std::size_t>(&o - gain_options().data());
        if (!is_free[i])
            throw GainError("--bounds '" + b + "': " + o.name + " is not searched; add --free " + o.name +
                            " to search it");
        double l = 0, h = 0;
        if (!parse_number(b.substr(eq + 1, colon - eq - 1), l) || !parse_number(b.substr(colon + 1), h))
            throw GainError("--bounds '" + b + "': LO and HI must be numbers, e.g. outer_kp=0.5:8");
        const double top = gain_max(o);
        if (!(l >= 0 && l < h && h <= top))
            throw GainError("--bounds '" + b + "': need 0 <= LO < HI <= " + gain_text(o, top) +
                            (o.ticks ? " (timer ticks, 1800 per ms)" : ""));
        lo[i] = l;
        hi[i] = h;
    }
    GainSpace s;
    for (std::size_t i = 0; i < gain_options().size(); ++i) {
        if (is_free[i]) s.free.push_back({&gain_options()[i], lo[i], hi[i]});
    }
    return s;
}

std::vector<double> GainSpace::defaults() const {
    std::vector<double> x;
    for (const auto& d : free) x.push_back(std::clamp(d.option->firmware, d.lo, d.hi));
    return x;
}

std::vector<double> GainSpace::rounded(const std::vector<double>& x) const {
    std::vector<double> r;
    for (std::size_t i = 0; i < free.size(); ++i) {
        const double v = std::clamp(x.at(i), free[i].lo, free[i].hi);
        r.push_back(
            std::clamp(std::strtod(gain_text(*free[i].option, v).c_str(), nullptr), free[i].lo, free[i].hi));
    }
    return r;
}

std::string GainSpace::canonical(const std::vector<double>& x) const {
    const auto r = rounded(x);
    std::string s;
    for (std::size_t i = 0; i < free.size(); ++i)
        s +=
            std::string(s.empty() ? "" : " ") + free[i].option->name + "=" + gain_text(*free[i].option, r[i]);
    return s;
}

std::string GainSpace::short_text(const std::vector<double>& x) const {
    const auto r = rounded(x);
    std::string s;
    for (std::size_t i = 0; i < free.size(); ++i)
        s +=
            std::string(s.empty() ? "" : ",") + free[i].option->name + ":" + gain_text(*free[i].option, r[i]);
    return s;
}

std::vector<double> GainSpace::to_search(const std::vector<double>& x) const {
    std::vector<double> u;
    for (std::size_t i = 0; i < free.size(); ++i) {
        const Dimension& d = free[i];
        u.push_back(d.log_scale() ? std::log(std::clamp(x.at(i), d.log_floor(), d.hi)) : x.at(i));
    }
    return u;
}

std::vector<double> GainSpace::from_search(const std::vector<double>& u) const {
    std::vector<double> x;
    for (std::size_t i = 0; i < free.size(); ++i) {
        const Dimension& d = free[i];
        x.push_back(std::clamp(d.log_scale() ? std::exp(u.at(i)) : u.at(i), d.lo, d.hi));
    }
    return x;
}

std::vector<double> GainSpace::search_lo() const {
    std::vector<double> v;
    for (const auto& d : free) v.push_back(d.log_scale() ? std::log(d.log_floor()) : d.lo);
    return v;
}

std::vector<double> GainSpace::search_hi() const {
    std::vector<double> v;
    for (const auto& d : free) v.push_back(d.log_scale() ? std::log(d.hi) : d.hi);
    return v;
}

std::vector<std::string> GainSpace::make_options(const std::vector<double>& x) const {
    const auto r = rounded(x);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < free.size(); ++i) {
        const GainOption& o = *free[i].option;
        if (gain_text(o, r[i]) != gain_text(o, o.firmware))
            out.push_back(std::string(o.label) + "=" + gain_text(o, r[i]));
    }
    return out;
}

}  // namespace rig::tune
