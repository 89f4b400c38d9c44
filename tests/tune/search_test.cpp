// The search on functions whose minimum is known: it finds it, it asks in batches no wider than its
// parallel searches, it spends its budget exactly, a rerun asks the same points, and a stop ends it.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "host/tune/search.hpp"

namespace {

using namespace rig::tune;

SearchSetup box(unsigned budget, unsigned parallel) {
    SearchSetup s;
    s.lo = {0, 0, 0};
    s.hi = {4, 4, 4};
    s.start = {3, 3, 3};
    s.budget = budget;
    s.parallel = parallel;
    return s;
}

// A bowl at (1, 2, 0.5) with a rough surface (steps of 0.01), as a simulated score is rough.
double bowl(const std::vector<double>& x) {
    const double d = std::pow(x[0] - 1, 2) + std::pow(x[1] - 2, 2) + std::pow(x[2] - 0.5, 2);
    return std::floor(d * 100) / 100;
}

TEST(Search, FindsTheMinimumInBatches) {
    struct Case {
        unsigned budget, parallel;
    };
    for (const Case c : {Case{150, 1}, Case{300, 3}}) {
        std::vector<std::vector<double>> asked;
        std::size_t widest = 0;
        const unsigned n = search(box(c.budget, c.parallel), [&](const std::vector<std::vector<double>>& xs) {
            widest = std::max(widest, xs.size());
            std::vector<double> out;
            for (const auto& x : xs) {
                asked.push_back(x);
                out.push_back(bowl(x));
            }
            return std::optional(out);
        });
        EXPECT_EQ(n, c.budget);
        EXPECT_EQ(asked.size(), c.budget);
        EXPECT_EQ(widest, c.parallel);
        EXPECT_EQ(asked.front(), (std::vector<double>{3, 3, 3})) << "the default gains first";
        double best = 1e9;
        for (const auto& x : asked) {
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_GE(x[i], 0);
                EXPECT_LE(x[i], 4);
            }
            best = std::min(best, bowl(x));
        }
        EXPECT_LE(best, 0.02) << c.parallel << " searches";
    }
}

TEST(Search, ARerunAsksTheSamePoints) {
    auto record = [] {
        std::vector<std::vector<double>> asked;
        search(box(40, 3), [&](const std::vector<std::vector<double>>& xs) {
            std::vector<double> out;
            for (const auto& x : xs) {
                asked.push_back(x);
                out.push_back(bowl(x));
            }
            return std::optional(out);
        });
        return asked;
    };
    EXPECT_EQ(record(), record());
}

TEST(Search, AStopOrAFailureEndsIt) {
    unsigned batches = 0;
    const unsigned n = search(
        box(100, 2), [&](const std::vector<std::vector<double>>& xs) -> std::optional<std::vector<double>> {
            if (++batches == 4) return std::nullopt;
            return std::vector<double>(xs.size(), 1.0);
        });
    EXPECT_EQ(batches, 4u);
    EXPECT_EQ(n, 6u);
    EXPECT_THROW(search(box(100, 2),
                        [](const std::vector<std::vector<double>>&) -> std::optional<std::vector<double>> {
                            throw std::runtime_error("a build failed");
                        }),
                 std::runtime_error);
}

TEST(Search, StartsAreTheDefaultThenPointsOfTheBox) {
    const auto s = box(10, 2);
    EXPECT_EQ(start_point(s, 0), s.start);
    const auto a = start_point(s, 1), b = start_point(s, 2);
    EXPECT_NE(a, b);
    for (const auto& x : {a, b}) {
        for (double v : x) {
            EXPECT_GE(v, 0);
            EXPECT_LE(v, 4);
        }
    }
}

}  // namespace
