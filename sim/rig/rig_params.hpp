#pragma once
// Numbers that describe one bench rig: the beam on its roll pivot, the two motor+propeller units at its
// ends, the ESCs that drive them and where the inertial sensor sits. Loaded from a JSON object whose keys
// are the field names below; every key is optional (a missing key keeps its default), an unknown key, a
// value of the wrong type or a value outside its range is rejected with a RigParamError that names the
// field and the allowed range.
//
// Default rig: a heavy, damped teaching seesaw, the kind this firmware can hold. A 1 m aluminium
// box-section beam (1.0 kg) turns on ball bearings at its middle, with a rotary oil damper (the kind
// used in soft-close lids) on the pivot shaft. At each end, 0.5 m from the pivot, a steel end block
// carries a 2204-size motor with a 5" propeller and its ESC (0.5 kg per end); the motors run from a
// 2S (7.4 V) bench supply, about 250 g (2.5 N) of thrust each at full throttle. The board with the
// sensor sits on the pivot axis (0.3 kg with the damper). Inertia = beam 1.0·1²/12 + 2·0.5·0.5² ≈
// 0.335 kg·m²; the centre of mass hangs 1 cm below the pivot (gently stable).
// Why heavy and damped: the firmware's controller adds its output to the pulse widths on every poll, so
// at the default poll rate (about 190 Hz) it swings the two motors between idle and full within a few
// tens of milliseconds and settles into a limit cycle whose size grows with the rig's angular
// acceleration at full differential thrust and shrinks with damping. A light 0.5 m rig with 5 N motors
// (about 150 rad/s²) swings from stop to stop; this one (about 3.7 rad/s², a damping time J/c of about
// 0.22 s) stays within about 3 degrees.
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sim {

class RigParamError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct RigParams {
    // Beam and pivot.
    double inertia_kgm2 = 0.335;    // moment of inertia about the pivot axis
    double arm_m = 0.5;             // pivot axis to each motor's thrust line
    double mass_kg = 2.3;           // everything that swings
    double com_height_m = -0.01;    // centre of mass above the pivot: < 0 stable, 0 neutral, > 0 unstable
    double damping_nms = 1.5;       // viscous damping torque per unit rate, N·m·s/rad
    double stop_deg = 45.0;         // end stops at ±stop_deg
    double stop_restitution = 0.2;  // share of the rate kept (reversed) when the beam hits a stop
    // Motors and ESCs.
    double max_thrust_n = 2.5;         // static thrust of one motor at full throttle
    double motor_tau_s = 0.03;         // first-order time constant of the rotor speed
    double thrust_balance = 0.0;       // CH4 motor (1 + b), CH2 motor (1 - b) times max_thrust_n
    double esc_zero_pulse_s = 1.0e-3;  // pulse at and below which an armed ESC gives throttle 0
    double esc_full_pulse_s = 2.0e-3;  // pulse at and above which it gives full throttle
    double esc_arm_pulse_s = 1.0e-3;   // pulses at or below this count as "throttle low" for arming
    double esc_arm_hold_s = 2.0;       // low pulses needed without a break before the ESC arms
    double esc_loss_timeout_s = 0.1;   // no valid pulse for this long disarms the ESC
    // Sensor mounting, in the beam's axes (X along the pivot axis, Y toward the CH4 motor, Z up when level).
    double sensor_y_m = 0.0;
    double sensor_z_m = 0.0;
    // Integration.
    double step_s = 0.001;  // fixed step of the integrator

    // One row of the parameter table: what a README table or --help shows, and what validation checks.
    struct Field {
        const char* name;
        const char* unit;
        double RigParams::*member;
        double lo, hi;
        bool lo_open, hi_open;  // true: the bound itself is not allowed
        const char* meaning;
    };
    static std::span<const Field> fields();

    // Parse a JSON object (text or file) over the defaults; throws RigParamError.
    static RigParams from_json_text(std::string_view text);
    static RigParams from_json_file(const std::string& path);

    // One field by name, range-checked (the relations between fields are validate()'s); throws
    // RigParamError naming the field, or listing the known ones for an unknown name.
    void set_field(std::string_view name, double value);

    // Checks every field range and the relations between fields; throws RigParamError.
    void validate() const;

    std::string to_json() const;                    // every field, pretty-printed
    static std::string markdown_table();            // | field | unit | default | range | meaning |
    static std::string help_text();                 // one line per field, for --help
    static std::string range_text(const Field& f);  // "(0, 10]"
};

}  // namespace sim
