// The local search's start model worked out ahead, and the memo that serves it: a search whose first
// points were evaluated in parallel must take the very steps of one that evaluated them itself.
#include "host/fit/local_search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace {

using rig::fit::Box;
using Points = std::vector<std::vector<double>>;

// A bumpy bowl, so that the search's steps depend on every value.
double bumpy(const std::vector<double>& x) {
    double s = 0;
    for (std::size_t i = 0; i < x.size(); ++i) s += x[i] * x[i] + 0.3 * std::sin(5 * x[i] + double(i));
    return s;
}

Box box(std::size_t n, double step) {
    return {std::vector<double>(n, -1), std::vector<double>(n, 1), std::vector<double>(n, step)};
}

Points evaluated_by(const Box& b, const std::vector<double>& from, std::size_t evals) {
    Points seen;
    rig::fit::minimize(b, from, evals, [&](const std::vector<double>& x) {
        seen.push_back(x);
        return bumpy(x);
    });
    return seen;
}

TEST(LocalSearch, ForeseesTheStartModelWhateverTheCosts) {
    struct Case {
        const char* what;
        Box b;
        std::vector<double> from;
        std::size_t evals, foreseen;
    };
    const Case cases[] = {
        {"six variables inside the box", box(6, 0.1), {0.1, -0.2, 0.3, 0, 0.5, -0.6}, 30, 13},
        {"a start on a bound and one near it", box(3, 0.2), {1, -0.95, 0}, 30, 7},
        {"a budget below the start model", box(4, 0.1), {0, 0, 0, 0}, 5, 5},
        {"one variable: only the start", box(1, 0.1), {0.2}, 10, 1},
    };
    for (const auto& c : cases) {
        const Points ahead = rig::fit::start_model_points(c.b, c.from, c.evals);
        const Points seen = evaluated_by(c.b, c.from, c.evals);
        ASSERT_EQ(ahead.size(), c.foreseen) << c.what;
        ASSERT_GE(seen.size(), ahead.size()) << c.what;
        for (std::size_t k = 0; k < ahead.size(); ++k)
            EXPECT_EQ(ahead[k], seen[k]) << c.what << ", point " << k;
        for (const auto& x : ahead)
            for (std::size_t i = 0; i < x.size(); ++i) {
                EXPECT_GE(x[i], c.b.lo[i]) << c.what;
                EXPECT_LE(x[i], c.b.hi[i]) << c.what;
            }
    }
}

TEST(LocalSearch, PointsEvaluatedAheadInParallelLeaveTheSearchUnchanged) {
    const Box b = box(5, 0.1);
    const std::vector<double> from{0.4, -0.3, 0.2, 0.6, -0.5};
    const Points alone = evaluated_by(b, from, 30);

    std::atomic<int> calls{0};
    rig::fit::Memo memo([&](const std::vector<double>& x) {
        ++calls;
        return bumpy(x);
    });
    const Points ahead = rig::fit::start_model_points(b, from, 30);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t k = t; k < ahead.size(); k += 4) memo(ahead[k]);
        });
    Points served;
    threads.emplace_back([&] {  // the search itself, racing the points evaluated ahead of it
        rig::fit::minimize(b, from, 30, [&](const std::vector<double>& x) {
            served.push_back(x);
            return memo(x);
        });
    });
    for (auto& th : threads) th.join();
    EXPECT_EQ(served, alone);
    EXPECT_EQ(static_cast<std::size_t>(calls.load()), memo.evaluated());
    EXPECT_EQ(memo.evaluated(), alone.size());  // no point of the search twice, none foreseen in vain
}

TEST(LocalSearch, TheMemoEvaluatesEachPointOnceAndGivesEveryCallerItsResult) {
    std::atomic<int> calls{0};
    rig::fit::Memo memo([&](const std::vector<double>& x) -> double {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (x[0] < 0) throw std::runtime_error("no rig there");
        return 2 * x[0];
    });
    std::atomic<int> right{0}, errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            try {
                right += memo({t % 2 ? 1.5 : -1.0}) == 3.0;
            } catch (const std::runtime_error&) {
                ++errors;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(right.load(), 4);
    EXPECT_EQ(errors.load(), 4);
}

}  // namespace
