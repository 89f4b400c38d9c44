#pragma once
// The search of `rig tune`: NLopt's Subplex (LN_SBPLX, a Nelder-Mead method run on subspaces), started
// from the default gains and from random points of the box, several local searches at a time.
//
// Why Subplex and several starts: the score comes from a simulation; it is deterministic for a seed but
// rough in the gains (a limit cycle appears or not, a sample falls on a peak or beside it), and flat
// where the beam sits on its stop. Simplex methods compare values only and step over that roughness;
// BOBYQA and COBYLA fit models to the values and are misled by it. NLopt's global methods (CRS, ISRES,
// MLSL) ask for one point at a time, so they cannot fill a batch of parallel runs; independent local
// searches from a space-filling set of starts can, and cover the box as well for a handful of gains.
//
// Each local search runs in its own thread and waits in its objective while the caller scores the
// points of all searches together, as one batch. A search that converges before its share of the budget
// is spent starts again from its next random point. The starts and so the whole path depend only on
// the setup: a rerun asks for the same points in the same order (a caller that remembers their scores
// replays it at once and goes on where it stopped).
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace rig::tune {

struct SearchSetup {
    std::vector<double> lo, hi;
    std::vector<double> start;  // the first start: the default gains
    unsigned budget = 60;       // points asked for in all
    unsigned parallel = 1;      // local searches at a time, at most the budget
    std::uint64_t seed = 1;     // of the other starts
};

// One score per point, in order (lower is better); nullopt stops the search.
using BatchScorer =
    std::function<std::optional<std::vector<double>>(const std::vector<std::vector<double>>&)>;

// Runs the search to its budget, or until the scorer stops it. Returns the points asked for.
unsigned search(const SearchSetup& setup, const BatchScorer& score);

// The k-th start of a setup: the default gains for k = 0, then random points of the box.
std::vector<double> start_point(const SearchSetup& setup, unsigned k);

}  // namespace rig::tune
