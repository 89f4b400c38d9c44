#pragma once
// printf-style text for the commands' messages and live lines, at whatever length it comes out.
#include <cstdio>
#include <string>

namespace rig::cli {

template <typename... Args>
inline std::string format(const char* fmt, Args... args) {
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    if (n <= 0) return {};
    std::string text(static_cast<std::size_t>(n), '\0');
    std::snprintf(text.data(), text.size() + 1, fmt, args...);
    return text;
}

}  // namespace rig::cli
