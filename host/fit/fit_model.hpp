#pragma once
// What a recording can tell about a rig, and the search space of a fit.
//
// The beam obeys J·dω/dt = arm·T_max·(s4·n4² − s2·n2²) + m·g·h·sin φ − c·ω, with the rotor speeds n
// following the ESC throttles through the motor lag τ and s2, s4 the uneven pair's shares. Divided by
// J, the motion depends only on three ratios and the lag:
//   thrust:  arm·T_max / J   (angular acceleration at full differential thrust)
//   damping: c / J           (the damping rate)
//   gravity: m·g·h / J       (the pendulum term)
// so a recording determines those, and a parameter only where the ratio's other terms are known: fixed
// by the user, or determined by another ratio. What remains is "not determined", and the message names
// the parameter that would settle it.
//
// Search variables: ln(thrust ratio), ln(damping ratio), the gravity ratio over the thrust ratio
// (dimensionless: the pendulum torque at 90° over the full differential thrust), ln τ, the balance, and
// every other freed field on its own range; the tilt too when the recording has no held plateau. A
// beam let go from a held plateau leaves it in the reported roll some milliseconds after the hand let go
// (the estimator's lag, the sensor's noise on the plateau): the release's shift from the recording's
// estimate is searched too, kReleaseEarlierS before it to kReleaseLaterS after.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/rig/rig_params.hpp"

namespace rig::fit {

inline constexpr double kReleaseEarlierS = 0.04;
inline constexpr double kReleaseLaterS = 0.02;

struct FitChoices {
    sim::RigParams start;               // --params START.json, or the defaults
    std::map<std::string, double> fix;  // --fix NAME=VALUE
    std::vector<std::string> free;      // --free NAME
};

struct SearchVariable {
    std::string name;  // "thrust ratio", "motor_tau_s", "tilt_deg", ...
    double lo, hi;     // bounds in search units
    double start;
};

// How one rig-file parameter comes out of a fit.
struct ParameterRole {
    std::string name;
    bool fixed = false;       // held at its fixed or start value
    bool determined = false;  // the fit gives it (else: not determined, held or solved with an assumed term)
    std::string why_not;      // for a free parameter that is not determined: what must be fixed
};

class FitModel {
  public:
    // Applies the fixes and frees; throws FitError for an unknown name, a value out of range,
    // contradictory fixes (the same name twice with two values, fixed and freed at once, fixes that break
    // the rig's relations).
    FitModel(const FitChoices& c, double stop_deg_for_tilt, bool fit_tilt, double tilt_start_deg,
             bool fit_release = false);

    const std::vector<SearchVariable>& variables() const { return vars_; }
    // The rig and tilt at a point of the search space.
    sim::RigParams rig_at(const std::vector<double>& x) const;
    double tilt_at(const std::vector<double>& x) const;
    // Seconds the release lies after the recording's estimate of it (0 unless fitted).
    double release_shift_at(const std::vector<double>& x) const;
    std::vector<double> start_point() const;
    // Every parameter the fit frees or that a ratio involves, in the rig file's order.
    const std::vector<ParameterRole>& roles() const { return roles_; }
    // The search variable that sets a parameter when the others stay: its own, or the ratio it is solved
    // from. Empty for a parameter the search does not move.
    std::optional<std::size_t> variable_of(const std::string& parameter) const;
    // The three ratios at a rig, in the order thrust, damping, gravity.
    static std::vector<double> ratios(const sim::RigParams& r);

  private:
    struct Solve {
        int ratio;         // 0 thrust, 1 damping, 2 gravity
        std::string term;  // the parameter it gives
    };
    sim::RigParams base_;
    std::vector<SearchVariable> vars_;
    std::vector<Solve> solves_;  // in order
    std::vector<bool> ratio_fitted_ = {false, false, false};
    std::vector<std::string> direct_;  // freed fields searched on their own ranges
    std::vector<ParameterRole> roles_;
    bool fit_tilt_;
    double tilt_start_;
    std::optional<std::size_t> tilt_var_, release_var_;
};

}  // namespace rig::fit
