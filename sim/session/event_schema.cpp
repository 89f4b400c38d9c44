#include "sim/session/event_schema.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace sim {

namespace {

using Kind = ScenarioEvent::Kind;
using T = EventField::Type;
using S = EventField::Slot;
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

constexpr EventChoice kMotors[] = {{"ch2", "PA7"}, {"ch4", "PB1"}};
constexpr EventChoice kSignal[] = {{"restored", ""}, {"lost", ""}};
// In the order of SensorFault.
constexpr EventChoice kFaults[] = {{"none", "healthy"},
                                   {"absent", "off the bus"},
                                   {"nack", "acknowledges no address"},
                                   {"stuck_ff", "every data byte 0xFF"},
                                   {"sda_low", "holds SDA low"}};
constexpr EventChoice kRateMax[] = {{"max", "the next \"$\" as soon as the previous line has arrived"}};

// The poke, the torque and the tilt are the same inputs as the dashboard's: their names, units and
// ranges are the table's (common/fields/fields.hpp).
using rig::fields::kImpulse;
using rig::fields::kTilt;
using rig::fields::kTorque;
constexpr EventField kImpulseFields[] = {
    {kImpulse.name,
     T::Number,
     S::Value,
     kImpulse.unit,
     kImpulse.lo,
     kImpulse.hi,
     kImpulse.lo_open,
     false,
     {},
     "",
     " Nms",
     0.3,
     "angular impulse on the beam, positive toward positive roll (the CH4 end up)",
     kImpulse.nonzero},
};
constexpr EventField kStepTorque[] = {
    {kTorque.name,
     T::Number,
     S::Value,
     kTorque.unit,
     kTorque.lo,
     kTorque.hi,
     false,
     false,
     {},
     "",
     " Nm",
     0.5,
     "constant torque on the beam, positive toward positive roll"},
};
constexpr EventField kMotor = {"motor", T::Motor, S::Motor, "",           0, 0, false, false, kMotors,
                               "",      "",       1,        "which motor"};
constexpr EventField kThrustScale[] = {
    kMotor,
    {"scale", T::Number, S::Value, "", 0, 2, false, false, {}, "x", "", 0.6, "factor on the motor's thrust"},
};
constexpr EventField kEscSignal[] = {
    kMotor,
    {"lost", T::Flag, S::Lost, "", 0, 0, false, false, kSignal, "", "", 1,
     "the signal wire cut (true) or restored (false)"},
};
constexpr EventField kSensorFault[] = {
    {"fault", T::Choice, S::Fault, "", 0, 0, false, false, kFaults, "", "", 3,
     "the sensor's state on its bus"},
};
constexpr EventField kSensorNoise[] = {
    {"gyro_dps",
     T::Number,
     S::GyroNoise,
     "deg/s",
     0,
     100,
     false,
     true,
     {},
     "gyro ",
     " dps",
     1,
     "standard deviation of each rate sample"},
    {"accel_g",
     T::Number,
     S::AccelNoise,
     "g",
     0,
     1,
     false,
     true,
     {},
     "accel ",
     " g",
     kNone,
     "standard deviation of each acceleration sample"},
};
constexpr EventField kPollRate[] = {
    {"hz", T::Rate, S::Value, "", 0, 1000, true, false, kRateMax, "", " Hz", 50, "the host's poll rate"},
};
constexpr EventField kSetTilt[] = {
    {kTilt.name,
     T::Number,
     S::Value,
     kTilt.unit,
     kTilt.lo,
     kTilt.hi,
     false,
     false,
     {},
     "",
     " deg",
     10,
     "roll to move the beam to, inside the rig's end stops as well"},
};

constexpr EventKind kKinds[] = {
    {Kind::Impulse, "impulse", "poke", false, kImpulseFields,
     "a poke: the beam's rate jumps by impulse_nms / inertia; 0.3 on the default rig is about 50 °/s"},
    {Kind::StepTorque, "step_torque", "steady torque", true, kStepTorque,
     "a constant torque from now on, replacing the previous one (a weight m hung at the CH4 end: "
     "m·9.81·arm); 0 takes it off"},
    {Kind::ThrustScale, "thrust_scale", "motor thrust", true, kThrustScale,
     "the motor gives scale times its thrust: 0.6 a chipped propeller, 0 a dead motor, 1 healthy again"},
    {Kind::EscSignal, "esc_signal", "ESC signal", true, kEscSignal,
     "the ESC's signal wire cut or restored; the ESC disarms after its loss time-out and, once "
     "restored, must see the arming pulses again (2 s at or below 1.0 ms)"},
    {Kind::SensorFault, "sensor_fault", "sensor fault", true, kSensorFault,
     "the MPU6050 leaves the bus, stops acknowledging its address, reads 0xFF in every data byte, or "
     "holds SDA low; \"none\" heals it"},
    {Kind::SensorNoise, "sensor_noise", "sensor noise", true, kSensorNoise,
     "white noise per output sample, standard deviation per axis; a field left out stays as it was"},
    {Kind::PollRate, "poll_rate", "poll rate", false, kPollRate,
     "the host's poll rate from now on (\"max\": the next \"$\" as soon as the previous line has "
     "arrived)"},
    {Kind::SetTilt, "set_tilt", "set tilt", false, kSetTilt,
     "the beam moved to that roll at rest and let go"},
};

std::string range_text(const EventField& f) {
    return std::string(f.lo_open ? "(" : "[") + number_text(f.lo) + ", " + number_text(f.hi) + "]";
}

std::string choice_list(const EventField& f, bool quoted, const char* last_sep) {
    std::string s;
    for (std::size_t i = 0; i < f.choices.size(); ++i) {
        const EventChoice& c = f.choices[i];
        if (i > 0) s += i + 1 == f.choices.size() ? last_sep : ", ";
        s += quoted ? "\"" + std::string(c.text) + "\"" : std::string(c.text);
        if (quoted && *c.note) s += std::string(" (") + c.note + ")";
    }
    return s;
}

}  // namespace

std::string number_text(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

bool EventField::has_old_name(std::string_view key) const {
    const rig::fields::Field* f = rig::fields::named(name);
    return f && f->name == std::string_view(name) && f->has_old_name(key);
}

std::string EventField::accepted() const {
    switch (type) {
        case Type::Number:
            return "a number in " + range_text(*this) + (*unit ? std::string(" ") + unit : "") +
                   (nonzero ? ", not 0" : "");
        case Type::Motor:
            return choice_list(*this, true, " or ");
        case Type::Flag:
            return "true or false";
        case Type::Choice:
            return "one of " + choice_list(*this, false, ", ");
        case Type::Rate:
            return "polls per second in " + range_text(*this) + " or \"" + choices[0].text + "\"";
    }
    return "";
}

std::span<const EventKind> event_kinds() {
    return kKinds;
}

const EventKind* event_kind_named(std::string_view name) {
    for (const EventKind& k : kKinds) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

const EventKind& event_kind(ScenarioEvent::Kind kind) {
    for (const EventKind& k : kKinds) {
        if (k.kind == kind) return k;
    }
    throw std::logic_error("an event kind without its row in the event schema");
}

std::string event_schema_json() {
    using json = nlohmann::ordered_json;
    json kinds = json::array();
    for (const EventKind& k : kKinds) {
        json fields = json::array();
        for (const EventField& f : k.fields) {
            static constexpr const char* kTypes[] = {"number", "motor", "flag", "choice", "rate"};
            json jf = {{"name", f.name}, {"type", kTypes[static_cast<int>(f.type)]},
                       {"unit", f.unit}, {"optional", f.optional},
                       {"help", f.help}, {"accepted", f.accepted()}};
            if (f.type == T::Number || f.type == T::Rate) {
                jf["min"] = f.lo;
                jf["max"] = f.hi;
                jf["min_open"] = f.lo_open;
            }
            if (!f.choices.empty()) {
                json cs = json::array();
                for (const EventChoice& c : f.choices) cs.push_back({{"text", c.text}, {"note", c.note}});
                jf["choices"] = cs;
            }
            jf["example"] = std::isfinite(f.example) ? json(f.example) : json(nullptr);
            fields.push_back(jf);
        }
        kinds.push_back({{"name", k.name},
                         {"title", k.title},
                         {"live", k.live},
                         {"effect", k.effect},
                         {"fields", fields}});
    }
    const json j = {{"at_s", {{"min", 0}, {"max", kMaxEventAtS}}}, {"kinds", kinds}};
    return j.dump();
}

std::string event_schema_markdown() {
    std::string md = "| type | fields | what happens |\n|---|---|---|\n";
    for (const EventKind& k : kKinds) {
        std::string fields;
        for (const EventField& f : k.fields) {
            if (!fields.empty()) fields += "; ";
            fields += std::string("`") + f.name + "`: " + f.accepted();
            fields += std::string(" — ") + f.help + (f.optional ? " (optional)" : "");
        }
        md += std::string("| `") + k.name + "` | " + fields + " | " + k.effect + " |\n";
    }
    return md;
}

}  // namespace sim
