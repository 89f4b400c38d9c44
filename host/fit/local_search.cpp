/*
 * Runs a bounded NLopt search that stops after a set number of cost evaluations, and caches costs
 * so that threads can share them. The dry run calls the same minimize as the real search, with a
 * recording objective, so both produce identical leading points. Those points match the cache's
 * exact keys only if box and start are the same in both runs.
 */
#include "host/fit/local_search.hpp"

#include <exception>

#include <nlopt.hpp>

namespace rig::fit {

namespace {

struct Budgeted {
    const Objective* f;
    std::size_t left;
};

double budgeted(const std::vector<double>& x, std::vector<double>&, void* data) {
    auto* d = static_cast<Budgeted*>(data);
    // Checked before the call, so f runs at most `evals` times; the throw ends optimize().
    if (d->left == 0) throw nlopt::forced_stop();
    --d->left;
    return (*d->f)(x);
}

}  // namespace

void minimize(const Box& box, std::vector<double> from, std::size_t evals, const Objective& f) {
    const unsigned n = static_cast<unsigned>(box.lo.size());
    if (n == 0 || evals == 0) return;
    // BOBYQA needs at least two variables.
    nlopt::opt opt(n >= 2 ? nlopt::LN_BOBYQA : nlopt::LN_COBYLA, n);
    opt.set_lower_bounds(box.lo);
    opt.set_upper_bounds(box.hi);
    opt.set_initial_step(box.step);
    opt.set_xtol_rel(1e-4);
    Budgeted data{&f, evals};
    opt.set_min_objective(budgeted, &data);
    double c = 0;
    try {
        opt.optimize(from, c);
    } catch (const std::exception&) {
        // forced_stop at the budget, or NLopt's round-off limit: the best point so far stands
    }
}

std::vector<std::vector<double>> start_model_points(const Box& box, const std::vector<double>& from,
                                                    std::size_t evals) {
    const std::size_t n = box.lo.size();
    // COBYLA's (one variable) second point depends on the first cost: only the start is foreseen.
    const std::size_t foreseen = std::min(evals, n >= 2 ? 2 * n + 1 : 1);
    std::vector<std::vector<double>> points;
    minimize(box, from, foreseen, [&](const std::vector<double>& x) {
        points.push_back(x);
        return 0.0;
    });
    return points;
}

double Memo::operator()(const std::vector<double>& x) {
    std::unique_lock<std::mutex> lk(mu_);
    auto [it, fresh] = entries_.try_emplace(x, nullptr);
    if (!fresh) {
        const std::shared_ptr<Entry> e = it->second;
        ready_.wait(lk, [&] { return e->ready; });
        if (e->error) std::rethrow_exception(e->error);
        return e->value;
    }
    auto e = std::make_shared<Entry>();
    // Stored before unlocking, so a second caller finds an entry to wait on, not null.
    it->second = e;
    // f_ runs unlocked, letting different points evaluate at once.
    lk.unlock();
    double value = 0;
    std::exception_ptr error;
    try {
        value = f_(x);
    } catch (...) {
        error = std::current_exception();
    }
    lk.lock();
    e->value = value;
    e->error = error;
    e->ready = true;
    // Waiters for all points share ready_, so each must wake and check its own entry.
    ready_.notify_all();
    lk.unlock();
    if (error) std::rethrow_exception(error);
    return value;
}

std::size_t Memo::evaluated() const {
    std::lock_guard<std::mutex> g(mu_);
    // Counts points still being evaluated and those whose evaluation threw.
    return entries_.size();
}

}  // namespace rig::fit
