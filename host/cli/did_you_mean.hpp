#pragma once
// The name a mistyped option or subcommand most likely meant: `--duraton` for `--duration`, `simm` for
// `sim`, `--dur` for the one option that starts so.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rig::cli {

// Edits (insert, delete, replace, swap two neighbours) that turn a into b.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The one candidate within a small edit distance of `typed` (about one edit in three letters), or the
// one that `typed` is the start of; none when two candidates are equally near or nothing is near.
std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string>& candidates);

}  // namespace rig::cli
