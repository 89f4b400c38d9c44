#pragma once
// The --rate option shared by `rig monitor` and `rig sim`: "max" or polls per second.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace rig::cli {

// The most polls a second the line allows: one "$" per control cycle, and a cycle takes about 5.6 ms on
// the board (3.4 ms of it its line on the wire at 115200 baud); `make bench` measures 175 on the emulated
// board, `make run` 172.
constexpr double kMaxPollsPerSecond = 180.0;

// The note for a --rate above that: it is honoured as 'max'.
inline std::string rate_above_line_note(const std::string& text) {
    return "--rate " + text +
           " is above what the line allows: one control cycle and its line take about 5.6 ms at 115200 baud, "
           "so at most about 180 polls a second; polling as fast as the line allows";
}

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

}  // namespace rig::cli
