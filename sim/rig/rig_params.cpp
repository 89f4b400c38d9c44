#include "sim/rig/rig_params.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/io/input_file.hpp"
#include "common/io/json_text.hpp"

namespace sim {

namespace {

using P = RigParams;

// Ranges are wide enough for any rig that fits on a bench, narrow enough to catch a unit mistake
// (grams for kilograms, milliseconds for seconds) or a value that would break the integrator.
const std::array<P::Field, 18> kFields{{
    {"inertia_kgm2", "kg·m²", &P::inertia_kgm2, 0, 10, true, false,
     "moment of inertia about the pivot; default: 1 m beam 1.0 kg·(1 m)²/12 + two 0.5 kg end blocks at "
     "0.5 m, about 0.335"},
    {"arm_m", "m", &P::arm_m, 0, 2, true, false,
     "pivot axis to each motor's thrust line; default: motors at the ends of a 1 m beam"},
    {"mass_kg", "kg", &P::mass_kg, 0, 20, true, false,
     "mass that swings; default: beam 1.0 + end blocks with motor and ESC 2 x 0.5 + hub, board and "
     "damper 0.3"},
    {"com_height_m", "m", &P::com_height_m, -0.5, 0.5, false, false,
     "centre of mass above the pivot: negative hangs below (stable pendulum), 0 neutral, positive "
     "unstable; default 1 cm below"},
    {"damping_nms", "N·m·s/rad", &P::damping_nms, 0, 10, false, false,
     "viscous damping of the roll rate: the rotary oil damper on the pivot, bearings and propeller "
     "inflow; default 1.5 (damping time J/c about 0.22 s)"},
    {"stop_deg", "deg", &P::stop_deg, 0, 90, true, false, "end stops at plus and minus this roll angle"},
    {"stop_restitution", "", &P::stop_restitution, 0, 1, false, false,
     "rate kept (reversed) on hitting a stop: 0 a dead stop, 1 a perfect bounce; default 0.2, a rubber "
     "bumper"},
    {"max_thrust_n", "N", &P::max_thrust_n, 0, 50, true, false,
     "static thrust of one motor at full throttle; default: a 2204 motor with a 5\" prop on 2S, about "
     "250 g"},
    {"motor_tau_s", "s", &P::motor_tau_s, 0, 1, true, false,
     "first-order time constant of the rotor speed; default 30 ms, typical of a 5\" prop"},
    {"thrust_balance", "", &P::thrust_balance, -0.5, 0.5, false, false,
     "uneven pair: the CH4 motor gives (1 + b) and the CH2 motor (1 - b) times max_thrust_n at the same "
     "throttle; 0 a matched pair, -0.1 a CH4 motor 10 % weaker and a CH2 motor 10 % stronger"},
    {"esc_zero_pulse_s", "s", &P::esc_zero_pulse_s, 0.5e-3, 1.5e-3, false, false,
     "pulse at and below which an armed ESC gives throttle 0 (the idle dead band below it)"},
    {"esc_full_pulse_s", "s", &P::esc_full_pulse_s, 1.5e-3, 2.5e-3, false, false,
     "pulse at and above which the ESC gives full throttle"},
    {"esc_arm_pulse_s", "s", &P::esc_arm_pulse_s, 0.5e-3, 1.5e-3, false, false,
     "pulses at or below this count as throttle low for arming"},
    {"esc_arm_hold_s", "s", &P::esc_arm_hold_s, 0, 10, false, false,
     "time of unbroken low pulses before the ESC arms"},
    {"esc_loss_timeout_s", "s", &P::esc_loss_timeout_s, 0.05, 2, false, false,
     "no valid pulse for this long disarms the ESC; above two 20 ms periods, so that a pulse or two "
     "lost never disarms it"},
    {"sensor_y_m", "m", &P::sensor_y_m, -1, 1, false, false,
     "sensor position along the beam, positive toward the CH4 motor; 0 on the pivot axis"},
    {"sensor_z_m", "m", &P::sensor_z_m, -1, 1, false, false,
     "sensor height above the pivot axis when level; 0 on the pivot axis"},
    // From 1 µs: a finer step only costs time (a 1e-300 s step stalled the boot for minutes).
    {"step_s", "s", &P::step_s, 1e-6, 0.005, false, false, "fixed step of the RK4 integrator"},
}};

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

bool in_range(const P::Field& f, double v) {
    if (!std::isfinite(v)) return false;
    if (f.lo_open ? !(v > f.lo) : !(v >= f.lo)) return false;
    if (f.hi_open ? !(v < f.hi) : !(v <= f.hi)) return false;
    return true;
}

[[noreturn]] void fail(const std::string& name, const std::string& shown, const std::string& rule) {
    throw RigParamError("rig parameter \"" + name + "\" = " + shown + ": " + rule);
}

const P::Field& field_named(std::string_view name) {
    for (const auto& c : kFields) {
        if (name == c.name) return c;
    }
    std::string known;
    for (const auto& c : kFields) known += std::string(known.empty() ? "" : ", ") + c.name;
    throw RigParamError("rig parameter \"" + std::string(name) + "\" is unknown; known fields: " + known);
}

}  // namespace

std::span<const RigParams::Field> RigParams::fields() {
    return kFields;
}

std::string RigParams::range_text(const Field& f) {
    return std::string(f.lo_open ? "(" : "[") + num(f.lo) + ", " + num(f.hi) + (f.hi_open ? ")" : "]");
}

void RigParams::validate() const {
    for (const auto& f : kFields) {
        const double v = this->*(f.member);
        if (!in_range(f, v)) fail(f.name, num(v), "must be in " + range_text(f));
    }
    if (!(esc_full_pulse_s > esc_zero_pulse_s)) {
        fail("esc_full_pulse_s", num(esc_full_pulse_s),
             "must be greater than \"esc_zero_pulse_s\" (" + num(esc_zero_pulse_s) + ")");
    }
    // The RK4 step must resolve the beam's own time scales, or the integration blows up to infinity:
    // the damping time J/c (stable to about 2.8 steps per damping time; held to 2) and the pendulum's
    // time sqrt(J / |m g h|).
    if (damping_nms * step_s > 2 * inertia_kgm2) {
        fail("inertia_kgm2", num(inertia_kgm2),
             "too small for \"damping_nms\" " + num(damping_nms) + " at \"step_s\" " + num(step_s) +
                 ": the damping time J/c must be at least half the integration step (J >= " +
                 num(damping_nms * step_s / 2) + ")");
    }
    const double gravity_stiffness = std::fabs(mass_kg * 9.80665 * com_height_m);
    if (gravity_stiffness * step_s * step_s > inertia_kgm2) {
        fail("inertia_kgm2", num(inertia_kgm2),
             "too small for \"mass_kg\" " + num(mass_kg) + " at \"com_height_m\" " + num(com_height_m) +
                 " with \"step_s\" " + num(step_s) +
                 ": the pendulum time sqrt(J / |m g h|) must be at least "
                 "one integration step (J >= " +
                 num(gravity_stiffness * step_s * step_s) + ")");
    }
    if (esc_arm_pulse_s > esc_zero_pulse_s) {
        // A pulse that arms must not also spin the motor.
        fail("esc_arm_pulse_s", num(esc_arm_pulse_s),
             "must not exceed \"esc_zero_pulse_s\" (" + num(esc_zero_pulse_s) + ")");
    }
}

RigParams RigParams::from_json_text(std::string_view text) {
    nlohmann::json j;
    try {
        j = rig::io::parse_json(text, 1);  // one object of numbers
    } catch (const rig::io::JsonTextError& e) {
        if (e.reason() == rig::io::JsonTextError::Reason::TooDeep)
            throw RigParamError(
                "rig parameters: JSON nested deeper than allowed (at most 1 level of arrays and objects); "
                "expected one JSON object of field: number");
        throw RigParamError(std::string("rig parameters: ") + e.what());
    }
    if (!j.is_object()) throw RigParamError("rig parameters: expected a JSON object of field: number");
    RigParams p;
    for (const auto& [key, value] : j.items()) {
        const Field& f = field_named(key);
        if (!value.is_number()) fail(key, value.dump(), "must be a number in " + range_text(f));
        p.set_field(key, value.get<double>());
    }
    p.validate();
    return p;
}

void RigParams::set_field(std::string_view name, double value) {
    const Field& f = field_named(name);
    if (!in_range(f, value)) fail(f.name, num(value), "must be in " + range_text(f));
    this->*(f.member) = value;
}

RigParams RigParams::from_json_file(const std::string& path) {
    return rig::io::read_json_file<RigParamError>(path, rig::io::kJsonFileMaxBytes, "a rig parameter file",
                                                  "rig parameter file \"" + path + "\"", from_json_text);
}

std::string RigParams::to_json() const {
    nlohmann::ordered_json j;
    for (const auto& f : kFields) j[f.name] = this->*(f.member);
    return j.dump(2) + "\n";
}

std::string RigParams::markdown_table() {
    const RigParams d;
    std::string s = "| field | unit | default | range | meaning |\n|---|---|---|---|---|\n";
    for (const auto& f : kFields) {
        s += std::string("| `") + f.name + "` | " + f.unit + " | " + num(d.*(f.member)) + " | " +
             range_text(f) + " | " + f.meaning + " |\n";
    }
    return s;
}

std::string RigParams::help_text() {
    const RigParams d;
    std::string s;
    for (const auto& f : kFields) {
        char head[96];
        std::snprintf(head, sizeof head, "  %-20s %-10s default %-8s in %s", f.name, f.unit,
                      num(d.*(f.member)).c_str(), range_text(f).c_str());
        s += std::string(head) + "\n      " + f.meaning + "\n";
    }
    return s;
}

}  // namespace sim
