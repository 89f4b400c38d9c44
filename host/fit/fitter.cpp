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

#include "host/fit/local_search.hpp"

namespace rig::fit {

namespace {

constexpr double kBadCost = 1e3;  // a point whose rig is not valid, or whose replay broke
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kNoiseSeeds = 4;
constexpr std::size_t kScanned = 3;     // variables scanned in step 1
constexpr std::size_t kHeldValues = 4;  // per parameter in step 5: near either side, far either side
constexpr double kFarFactor = 2;        // the far held values: half and twice the value
constexpr double kFarBalance = 0.12;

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

// Lower cost first, equal costs (the broken replays' kBadCost) by their point: the threads finish in
// any order, and the fit must not depend on it.
bool before(const Point& a, const Point& b) {
    return a.cost < b.cost || (a.cost == b.cost && a.x < b.x);
}

// The recording's plan with the release where the point puts it.
ReplayPlan planned(const Target& t, const FitModel& m, const std::vector<double>& x) {
    ReplayPlan plan = t.plan;
    if (t.rec.held_tilt_deg) plan.release_after_first_line_s += m.release_shift_at(x);
    return plan;
}

// The work of one fit: the target, the model, and the count of simulations for the progress line.
class Search {
  public:
    Search(const Target& t, const FitModel& m, const FitRunOptions& o)
        : t_(t), m_(m), o_(o), memo_([this](const std::vector<double>& x) { return simulate(x); }) {}

    // The cost at a point of the search, simulated once however often or from however many threads
    // it is asked for.
    double cost(const std::vector<double>& x) { return memo_(x); }

    // The cost at x with other sensor noise: not a candidate of the search.
    double cost_with_noise(const std::vector<double>& x, std::uint64_t seed) {
        return simulated_cost(x, seed);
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
    std::vector<Point> seen() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }

  private:
    // kBadCost for a rig that is not valid or a replay that broke.
    double simulated_cost(const std::vector<double>& x, std::uint64_t seed) {
        sims_.fetch_add(1);
        sim::RigParams rig;
        try {
            rig = m_.rig_at(x);
            rig.validate();
        } catch (const std::exception&) {
            return kBadCost;
        }
        try {
            ReplayPlan plan = planned(t_, m_, x);
            if (seed) plan.seed = seed;
            return compare(t_, replay(plan, rig, m_.tilt_at(x), t_.fit_lines)).cost;
        } catch (const FitError&) {
            return kBadCost;
        }
    }

    double simulate(const std::vector<double>& x) {
        const double c = simulated_cost(x, 0);
        std::lock_guard<std::mutex> g(mu_);
        if (before({x, c}, best_)) best_ = {x, c};
        seen_.push_back({x, c});
        return c;
    }

    const Target& t_;
    const FitModel& m_;
    const FitRunOptions& o_;
    std::atomic<std::size_t> sims_{0};
    std::mutex mu_;
    Point best_;
    std::vector<Point> seen_;  // every point of the search with its cost
    Memo memo_;
};

Box box_of(const std::vector<SearchVariable>& v, double step) {
    Box b;
    for (const auto& var : v) {
        b.lo.push_back(var.lo);
        b.hi.push_back(var.hi);
        b.step.push_back(step * (var.hi - var.lo));
    }
    return b;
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
    if (v.name == "release_shift_s") return 0.003;
    return 0.05 * (v.hi - v.lo);
}

double field_of(const sim::RigParams& r, const std::string& name) {
    for (const auto& f : sim::RigParams::fields())
        if (name == f.name) return r.*(f.member);
    return 0;
}

// How far from its value a parameter may lie and still count as that value: kDeterminedWithin of it,
// the balance (often 0) on an absolute scale.
double allowed_deviation(const std::string& name, double value) {
    return name == "thrust_balance" ? kBalanceWithin : kDeterminedWithin * std::fabs(value);
}

// x with variable i moved so that the parameter takes `value` (every parameter moves one way with the
// variable that sets it); empty when no point of the variable's range gives it.
std::optional<std::vector<double>> hold(const FitModel& m, const std::vector<SearchVariable>& v,
                                        std::vector<double> x, std::size_t i, const std::string& name,
                                        double value) {
    auto at = [&](double xi) {
        x[i] = xi;
        return field_of(m.rig_at(x), name) - value;
    };
    double lo = v[i].lo, hi = v[i].hi;
    const double flo = at(lo), fhi = at(hi);
    if (flo * fhi > 0) return std::nullopt;
    const bool rising = fhi > flo;
    for (int k = 0; k < 60; ++k) {
        const double mid = 0.5 * (lo + hi);
        ((at(mid) < 0) == rising ? lo : hi) = mid;
    }
    x[i] = 0.5 * (lo + hi);
    return x;
}

}  // namespace

std::size_t SearchBudget::simulations(std::size_t profiled) const {
    return kScanned * grid + sample + starts * local + kHeldValues * profiled * profile;
}

namespace {
std::size_t profiled(const FitModel& model) {
    std::size_t k = 0;
    for (const auto& role : model.roles())
        if (!role.fixed && role.determined && model.variable_of(role.name)) ++k;
    return k;
}
}  // namespace

std::size_t expected_simulations(const FitModel& model, const SearchBudget& b) {
    return b.simulations(profiled(model)) + 2 * model.variables().size() + kNoiseSeeds + 2;
}

FitResult run_fit(const Target& given, const FitModel& model, const FitRunOptions& o) {
    const double t0 = now_s();
    // Every replay with the recording's own sensor noise, measured on its held stretch at the start.
    Target target = given;
    const NoiseEstimate noise =
        estimate_noise(target, model.rig_at(model.start_point()), model.tilt_at(model.start_point()));
    target.plan.noise_scale = noise.scale;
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

    // 1. Scans of the variables that shape the cycle most, one after the other, each over its whole
    // range with the others at the best point so far: the thrust ratio (the rest at the start), then
    // the gravity ratio and the motor lag.
    auto index_of = [&](const char* name) {
        for (std::size_t i = 0; i < n; ++i)
            if (v[i].name == name) return i;
        return n;
    };
    const std::size_t thrust = index_of("thrust ratio");
    double lo_t = thrust < n ? v[thrust].lo : 0, hi_t = thrust < n ? v[thrust].hi : 0;
    for (const char* name : {"thrust ratio", "gravity ratio", "motor_tau_s"}) {
        const std::size_t i = index_of(name);
        if (i == n || o.budget.grid == 0) continue;
        const std::vector<double> from = s.best().cost < kInf ? s.best().x : x0;
        std::vector<std::vector<double>> xs;
        for (std::size_t k = 0; k < o.budget.grid; ++k) {
            auto x = from;
            x[i] = v[i].lo +
                   (v[i].hi - v[i].lo) * (static_cast<double>(k) + 0.5) / static_cast<double>(o.budget.grid);
            xs.push_back(x);
        }
        s.parallel(xs.size(), std::string(name) + " scan", [&](std::size_t k) { add(xs[k], s.cost(xs[k])); });
        if (i == thrust) {
            const double b = s.best().x[thrust];
            lo_t = std::max(v[thrust].lo, b - 1.5);
            hi_t = std::min(v[thrust].hi, b + 1.5);
        }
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
    std::sort(pts.begin(), pts.end(), before);
    std::vector<Point> starts;
    for (const auto& p : pts) {
        if (starts.size() >= o.budget.starts) break;
        if (std::none_of(starts.begin(), starts.end(), [&](const Point& q) { return close(p.x, q.x, v); }))
            starts.push_back(p);
    }
    {
        const Box box = box_of(v, 0.05);
        std::vector<std::function<void()>> tasks;
        for (const auto& start : starts) {
            for (const auto& x : start_model_points(box, start.x, o.budget.local))
                tasks.push_back([&s, x] { s.cost(x); });
            tasks.push_back([&, x = start.x] {
                minimize(box, x, o.budget.local, [&](const auto& y) { return s.cost(y); });
            });
        }
        s.parallel(tasks.size(), "local searches", [&](std::size_t k) { tasks[k](); });
    }

    // 4. Sensitivity at the best point, against the cost's own scatter: the best point replayed with
    // other sensor noise shows how much of the match is chance (a rig whose motion is chaotic matches
    // its recording line for line only by luck). It runs beside the profiles of step 5, which start
    // from the same best point.
    const Point first_best = s.best();
    const std::vector<Point> tried = s.seen();
    std::vector<double> plus(n), minus(n), other_noise(kNoiseSeeds);
    std::vector<std::function<void()>> tasks;
    for (std::size_t k = 0; k < 2 * n + kNoiseSeeds; ++k)
        tasks.push_back([&, k] {
            if (k >= 2 * n) {
                other_noise[k - 2 * n] = s.cost_with_noise(first_best.x, 1000 + k);
                return;
            }
            const std::size_t i = k / 2;
            auto x = first_best.x;
            x[i] += (k % 2 ? -1 : 1) * probe_step(v[i]);
            (k % 2 ? minus : plus)[i] = s.cost(x);
        });
    // 5. Profiles: each parameter the model can give held near its value (kDeterminedWithin either
    // side) and far from it while the search moves the others. A second basin, or a trade between two
    // parameters that the curvature at one point cannot see, shows as a held rig that matches as well as the
    // best.
    struct Profile {
        std::size_t role, var;
        double value;
    };
    std::vector<Profile> profiles;
    const sim::RigParams first_rig = model.rig_at(first_best.x);
    for (std::size_t k = 0; k < model.roles().size(); ++k) {
        const auto& role = model.roles()[k];
        const auto var = model.variable_of(role.name);
        if (role.fixed || !role.determined || !var) continue;
        const double value = field_of(first_rig, role.name), d = allowed_deviation(role.name, value);
        for (double held : {value - d, value + d}) profiles.push_back({k, *var, held});
        // Far off too, where a second basin of a trade (a slower motor against a heavier beam) lies.
        if (role.name == "thrust_balance")
            for (double held : {value - kFarBalance, value + kFarBalance})
                profiles.push_back({k, *var, held});
        else
            for (double held : {value / kFarFactor, value * kFarFactor}) profiles.push_back({k, *var, held});
    }
    // Each profile starts from the best point tried so far whose parameter lies nearer the held value
    // than the best's does (the search has often been near the other basin already), else from the best:
    // a few steps of a local search do not cross from one basin to another.
    auto profile_start = [&](const Profile& pr) {
        const std::string& name = model.roles()[pr.role].name;
        const double value = field_of(first_rig, name), half = std::fabs(pr.value - value) / 2;
        const Point* start = nullptr;
        for (const auto& q : tried)
            if (std::fabs(field_of(model.rig_at(q.x), name) - pr.value) < half &&
                (!start || before(q, *start)))
                start = &q;
        return start ? start->x : first_best.x;
    };
    for (const Profile& pr : profiles) {
        const std::string& name = model.roles()[pr.role].name;
        const std::vector<double> from = profile_start(pr);
        Box box;
        std::vector<double> y;
        for (std::size_t i = 0; i < n; ++i) {
            if (i == pr.var) continue;
            box.lo.push_back(v[i].lo);
            box.hi.push_back(v[i].hi);
            box.step.push_back(0.02 * (v[i].hi - v[i].lo));
            y.push_back(from[i]);
        }
        // The point of the whole space with the others at yy and the parameter at its held value.
        auto held = [&model, &v, from, var = pr.var, name, value = pr.value](const std::vector<double>& yy) {
            std::vector<double> x(from.size());
            for (std::size_t i = 0, j = 0; i < x.size(); ++i) x[i] = i == var ? from[i] : yy[j++];
            return hold(model, v, x, var, name, value);
        };
        if (!held(y)) continue;  // the held value lies outside the search's range
        for (const auto& yy : start_model_points(box, y, o.budget.profile))
            if (const auto x = held(yy)) tasks.push_back([&s, x = *x] { s.cost(x); });
        tasks.push_back([&s, &o, box, y, held] {
            minimize(box, y, o.budget.profile, [&](const std::vector<double>& yy) {
                const auto x = held(yy);
                return x ? s.cost(*x) : kBadCost;
            });
        });
    }
    s.parallel(tasks.size(), "sensitivity and profiles", [&](std::size_t k) { tasks[k](); });

    double mean = first_best.cost, sq = 0;
    for (double c : other_noise) mean += c;
    mean /= static_cast<double>(kNoiseSeeds + 1);
    sq = (first_best.cost - mean) * (first_best.cost - mean);
    for (double c : other_noise) sq += (c - mean) * (c - mean);
    const double scatter = std::sqrt(sq / static_cast<double>(kNoiseSeeds));
    // The rise in cost that counts: kWorseBy of the match, or twice what the noise alone moves it.
    const double rise = std::max(kWorseBy * std::max(mean, kMinCostFloor), 2 * scatter);
    std::vector<double> width(n, kInf);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = probe_step(v[i]);
        const double curv = (plus[i] + minus[i] - 2 * first_best.cost) / (2 * d * d);
        if (curv > 0) width[i] = std::sqrt(rise / curv);
        const bool at_edge = first_best.x[i] <= v[i].lo + 1e-9 || first_best.x[i] >= v[i].hi - 1e-9;
        if (at_edge) width[i] = kInf;
    }

    const std::vector<Point> seen = s.seen();
    const Point best = s.best();
    const double near_best = best.cost + rise;
    // The sensitivity and the profiles were centred on the best after the local searches. When the
    // profiles found a match better than that by more than the rise, it was no minimum: neither the
    // curvature there nor the held rigs around it say how far the final best may stray.
    const bool still_improving = best.cost < first_best.cost - rise;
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
            // The widest a rig matching within `rise` of the best strays from it, over every point
            // the search tried (the profiles' held ones among them).
            double span = 0, span_at = p.value;
            for (const auto& q : seen) {
                if (q.cost > near_best) continue;
                const double at = field_of(model.rig_at(q.x), role.name), d = std::fabs(at - p.value);
                if (d > span || (d == span && at < span_at)) span = d, span_at = at;
            }
            const double allowed = allowed_deviation(role.name, p.value);
            p.half_width = std::max(std::sqrt(sq), span);
            char b[300];
            if (p.determined && still_improving) {
                p.determined = false;
                std::snprintf(b, sizeof b,
                              "the search was still finding better matches as it checked them (cost %.4g "
                              "after the local searches, %.4g in the end), so the check around its best "
                              "does not hold",
                              first_best.cost, best.cost);
                p.why_not = b;
            } else if (p.determined && span >= allowed * (1 - 1e-6)) {
                p.determined = false;
                std::snprintf(b, sizeof b,
                              "the recording does not pin it: a rig with %s=%.4g matches as well as the best "
                              "(within 10 %% or the sensor noise's scatter)",
                              role.name.c_str(), span_at);
                p.why_not = b;
            } else if (p.determined && !(p.half_width <= allowed)) {
                p.determined = false;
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
    r.release_shift_s = model.release_shift_at(best.x);
    r.final_lines = replay(planned(target, model, best.x), r.rig, r.tilt_deg, target.lines());
    r.final_match = compare(target, r.final_lines);
    // A replay's lines do not depend on how many follow them: the fit's first lines are the best's.
    r.fit_match = compare(target, std::vector<ReplayLine>(
                                      r.final_lines.begin(),
                                      r.final_lines.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                  target.fit_lines, r.final_lines.size()))));
    r.best_cost = best.cost;
    r.noise_scatter = scatter;
    r.first_best_cost = first_best.cost;
    r.rise = rise;
    r.noise = noise;
    r.simulations = s.simulations() + 1 + (noise.measured ? 1 : 0);
    r.wall_s = now_s() - t0;
    return r;
}

}  // namespace rig::fit
