#include "host/tune/search.hpp"

#include <nlopt.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <random>
#include <thread>

namespace rig::tune {

namespace {

// One local search: the point it waits on, and the answer the batch gives it.
struct Lane {
    std::vector<double> x;
    double answer = 0;
    bool waiting = false;
    bool finished = false;
    bool stop = false;
};

struct Broker {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Lane> lanes;

    // Called from a lane's thread: hands x to the batch and waits for its score.
    double ask(std::size_t k, const std::vector<double>& x) {
        std::unique_lock lock(m);
        Lane& l = lanes[k];
        if (l.stop) throw nlopt::forced_stop();
        l.x = x;
        l.waiting = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !l.waiting; });
        if (l.stop) throw nlopt::forced_stop();
        return l.answer;
    }
    void finish(std::size_t k) {
        std::lock_guard lock(m);
        lanes[k].finished = true;
        cv.notify_all();
    }
};

void run_lane(const SearchSetup& setup, Broker& broker, std::size_t k, unsigned budget) {
    const std::size_t n = setup.lo.size();
    std::vector<double> step(n), xtol(n);
    for (std::size_t i = 0; i < n; ++i) {
        step[i] = 0.25 * (setup.hi[i] - setup.lo[i]);
        xtol[i] = 1e-3 * (setup.hi[i] - setup.lo[i]);
    }
    unsigned used = 0;
    for (unsigned start = static_cast<unsigned>(k); used < budget; start += setup.parallel) {
        nlopt::opt opt(nlopt::LN_SBPLX, static_cast<unsigned>(n));
        opt.set_lower_bounds(setup.lo);
        opt.set_upper_bounds(setup.hi);
        opt.set_initial_step(step);
        opt.set_xtol_abs(xtol);
        opt.set_maxeval(static_cast<int>(budget - used));
        struct Context {
            Broker* broker;
            std::size_t k;
            unsigned* used;
        } context{&broker, k, &used};
        opt.set_min_objective(
            [](const std::vector<double>& x, std::vector<double>&, void* data) {
                auto* c = static_cast<Context*>(data);
                const double v = c->broker->ask(c->k, x);
                ++*c->used;
                return v;
            },
            &context);
        std::vector<double> x = start_point(setup, start);
        double best = 0;
        const unsigned before = used;
        try {
            opt.optimize(x, best);
        } catch (const nlopt::forced_stop&) {
            break;
        } catch (const std::exception&) {
            // NLopt's own failures (a roundoff limit) end this start; the next one goes on.
        }
        if (used == before) break;  // nothing asked: no progress possible
    }
    broker.finish(k);
}

}  // namespace

std::vector<double> start_point(const SearchSetup& setup, unsigned k) {
    std::vector<double> x(setup.lo.size());
    if (k == 0) {
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = std::clamp(setup.start.at(i), setup.lo[i], setup.hi[i]);
        return x;
    }
    std::mt19937_64 rng(setup.seed * 0x9E3779B97F4A7C15ull + k);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = setup.lo[i] + (setup.hi[i] - setup.lo[i]) * std::uniform_real_distribution<double>(0, 1)(rng);
    return x;
}

unsigned search(const SearchSetup& setup, const BatchScorer& score) {
    const unsigned lanes = std::max(1u, std::min(setup.parallel, setup.budget));
    SearchSetup s = setup;
    s.parallel = lanes;
    Broker broker;
    broker.lanes.resize(lanes);
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < lanes; ++k)
        threads.emplace_back(run_lane, std::cref(s), std::ref(broker), k,
                             setup.budget / lanes + (k < setup.budget % lanes ? 1 : 0));
    unsigned asked = 0;
    std::exception_ptr failure;
    for (;;) {
        std::vector<std::size_t> waiting;
        std::vector<std::vector<double>> points;
        {
            std::unique_lock lock(broker.m);
            broker.cv.wait(lock, [&] {
                return std::all_of(broker.lanes.begin(), broker.lanes.end(),
                                   [](const Lane& l) { return l.waiting || l.finished; });
            });
            for (std::size_t k = 0; k < lanes; ++k) {
                if (broker.lanes[k].waiting) {
                    waiting.push_back(k);
                    points.push_back(broker.lanes[k].x);
                }
            }
        }
        if (waiting.empty()) break;
        std::optional<std::vector<double>> scores;
        try {
            scores = score(points);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(broker.m);
        for (std::size_t j = 0; j < waiting.size(); ++j) {
            Lane& l = broker.lanes[waiting[j]];
            if (scores && j < scores->size())
                l.answer = (*scores)[j];
            else
                l.stop = true;
            l.waiting = false;
        }
        if (!scores) {
            for (auto& l : broker.lanes) l.stop = true;
        } else {
            asked += static_cast<unsigned>(waiting.size());
        }
        broker.cv.notify_all();
    }
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
    return asked;
}

}  // namespace rig::tune
