#pragma once
// The fit: closed-loop replays of the image, many at a time, searched by NLopt.
//
// Parallel work runs on threads, each simulation with a Board of its own (a board shares no state with
// another): a replay's result is a few thousand numbers the search needs at once, with no files, no
// processes to start and no result to parse back.
//
// The search, with a fixed number of simulations whatever the number of threads (so that a fit gives
// the same result on any machine):
//   1. the thrust ratio alone on a log grid over its whole range (it sets the cycle's size the most),
//      then the gravity ratio and the motor lag, each on a grid at the best point so far;
//   2. a Halton sample of the whole space, the thrust ratio within a factor 4.5 of step 1's best;
//   3. NLopt's BOBYQA from the best few points of 1 and 2, side by side: each local search's start model
//      (its first 2n+1 points, which do not depend on the costs) is simulated in parallel ahead of it
//      (host/fit/local_search.hpp);
//   4. the sensitivity at the best point: each variable moved both ways, the cost's curvature giving the
//      interval over which the match is at most kWorseBy worse, or worse by no more than twice the
//      scatter of the cost when the best point is replayed with other sensor noise (whichever is
//      larger): the rise in cost that counts;
//   5. profiles, beside step 4: each parameter held kDeterminedWithin either side of its value (the
//      balance kBalanceWithin), and at half and twice it (the balance 0.12 either side), while BOBYQA
//      moves the others, from the best point tried with the parameter nearer the held value than the
//      best's (else from the best). A parameter is determined only when its
//      curvature interval lies within that band and no rig the search tried, held or not, matches within
//      the rise of the best with the parameter at or outside it: a second basin or a trade between two
//      parameters, which the curvature at one point cannot see, leaves it not determined.
// When the profiles find a match better than the best they started from by more than the rise, that
// best was no minimum and the checks around it do not hold: nothing is called determined.
// Then one simulation of the whole record for the report.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/fit/fit_model.hpp"
#include "host/fit/fit_target.hpp"
#include "host/fit/sensor_noise.hpp"

namespace rig::fit {

inline constexpr double kWorseBy = 0.1;
inline constexpr double kDeterminedWithin = 0.15;
inline constexpr double kBalanceWithin = 0.03;
// A cost this low is a near-perfect match: what is left of it is the recording's noise.
inline constexpr double kMinCostFloor = 0.01;

struct SearchBudget {
    std::size_t grid = 12;     // step 1, per variable scanned
    std::size_t sample = 48;   // step 2
    std::size_t starts = 8;    // step 3: local searches
    std::size_t local = 30;    // simulations per local search
    std::size_t profile = 16;  // step 5: simulations per held value
    // The searches' simulations, `profiled` parameters held at four values each (the sensitivity's and
    // the final one come on top).
    std::size_t simulations(std::size_t profiled) const;
};

struct FittedParameter {
    std::string name;
    double value = 0;
    bool fixed = false;
    bool determined = false;
    double half_width = 0;  // of the interval, in the parameter's unit; infinity when unbounded
    std::string why_not;    // not determined: why, and what to fix
};

struct FitResult {
    sim::RigParams rig;
    double tilt_deg = 0;
    double release_shift_s = 0;  // of the release from the recording's estimate
    std::vector<FittedParameter> parameters;
    Match fit_match;    // over the fit's horizon
    Match final_match;  // over the whole record
    std::vector<ReplayLine> final_lines;
    double best_cost = 0;        // the search's best, over the fit's horizon
    double noise_scatter = 0;    // of the cost when the first best point is replayed with other sensor noise
    double rise = 0;             // the rise in cost over best_cost that counts as a worse match
    double first_best_cost = 0;  // the best after the local searches, where the sensitivity was taken
    NoiseEstimate noise;         // the sensor noise every replay ran with
    std::size_t simulations = 0;
    double wall_s = 0;
};

struct FitRunOptions {
    unsigned jobs = 1;
    SearchBudget budget;
    // Called from the fit's own thread about once a second and at each step's end.
    std::function<void(const std::string& line)> progress;
};

// About how many simulations a fit runs: the searches', the sensitivity's and the final one.
std::size_t expected_simulations(const FitModel& model, const SearchBudget& budget);

FitResult run_fit(const Target& target, const FitModel& model, const FitRunOptions& options);

}  // namespace rig::fit
