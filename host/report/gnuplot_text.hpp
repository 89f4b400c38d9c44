#pragma once
// Text that goes into a gnuplot script. A label in double quotes is not inert: gnuplot runs a
// backquoted command inside it and reads backslash escapes. A single-quoted string is taken as it
// stands (no substitution, no @macros, no escapes), with '' for a quote; a line break would end the
// command, so control characters become spaces.
#include <string>
#include <string_view>

namespace rig::report {

inline std::string gnuplot_quote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\'')
            out += "''";
        else if (u < 0x20 || u == 0x7f)
            out += ' ';
        else
            out += c;
    }
    return out + "'";
}

}  // namespace rig::report
