#include "host/cli/did_you_mean.hpp"

#include <algorithm>

namespace rig::cli {

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Optimal string alignment: Levenshtein with a swap of two neighbouring letters as one edit, the
    // commonest typing slip.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

namespace {

std::string_view without_dashes(std::string_view s) {
    while (!s.empty() && s.front() == '-') s.remove_prefix(1);
    return s;
}

}  // namespace

std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string>& candidates) {
    const std::string_view word = without_dashes(typed);
    if (word.empty()) return std::nullopt;
    // Dashes are not letters: `-duration` and `--duration` are one slip apart, not two.
    // A word of one or two letters is near every short name: for those only an abbreviation counts.
    const std::size_t allowed = word.size() < 3 ? 0 : std::max<std::size_t>(1, word.size() / 3);
    std::optional<std::string> best;
    std::size_t best_distance = allowed + 1;
    bool tie = false;
    for (const std::string& c : candidates) {
        if (allowed == 0) break;
        const std::size_t dist = edit_distance(word, without_dashes(c));
        if (dist < best_distance) {
            best = c;
            best_distance = dist;
            tie = false;
        } else if (dist == best_distance && best != c) {
            tie = true;
        }
    }
    if (best && !tie) return best;
    // An abbreviation: the start of exactly one name, at least two letters of it.
    if (word.size() < 2) return std::nullopt;
    std::optional<std::string> prefixed;
    for (const std::string& c : candidates) {
        if (without_dashes(c).starts_with(word)) {
            if (prefixed && *prefixed != c) return std::nullopt;
            prefixed = c;
        }
    }
    return prefixed;
}

}  // namespace rig::cli
