#include "host/fit/fitter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

#include <nlopt.hpp>

namespace rig::fit {

namespace {

constexpr double kBadCost = 1e3;        // a point whose rig is not valid, or whose replay broke
constexpr double kMinCostFloor = 0.01;  // a near-perfect match still has the recording's noise
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kNoiseSeeds = 4;

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double halton(std::size_t i, unsigned base) {
    double f = 1, r = 0;
    for (std::size_t n = i + 1; n > 0; n /= base) {
        f /= base;
        r += f * static_cast<double>(n % base);
    }
    return r;
}
constexpr unsigned kPrimes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71};

struct Point {
    std::vector<double> x;
    double cost = kInf;
};

// The work of one fit: the target, the model, and the count of simulations for the progress line.
class Search {
  public:
    Search(const Target& t, const FitModel& m, const FitRunOptions& o) : t_(t), m_(m), o_(o) {}

    double cost(const std::vector<double>& x, Match* match = nullptr, std::uint64_t seed = 0) {
        sims_.fetch_add(1);
        sim::RigParams rig;
        try {
            rig = m_.rig_at(x);
            rig.validate();
        } catch (const std::exception&) {
            return kBadCost;
        }
        std::vector<ReplayLine> sim;
        try {
            ReplayPlan plan = t_.plan;
            if (seed) plan.seed = seed;
            sim = replay(plan, rig, m_.tilt_at(x), t_.fit_lines);
        } catch (const FitError&) {
            return kBadCost;
        }
        Match mm = compare(t_, sim);
        if (seed) {
            if (match) *match = mm;
            return mm.cost;  // another noise: not a candidate of the search
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            if (mm.cost < best_.cost) best_ = {x, mm.cost};
        }
        if (match) *match = mm;
        return mm.cost;
    }

    // Runs task(i) for i < n on up to `jobs` threads; reports progress from this thread meanwhile.
    void parallel(std::size_t n, const std::string& what, const std::function<void(std::size_t)>& task) {
        std::atomic<std::size_t> next{0}, done{0};
        std::mutex m;
        std::condition_variable cv;
        auto worker = [&] {
            for (std::size_t i; (i = next.fetch_add(1)) < n;) {
                task(i);
                done.fetch_add(1);
                cv.notify_one();
            }
        };
        std::vector<std::thread> threads;
        for (unsigned k = 0; k < std::max(1u, o_.jobs) && k < n; ++k) threads.emplace_back(worker);
        double next_report = now_s() + 1;
        std::unique_lock<std::mutex> lk(m);
        while (done.load() < n) {
            cv.wait_for(lk, std::chrono::milliseconds(200));
            if (now_s() >= next_report) {
                next_report += 1;
                report(what, done.load(), n);
            }
        }
        lk.unlock();
        for (auto& th : threads) th.join();
        report(what, n, n);
    }

    void report(const std::string& what, std::size_t done, std::size_t n) {
        if (!o_.progress) return;
        char b[200];
        double best;
        {
            std::lock_guard<std::mutex> g(mu_);
            best = best_.cost;
        }
        std::snprintf(b, sizeof b, "fit: %s %zu/%zu, %zu simulations, best cost %.4g", what.c_str(), done, n,
                      sims_.load(), best);
        o_.progress(b);
    }

    std::size_t simulations() const { return sims_.load(); }
    Point best() {
        std::lock_guard<std::mutex> g(mu_);
        return best_;
    }

  private:
    const Target& t_;
    const FitModel& m_;
    const FitRunOptions& o_;
    std::atomic<std::size_t> sims_{0};
    std::mutex mu_;
    Point best_;
};

struct LocalData {
    Search* search;
    std::size_t left;
};

double local_objective(const std::vector<double>& x, std::vector<double>&, void* data) {
    auto* d = static_cast<LocalData*>(data);
    if (d->left == 0) throw nlopt::forced_stop();
    --d->left;
    return d->search->cost(x);
}

Point local_search(Search& s, const std::vector<SearchVariable>& v, Point from, std::size_t evals) {
    const unsigned n = static_cast<unsigned>(v.size());
    nlopt::opt opt(n >= 2 ? nlopt::LN_BOBYQA : nlopt::LN_COBYLA, n);
    std::vector<double> lo, hi, step;
    for (const auto& var : v) {
        lo.push_back(var.lo);
        hi.push_back(var.hi);
        step.push_back(0.05 * (var.hi - var.lo));
    }
    opt.set_lower_bounds(lo);
    opt.set_upper_bounds(hi);
    opt.set_initial_step(step);
    opt.set_xtol_rel(1e-4);
    LocalData data{&s, evals};
    opt.set_min_objective(local_objective, &data);
    std::vector<double> x = from.x;
    double f = from.cost;
    try {
        opt.optimize(x, f);
    } catch (const std::exception&) {
        // forced_stop at the budget, or NLopt's round-off limit: the best point so far stands
    }
    return from;  // the overall best is kept by the search itself
}

bool close(const std::vector<double>& a, const std::vector<double>& b, const std::vector<SearchVariable>& v) {
    double d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double u = (a[i] - b[i]) / (v[i].hi - v[i].lo);
        d += u * u;
    }
    return d < 0.05 * 0.05;
}

// The probe step of a variable in search units: 10 % for a logarithmic one.
double probe_step(const SearchVariable& v) {
    if (v.name == "thrust ratio" || v.name == "damping ratio" || v.name == "motor_tau_s") return 0.1;
    if (v.name == "gravity ratio") return 0.05;
    if (v.name == "thrust_balance") return 0.03;
    if (v.name == "tilt_deg") return 1.0;
    return 0.05 * (v.hi - v.lo);
}

double field_of(const sim::RigParams& r, const std::string& name) {
    for (const auto& f : sim::RigParams::fields())
        if (name == f.name) return r.*(f.member);
    return 0;
}

}  // namespace

std::size_t SearchBudget::simulations() const {
    return grid + sample + starts * local;
}

FitResult run_fit(const Target& target, const FitModel& model, const FitRunOptions& o) {
    const double t0 = now_s();
    Search s(target, model, o);
    const auto& v = model.variables();
    const std::size_t n = v.size();
    std::vector<Point> pts;
    std::mutex pts_mu;
    auto add = [&](const std::vector<double>& x, double c) {
        std::lock_guard<std::mutex> g(pts_mu);
        pts.push_back({x, c});
    };
    const std::vector<double> x0 = model.start_point();

    // 1. The thrust ratio over its range, the rest at the start.
    std::size_t thrust = n;
    for (std::size_t i = 0; i < n; ++i)
        if (v[i].name == "thrust ratio") thrust = i;
    double lo_t = thrust < n ? v[thrust].lo : 0, hi_t = thrust < n ? v[thrust].hi : 0;
    if (thrust < n && o.budget.grid > 0) {
        std::vector<std::vector<double>> xs;
        for (std::size_t k = 0; k < o.budget.grid; ++k) {
            auto x = x0;
            x[thrust] = v[thrust].lo + (v[thrust].hi - v[thrust].lo) * (static_cast<double>(k) + 0.5) /
                                           static_cast<double>(o.budget.grid);
            xs.push_back(x);
        }
        s.parallel(xs.size(), "thrust scan", [&](std::size_t k) { add(xs[k], s.cost(xs[k])); });
        const double b = s.best().x[thrust];
        lo_t = std::max(v[thrust].lo, b - 1.5);
        hi_t = std::min(v[thrust].hi, b + 1.5);
    }
    // 2. A Halton sample of the space (the start point among it).
    {
        std::vector<std::vector<double>> xs{x0};
        for (std::size_t k = 0; k + 1 < o.budget.sample; ++k) {
            std::vector<double> x(n);
            for (std::size_t i = 0; i < n; ++i) {
                const double lo = i == thrust ? lo_t : v[i].lo, hi = i == thrust ? hi_t : v[i].hi;
                x[i] = lo + (hi - lo) * halton(k, kPrimes[i % 20]);
            }
            xs.push_back(x);
        }
        s.parallel(xs.size(), "sampling", [&](std::size_t k) { add(xs[k], s.cost(xs[k])); });
    }
    // 3. Local searches from the best distinct points.
    std::sort(pts.begin(), pts.end(), [](const Point& a, const Point& b) { return a.cost < b.cost; });
    std::vector<Point> starts;
    for (const auto& p : pts) {
        if (starts.size() >= o.budget.starts) break;
        if (std::none_of(starts.begin(), starts.end(), [&](const Point& q) { return close(p.x, q.x, v); }))
            starts.push_back(p);
    }
    s.parallel(starts.size(), "local searches",
               [&](std::size_t k) { local_search(s, v, starts[k], o.budget.local); });

    // 4. Sensitivity at the best point, against the cost's own scatter: the best point replayed with
    // other sensor noise shows how much of the match is chance (a rig whose motion is chaotic matches
    // its recording line for line only by luck).
    const Point best = s.best();
    std::vector<double> plus(n), minus(n), other_noise(kNoiseSeeds);
    s.parallel(2 * n + kNoiseSeeds, "sensitivity", [&](std::size_t k) {
        if (k >= 2 * n) {
            other_noise[k - 2 * n] = s.cost(best.x, nullptr, 1000 + k);
            return;
        }
        const std::size_t i = k / 2;
        auto x = best.x;
        x[i] += (k % 2 ? -1 : 1) * probe_step(v[i]);
        (k % 2 ? minus : plus)[i] = s.cost(x);
    });
    double mean = best.cost, sq = 0;
    for (double c : other_noise) mean += c;
    mean /= static_cast<double>(kNoiseSeeds + 1);
    sq = (best.cost - mean) * (best.cost - mean);
    for (double c : other_noise) sq += (c - mean) * (c - mean);
    const double scatter = std::sqrt(sq / static_cast<double>(kNoiseSeeds));
    // The rise in cost that counts: kWorseBy of the match, or twice what the noise alone moves it.
    const double rise = std::max(kWorseBy * std::max(mean, kMinCostFloor), 2 * scatter);
    std::vector<double> width(n, kInf);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = probe_step(v[i]);
        const double curv = (plus[i] + minus[i] - 2 * best.cost) / (2 * d * d);
        if (curv > 0) width[i] = std::sqrt(rise / curv);
        const bool at_edge = best.x[i] <= v[i].lo + 1e-9 || best.x[i] >= v[i].hi - 1e-9;
        if (at_edge) width[i] = kInf;
    }

    FitResult r;
    r.rig = model.rig_at(best.x);
    r.tilt_deg = model.tilt_at(best.x);
    for (const auto& role : model.roles()) {
        FittedParameter p{role.name,   field_of(r.rig, role.name), role.fixed, role.determined, 0,
                          role.why_not};
        if (!role.fixed) {
            double sq = 0;
            for (std::size_t i = 0; i < n; ++i) {
                auto x = best.x;
                const double step = std::isfinite(width[i]) ? width[i] : probe_step(v[i]);
                x[i] += step;
                const double dv = field_of(model.rig_at(x), role.name) - p.value;
                if (dv == 0) continue;
                if (!std::isfinite(width[i])) {
                    sq = kInf;
                    break;
                }
                sq += dv * dv;
            }
            p.half_width = std::sqrt(sq);
            const bool absolute = role.name == "thrust_balance";
            const double allowed = absolute ? 0.03 : kDeterminedWithin * std::fabs(p.value);
            if (p.determined && !(p.half_width <= allowed)) {
                p.determined = false;
                char b[200];
                if (std::isfinite(p.half_width))
                    std::snprintf(
                        b, sizeof b,
                        "the recording does not pin it: matches as good as the best (within 10 %% or the "
                        "sensor noise's scatter) span %.4g to %.4g",
                        p.value - p.half_width, p.value + p.half_width);
                else
                    std::snprintf(b, sizeof b,
                                  "the recording does not pin it: the match hardly changes with it, or the "
                                  "best fit lies at the edge of the search");
                p.why_not = b;
            }
        }
        r.parameters.push_back(p);
    }
    r.fit_match = [&] {
        Match m;
        s.cost(best.x, &m);
        return m;
    }();
    r.final_lines = replay(target.plan, r.rig, r.tilt_deg, target.lines());
    r.final_match = compare(target, r.final_lines);
    r.simulations = s.simulations() + 1;
    r.wall_s = now_s() - t0;
    return r;
}

}  // namespace rig::fit
