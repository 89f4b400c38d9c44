/*
 * Translates between the plain vector a search works on and a full set of rig parameters. The
 * motion gives three ratios of parameters rather than the parameters themselves, so the
 * constructor decides which parameter each ratio is solved for, which ones keep their start value,
 * and which are searched directly. It records that as a list of solves and a list of bounded
 * variables. The other methods read the vector by position: fitted ratios first, then direct
 * parameters, then tilt, then release shift. A change to that order must be made in all of them
 * together.
 */
#include "host/fit/fit_model.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "host/fit/recording.hpp"
#include "sim/rig/rig_physics.hpp"

namespace rig::fit {

namespace {

using sim::RigParams;
constexpr double kG = sim::RigPhysics::kGravity;

// What a fit frees unless told otherwise: what a ruler and a scale do not give.
const std::vector<std::string> kFreeByDefault = {"inertia_kgm2", "damping_nms", "com_height_m",
                                                 "max_thrust_n", "motor_tau_s", "thrust_balance"};
constexpr double kTiltSearchDeg = 6;
const char* const kRatioNames[3] = {"arm_m·max_thrust_n/inertia_kgm2", "damping_nms/inertia_kgm2",
                                    "mass_kg·g·com_height_m/(arm_m·max_thrust_n)"};
// The rig fields in each ratio, in the same order as the values from ratios(); one of them being
// free makes the ratio unknown.
const std::vector<std::string> kRatioTerms[3] = {{"max_thrust_n", "inertia_kgm2", "arm_m"},
                                                 {"damping_nms", "inertia_kgm2"},
                                                 {"com_height_m", "mass_kg", "arm_m", "max_thrust_n"}};
// The terms each ratio can be solved for (the gravity ratio only for the height: solved for a mass or a
// lever it divides by a height that may be near 0).
const std::vector<std::string> kSolvable[3] = {
    {"max_thrust_n", "inertia_kgm2", "arm_m"}, {"damping_nms", "inertia_kgm2"}, {"com_height_m"}};

// Returns a reference into r itself, so assigning to the result changes the rig.
double& field(RigParams& r, const std::string& name) {
    for (const auto& f : RigParams::fields())
        if (name == f.name) return r.*(f.member);
    throw FitError("no rig parameter \"" + name + "\"");
}
double field(const RigParams& r, const std::string& name) {
    // The cast is harmless here because the value is only read and returned as a copy.
    return field(const_cast<RigParams&>(r), name);
}

bool known_field(const std::string& name) {
    for (const auto& f : RigParams::fields())
        if (name == f.name) return true;
    return false;
}

std::string field_list() {
    std::string s;
    for (const auto& f : RigParams::fields()) s += (s.empty() ? "" : ", ") + std::string(f.name);
    return s;
}

}  // namespace

// Inertia, arm and maximum thrust are divisors, so none of them may be zero.
std::vector<double> FitModel::ratios(const RigParams& r) {
    return {r.arm_m * r.max_thrust_n / r.inertia_kgm2, r.damping_nms / r.inertia_kgm2,
            r.mass_kg * kG * r.com_height_m / (r.arm_m * r.max_thrust_n)};
}

// The steps build on each other: the free set and the held values come first, then the solves,
// then the variables with their bounds, then the start point, and last the roles reported for each
// parameter.
FitModel::FitModel(const FitChoices& c, double stop_deg, bool fit_tilt, double tilt_start_deg,
                   bool fit_release)
    : base_(c.start), fit_tilt_(fit_tilt), tilt_start_(tilt_start_deg) {
    std::set<std::string> free(kFreeByDefault.begin(), kFreeByDefault.end());
    // Names given here add to the default free set; they do not replace it.
    for (const auto& name : c.free) {
        if (!known_field(name))
            throw FitError("--free " + name + ": no such rig parameter; the rig file has " + field_list());
        if (c.fix.count(name))
            throw FitError("--fix " + name + " and --free " + name +
                           " contradict each other: a parameter is either held or fitted");
        if (name == "step_s")
            throw FitError("--free step_s: the integrator's step is not a property of the rig");
        free.insert(name);
    }
    // A held value goes into the base rig and its name leaves the free set, which is how a
    // parameter that is free by default gets held.
    for (const auto& [name, value] : c.fix) {
        if (!known_field(name))
            throw FitError("--fix " + name + ": no such rig parameter; the rig file has " + field_list());
        try {
            base_.set_field(name, value);
        } catch (const sim::RigParamError& e) {
            throw FitError(std::string("--fix ") + e.what());
        }
        free.erase(name);
    }
    try {
        // Checked once all held values are in, since values that are each acceptable may not fit
        // together.
        base_.validate();
    } catch (const sim::RigParamError& e) {
        throw FitError(std::string("the --fix values and the start parameters contradict each other: ") +
                       e.what());
    }

    // Which ratio gives which parameter: a ratio with one unknown term gives it; with several, all but
    // one keep their start value and none of them is determined.
    std::set<std::string> unknown;
    for (int k = 0; k < 3; ++k)
        for (const auto& t : kRatioTerms[k])
            if (free.count(t)) unknown.insert(t);
    std::set<std::string> undetermined;
    std::map<std::string, std::string> why;
    std::vector<bool> done(3, false);
    // Each round that makes progress finishes at least one ratio, so the loop ends. With the
    // default free set and inertia_kgm2 fixed, one pass is enough: the first ratio gives
    // max_thrust_n, the second damping_nms, and the third com_height_m, because the thrust is no
    // longer unknown by then.
    for (bool progress = true; progress;) {
        progress = false;
        for (int k = 0; k < 3; ++k) {
            if (done[k]) continue;
            std::vector<std::string> u;
            for (const auto& t : kRatioTerms[k])
                if (unknown.count(t)) u.push_back(t);
            if (u.empty()) {
                done[k] = true;
                continue;
            }
            // A ratio with several unknowns waits, as solving another ratio may leave it with one.
            if (u.size() != 1) continue;
            const auto& s = kSolvable[k];
            // A lone unknown that this ratio may not be solved for, such as mass_kg, is left to
            // the fallback below, which holds it at its start value.
            if (std::find(s.begin(), s.end(), u[0]) == s.end()) continue;
            // The order of this list matters: a later solve may use a value that an earlier one
            // produced, and rig_at() replays them in the same order.
            solves_.push_back({k, u[0]});
            ratio_fitted_[static_cast<std::size_t>(k)] = true;
            unknown.erase(u[0]);
            for (const auto& t : kRatioTerms[k])
                if (undetermined.count(t)) {
                    undetermined.insert(u[0]);
                    why[u[0]] = "it follows from " + t + ", which is not determined";
                }
            done[k] = progress = true;
        }
        if (progress || unknown.empty()) continue;
        // Stuck: the first ratio with several unknown terms keeps all but its first solvable one.
        for (int k = 0; k < 3 && !progress; ++k) {
            if (done[k]) continue;
            std::vector<std::string> u;
            for (const auto& t : kRatioTerms[k])
                if (unknown.count(t)) u.push_back(t);
            std::string solve;
            for (const auto& t : kSolvable[k])
                if (unknown.count(t)) {
                    solve = t;
                    break;
                }
            if (u.size() < 2 && !solve.empty()) continue;
            std::string names;
            for (const auto& t : u) names += (names.empty() ? "" : " or ") + t;
            for (const auto& t : u) {
                // With the default free set, the first ratio is stuck on thrust and inertia.
                // Inertia is held at its start value and thrust is solved from it, after which
                // damping and centre-of-mass height each become the single unknown of their own
                // ratio.
                if (t == solve) continue;
                unknown.erase(t);
                undetermined.insert(t);
                why[t] = std::string("the recording gives only ") + kRatioNames[k] + "; fix " + names;
            }
            if (!solve.empty()) {
                unknown.erase(solve);
                // The solved term is undetermined too: its value is right only relative to the
                // start values that were kept.
                undetermined.insert(solve);
                why[solve] = std::string("the recording gives only ") + kRatioNames[k] + "; fix " + names;
                solves_.push_back({k, solve});
                ratio_fitted_[static_cast<std::size_t>(k)] = true;
            }
            done[k] = progress = true;
        }
    }

    // The first two ratios are searched as logarithms, so equal steps are equal factors across
    // their wide ranges. The gravity ratio stays linear because its range includes zero and
    // negative values. The zero starts are placeholders, filled in once the list is complete.
    if (ratio_fitted_[0]) vars_.push_back({"thrust ratio", std::log(0.3), std::log(3000.0), 0});
    if (ratio_fitted_[1]) vars_.push_back({"damping ratio", std::log(0.02), std::log(300.0), 0});
    if (ratio_fitted_[2]) vars_.push_back({"gravity ratio", -1.2, 1.2, 0});
    std::set<std::string> ratio_terms;
    for (const auto& t : kRatioTerms) ratio_terms.insert(t.begin(), t.end());
    for (const auto& f : RigParams::fields()) {
        const std::string n = f.name;
        // What remains is free and in no ratio, so it becomes a variable of its own, in the order
        // of the rig's fields rather than of the options.
        if (!free.count(n) || ratio_terms.count(n)) continue;
        direct_.push_back(n);
        if (n == "motor_tau_s")
            vars_.push_back({n, std::log(0.004), std::log(0.4), 0});
        else if (n == "thrust_balance")
            vars_.push_back({n, -0.45, 0.45, 0});
        else
            vars_.push_back({n, f.lo, f.hi, 0});
    }
    // The tilt: the estimator has settled near it within the first few polls, so only a few degrees
    // either side of that first estimate are searched.
    if (fit_tilt_) {
        tilt_var_ = vars_.size();
        // The window is cut one degree short of the stop: with a stop at 20 and a first estimate
        // of 17, it runs from 11 to 19.
        vars_.push_back({"tilt_deg", std::max(-(stop_deg - 1), tilt_start_ - kTiltSearchDeg),
                         std::min(stop_deg - 1, tilt_start_ + kTiltSearchDeg), 0});
    }
    if (fit_release) {
        release_var_ = vars_.size();
        vars_.push_back({"release_shift_s", -kReleaseEarlierS, kReleaseLaterS, 0});
    }
    // Must come after the last variable is added, since the start point is clamped to the bounds
    // in that list.
    const auto x0 = start_point();
    for (std::size_t i = 0; i < vars_.size(); ++i) vars_[i].start = x0[i];

    for (const auto& f : RigParams::fields()) {
        const std::string n = f.name;
        // Ratio terms get a role even when held, because solved values depend on them; a held
        // parameter outside the ratios gets none.
        if (!free.count(n) && !ratio_terms.count(n)) continue;
        ParameterRole role{n, !free.count(n), false, ""};
        if (!role.fixed) {
            role.determined = !undetermined.count(n) && !unknown.count(n);
            if (unknown.count(n)) role.why_not = "no ratio of the motion involves it alone";
            if (why.count(n)) role.why_not = why[n];
        }
        roles_.push_back(role);
    }
}

// Builds the vector from the base rig, held values included, pushing entries in the same order as
// the constructor added the variables.
std::vector<double> FitModel::start_point() const {
    const auto r = ratios(base_);
    std::vector<double> x;
    if (ratio_fitted_[0]) x.push_back(std::log(r[0]));
    // A rig without damping has a ratio of 0, whose logarithm is not finite, so the variable's
    // lower bound is used instead.
    if (ratio_fitted_[1]) x.push_back(std::log(std::max(r[1], 0.02)));
    if (ratio_fitted_[2]) x.push_back(r[2]);
    for (const auto& n : direct_) {
        const double v = field(base_, n);
        x.push_back(n == "motor_tau_s" ? std::log(v) : v);
    }
    if (fit_tilt_) x.push_back(tilt_start_);
    if (release_var_) x.push_back(0);
    // A start rig outside the search range begins at the nearest bound: a thrust ratio of 5000
    // starts at 3000.
    for (std::size_t i = 0; i < x.size() && i < vars_.size(); ++i)
        x[i] = std::clamp(x[i], vars_[i].lo, vars_[i].hi);
    return x;
}

// Starts from the base rig, so whatever is neither solved nor direct keeps its held or start
// value. Tilt and release shift are not rig parameters and have their own accessors.
RigParams FitModel::rig_at(const std::vector<double>& x) const {
    RigParams r = base_;
    std::size_t i = 0;
    double ratio[3] = {0, 0, 0};
    // Only fitted ratios take an entry from x, so the index moves on only for those.
    for (int k = 0; k < 3; ++k)
        if (ratio_fitted_[static_cast<std::size_t>(k)]) ratio[k] = k == 2 ? x[i++] : std::exp(x[i++]);
    for (const auto& s : solves_) {
        // Writing through this reference updates r at once, so the next solve sees it. With arm
        // 0.2 and inertia 0.02, a thrust ratio of 50 gives a thrust of 50 * 0.02 / 0.2 = 5.
        double& v = field(r, s.term);
        if (s.ratio == 0) {
            if (s.term == "inertia_kgm2") v = r.arm_m * r.max_thrust_n / ratio[0];
            if (s.term == "max_thrust_n") v = ratio[0] * r.inertia_kgm2 / r.arm_m;
            if (s.term == "arm_m") v = ratio[0] * r.inertia_kgm2 / r.max_thrust_n;
        } else if (s.ratio == 1) {
            if (s.term == "damping_nms") v = ratio[1] * r.inertia_kgm2;
            if (s.term == "inertia_kgm2") v = r.damping_nms / ratio[1];
        } else {
            // No check of the term is needed: com_height_m is the only one this ratio is ever
            // solved for.
            v = ratio[2] * r.arm_m * r.max_thrust_n / (r.mass_kg * kG);
        }
    }
    for (const auto& n : direct_) {
        const double v = x[i++];
        field(r, n) = n == "motor_tau_s" ? std::exp(v) : v;
    }
    return r;
}

// Gives the position in x that drives a parameter; a solved parameter answers with its ratio's
// position. With the default free set, max_thrust_n is 0, damping_nms 1 and com_height_m 2, direct
// parameters start at 3, and inertia_kgm2 has none because it is held.
std::optional<std::size_t> FitModel::variable_of(const std::string& parameter) const {
    std::size_t i = 0;
    std::optional<std::size_t> ratio_var[3];
    for (std::size_t k = 0; k < 3; ++k)
        if (ratio_fitted_[k]) ratio_var[k] = i++;
    for (const auto& n : direct_) {
        if (n == parameter) return i;
        ++i;
    }
    for (const auto& s : solves_)
        if (s.term == parameter) return ratio_var[static_cast<std::size_t>(s.ratio)];
    return std::nullopt;
}

// When the tilt is not fitted, the estimate given to the constructor stands for every x.
double FitModel::tilt_at(const std::vector<double>& x) const {
    return tilt_var_ ? x[*tilt_var_] : tilt_start_;
}

// Without a fitted release the shift is zero, whatever x holds.
double FitModel::release_shift_at(const std::vector<double>& x) const {
    return release_var_ ? x[*release_var_] : 0.0;
}

}  // namespace rig::fit
