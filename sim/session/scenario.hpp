#pragma once
// A scenario: timed events on the run's virtual time, counted from the release of the beam. Loaded from
// a JSON object, validated field by field like the rig file; every error names the event (its number
// and type), the field, what it was and what is accepted. sim/scenarios/README.md documents the schema.
//
//   {"description": "a poke, then a weak motor",
//    "events": [{"at_s": 8, "type": "impulse", "nms": 0.2},
//               {"at_s": 12, "type": "thrust_scale", "motor": "ch4", "scale": 0.6}]}
//
// Events keep their file order among equal times. Each one sets a state that lasts until a later event
// changes it (a step torque of 0 takes the weight off, a sensor fault "none" clears the fault).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct RigParams;

class ScenarioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Faults of the sensor on its bus, as a run can inject them.
enum class SensorFault : std::uint8_t {
    None,     // healthy
    Absent,   // not on the bus: no acknowledge, SDA never driven
    Nack,     // present but acknowledges no address
    StuckFF,  // acknowledges, but every data byte reads 0xFF
    SdaLow,   // the slave holds SDA low (a chip stuck mid-byte)
};
const char* sensor_fault_name(SensorFault f);

struct ScenarioEvent {
    enum class Kind : std::uint8_t {
        Impulse,      // value: N·m·s
        StepTorque,   // value: N·m, replacing the previous one
        ThrustScale,  // motor, value: factor on the thrust
        EscSignal,    // motor, lost
        SensorFault,  // fault
        SensorNoise,  // gyro_noise_dps and/or accel_noise_g (a missing one stays as it was)
        PollRate,     // value: polls per second, 0 for "max"
        SetTilt,      // value: degrees, the beam moved there at rest
    };
    Kind kind = Kind::Impulse;
    double at_s = 0;  // virtual seconds after the release
    double value = 0;
    int motor = 0;  // 0 the CH2 motor (PA7), 1 the CH4 motor (PB1)
    bool lost = false;
    sim::SensorFault fault = sim::SensorFault::None;
    std::optional<double> gyro_noise_dps, accel_noise_g;

    // One short ASCII text without commas, for the CSV's event column and the plot's markers:
    // "impulse 0.2 Nms", "thrust_scale ch4 x0.6", "esc_signal ch2 lost", "poll_rate max".
    std::string label() const;

    // One event to apply now, from a live view: the object of a scenario file's event without at_s; a
    // tilt must lie inside the end stops. Throws ScenarioError naming the field and what is accepted.
    static ScenarioEvent now_from_json_text(std::string_view text, double stop_deg);
};
const char* event_kind_name(ScenarioEvent::Kind k);

struct Scenario {
    std::string description;
    std::vector<ScenarioEvent> events;  // in time order, file order among equal times

    static Scenario from_json_text(std::string_view text);
    // Reads at most kMaxFileBytes of a regular file; throws ScenarioError naming the file.
    static Scenario from_json_file(const std::string& path);
    static constexpr std::size_t kMaxFileBytes = 256 * 1024;

    // What depends on the run: every event inside its duration, every tilt inside the rig's stops.
    void check_against(double duration_s, const RigParams& rig) const;
};

}  // namespace sim
