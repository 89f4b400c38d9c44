#pragma once
// A CLI11 check for options that are counts or seeds: a whole number in [lo, hi], written as digits or
// in exponent form ("1e6"), with a refusal that reads as a person would write the range.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <CLI/CLI.hpp>

namespace rig::cli {

inline CLI::Validator whole_number(std::uint64_t lo, std::uint64_t hi, const std::string& what) {
    const std::string range =
        "give " + what + ": a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return CLI::Validator(
        [lo, hi, range](std::string& text) -> std::string {
            std::uint64_t v = 0;
            bool ok = !text.empty() && text.size() <= 24;
            if (ok && text.find_first_not_of("0123456789") == std::string::npos) {
                errno = 0;
                v = std::strtoull(text.c_str(), nullptr, 10);
                ok = errno == 0;
            } else if (ok && text.find_first_of("eE") != std::string::npos) {
                char* end = nullptr;
                const double d = std::strtod(text.c_str(), &end);
                ok = *end == '\0' && d >= 0 && d <= 9007199254740992.0 && d == std::floor(d);
                v = ok ? static_cast<std::uint64_t>(d) : 0;
            } else {
                ok = false;
            }
            if (!ok || v < lo || v > hi) return "'" + text + "': " + range;
            text = std::to_string(v);
            return {};
        },
        "N", "whole number");
}

}  // namespace rig::cli
