#pragma once
// Numbers that describe one bench rig: the beam on its roll pivot, the two motor+propeller units at its
// ends, the ESCs that drive them and where the inertial sensor sits. Loaded from a JSON object whose keys
// are the field names below; every key is optional (a missing key keeps its default), an unknown key, a
// value of the wrong type or a value outside its range is rejected with a RigParamError that names the
// field and the allowed range.
//
// Default rig (every number a plain bench build, see fields() for the per-field reasoning):
//   0.5 m aluminium beam (about 0.15 kg) pivoted at its middle, a 2204-size motor with a 5" propeller
//   at each end (0.25 m arm, about 0.04 kg each with mount), a centre block with the board and the
//   sensor on the pivot axis; 0.35 kg in all. Inertia = beam m·L²/12 + 2·m_motor·r² + hub ≈ 0.0085 kg·m².
//   The centre of mass hangs 1 cm below the pivot (a gently stable pendulum, period about 3.2 s).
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
    double inertia_kgm2 = 0.0085;   // moment of inertia about the pivot axis
    double arm_m = 0.25;            // pivot axis to each motor's thrust line
    double mass_kg = 0.35;          // everything that swings
    double com_height_m = -0.01;    // centre of mass above the pivot: < 0 stable, 0 neutral, > 0 unstable
    double damping_nms = 0.03;      // viscous damping torque per unit rate, N·m·s/rad
    double stop_deg = 45.0;         // end stops at ±stop_deg
    double stop_restitution = 0.2;  // share of the rate kept (reversed) when the beam hits a stop
    // Motors and ESCs.
    double max_thrust_n = 5.0;         // static thrust of one motor at full throttle
    double motor_tau_s = 0.04;         // first-order time constant of the rotor speed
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

    // Checks every field range and the relations between fields; throws RigParamError.
    void validate() const;

    std::string to_json() const;                    // every field, pretty-printed
    static std::string markdown_table();            // | field | unit | default | range | meaning |
    static std::string help_text();                 // one line per field, for --help
    static std::string range_text(const Field& f);  // "(0, 10]"
};

}  // namespace sim
