#pragma once
// printf-style text for the commands' messages and live lines, at whatever length it comes out.
#include <cstdio>
#include <optional>
#include <string>

#include "common/chip/motor_channels.hpp"

namespace rig::cli {

template <typename... Args>
inline std::string format(const char* fmt, Args... args) {
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    if (n <= 0) return {};
    std::string text(static_cast<std::size_t>(n), '\0');
    std::snprintf(text.data(), text.size() + 1, fmt, args...);
    return text;
}

// Both motor pulses in one short field of a live line, "CH2 1.234 CH4 1.234 ms"; "-----" for a
// channel the board did not report.
inline std::string pulses_text(std::optional<int> ch2_ticks, std::optional<int> ch4_ticks) {
    const auto ms = [](std::optional<int> t) {
        return t ? format("%.3f", rig::chip::ticks_to_ms(*t)) : std::string("-----");
    };
    return "CH2 " + ms(ch2_ticks) + " CH4 " + ms(ch4_ticks) + " ms";
}

}  // namespace rig::cli
