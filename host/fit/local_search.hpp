#pragma once
// NLopt's BOBYQA with a budget of evaluations, and what lets many of its evaluations run at once.
//
// A local search is a chain: each step's point depends on the costs before it. Its first 2n+1 points
// (n variables) do not: BOBYQA builds its first quadratic model from the start point and one step
// either way along each variable (moved inside the bounds), whatever the costs there. Those points can
// be worked out ahead with a dry run and evaluated in parallel; the search then finds their costs in a
// Memo, keyed by the exact point. A point the dry run did not foresee is just evaluated, so the result
// is the same whatever runs in parallel, and only the wall time changes.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace rig::fit {

using Objective = std::function<double(const std::vector<double>&)>;

struct Box {
    std::vector<double> lo, hi, step;  // bounds, and the first step along each variable
};

// At most `evals` evaluations of f from `from` within the box; the caller keeps its own best point.
void minimize(const Box& box, std::vector<double> from, std::size_t evals, const Objective& f);

// The points minimize(box, from, evals, f) evaluates first, whatever f: its start model's.
std::vector<std::vector<double>> start_model_points(const Box& box, const std::vector<double>& from,
                                                    std::size_t evals);

// f evaluated once per distinct point, from any number of threads: a thread that asks for a point
// another is evaluating waits for that result.
class Memo {
  public:
    explicit Memo(Objective f) : f_(std::move(f)) {}
    double operator()(const std::vector<double>& x);
    std::size_t evaluated() const;

  private:
    struct Entry {
        bool ready = false;
        double value = 0;
        std::exception_ptr error;  // f's, thrown again to every caller of that point
    };
    Objective f_;
    mutable std::mutex mu_;
    std::condition_variable ready_;
    std::map<std::vector<double>, std::shared_ptr<Entry>> entries_;
};

}  // namespace rig::fit
