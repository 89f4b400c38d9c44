#pragma once
// The --rate option shared by `rig monitor` and `rig sim`: "max" or polls per second.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

// "max" gives nullopt (poll again as soon as the line's CR is in); a number gives polls per second.
// `ok` is false for anything else (text, 0, negative, infinite).
inline std::optional<double> parse_rate(const std::string& text, bool& ok) {
    ok = true;
    if (text == "max") return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0.0) ok = false;
    return v;
}
