#include "sim/session/scenario.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "common/io/input_file.hpp"
#include "common/io/json_text.hpp"
#include "sim/rig/rig_params.hpp"

namespace sim {

namespace {

using json = nlohmann::json;
using Kind = ScenarioEvent::Kind;

constexpr unsigned kMaxDepth = 8;  // the schema nests three deep; more is not a scenario

std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

struct KindInfo {
    Kind kind;
    const char* name;
    const char* fields;  // what the error for an unknown field lists
};
constexpr KindInfo kKinds[] = {
    {Kind::Impulse, "impulse", "nms"},
    {Kind::StepTorque, "step_torque", "nm"},
    {Kind::ThrustScale, "thrust_scale", "motor, scale"},
    {Kind::EscSignal, "esc_signal", "motor, lost"},
    {Kind::SensorFault, "sensor_fault", "fault"},
    {Kind::SensorNoise, "sensor_noise", "gyro_dps, accel_g"},
    {Kind::PollRate, "poll_rate", "hz"},
    {Kind::SetTilt, "set_tilt", "deg"},
};

constexpr std::pair<SensorFault, const char*> kFaults[] = {
    {SensorFault::None, "none"},        {SensorFault::Absent, "absent"},  {SensorFault::Nack, "nack"},
    {SensorFault::StuckFF, "stuck_ff"}, {SensorFault::SdaLow, "sda_low"},
};

std::string kind_list() {
    std::string s;
    for (const auto& k : kKinds) s += std::string(s.empty() ? "" : ", ") + k.name;
    return s;
}

// Reads one event object; every error names the event and the field.
class EventReader {
  public:
    EventReader(const json& j, std::string where) : j_(j), where_(std::move(where)) {}

    [[noreturn]] void fail(const std::string& what) const { throw ScenarioError(where_ + ": " + what); }

    bool has(const char* key) const { return j_.contains(key); }

    double number(const char* key, double lo, double hi, bool lo_open = false) {
        used_.insert(key);
        if (!j_.contains(key))
            fail("\"" + std::string(key) + "\" is missing: a number in " + range(lo, hi, lo_open));
        const json& v = j_.at(key);
        if (!v.is_number())
            fail("\"" + std::string(key) + "\" = " + v.dump() + ": must be a number in " +
                 range(lo, hi, lo_open));
        const double x = v.get<double>();
        const bool ok = std::isfinite(x) && (lo_open ? x > lo : x >= lo) && x <= hi;
        if (!ok) fail("\"" + std::string(key) + "\" = " + num(x) + ": must be in " + range(lo, hi, lo_open));
        return x;
    }

    std::optional<double> optional_number(const char* key, double lo, double hi) {
        if (!j_.contains(key)) {
            used_.insert(key);
            return std::nullopt;
        }
        return number(key, lo, hi);
    }

    int motor() {
        used_.insert("motor");
        const std::string m = text("motor", "\"ch2\" (PA7) or \"ch4\" (PB1)");
        if (m == "ch2") return 0;
        if (m == "ch4") return 1;
        fail("\"motor\" = \"" + m + "\": must be \"ch2\" (PA7) or \"ch4\" (PB1)");
    }

    bool boolean(const char* key) {
        used_.insert(key);
        if (!j_.contains(key) || !j_.at(key).is_boolean())
            fail("\"" + std::string(key) + "\" " +
                 (j_.contains(key) ? "= " + j_.at(key).dump() : "is missing") + ": must be true or false");
        return j_.at(key).get<bool>();
    }

    SensorFault fault() {
        used_.insert("fault");
        std::string accepted;
        for (const auto& [f, name] : kFaults) accepted += std::string(accepted.empty() ? "" : ", ") + name;
        const std::string s = text("fault", "one of " + accepted);
        for (const auto& [f, name] : kFaults) {
            if (s == name) return f;
        }
        fail("\"fault\" = \"" + s + "\": must be one of " + accepted);
    }

    // A poll rate: polls per second in (0, 1000], or "max" (returned as 0).
    double rate(const char* key) {
        used_.insert(key);
        if (j_.contains(key) && j_.at(key).is_string()) {
            if (j_.at(key).get<std::string>() == "max") return 0.0;
            fail("\"" + std::string(key) + "\" = " + j_.at(key).dump() +
                 ": must be polls per second in (0, 1000] or \"max\"");
        }
        return number(key, 0, 1000, true);
    }

    // After the fields of the event's type: anything else is a typo worth naming.
    void reject_unknown(const char* accepted, bool timed) const {
        for (const auto& [key, value] : j_.items()) {
            if ((timed && key == "at_s") || key == "type" || used_.contains(key)) continue;
            if (key == "at_s")
                fail("\"at_s\": this event applies now; at_s belongs to a scenario file's events");
            fail("\"" + key + "\" is not a field of this type; it takes " + (timed ? "at_s, " : "") +
                 "type, " + accepted);
        }
    }

    void mark(const char* key) { used_.insert(key); }

  private:
    static std::string range(double lo, double hi, bool lo_open) {
        return std::string(lo_open ? "(" : "[") + num(lo) + ", " + num(hi) + "]";
    }
    std::string text(const char* key, const std::string& accepted) const {
        if (!j_.contains(key) || !j_.at(key).is_string())
            fail("\"" + std::string(key) + "\" " +
                 (j_.contains(key) ? "= " + j_.at(key).dump() : "is missing") + ": must be " + accepted);
        return j_.at(key).get<std::string>();
    }

    const json& j_;
    std::string where_;
    std::set<std::string> used_;
};

// timed: a scenario file's event, with its at_s; otherwise one applied now, without.
ScenarioEvent read_event(const json& j, std::string where, bool timed) {
    EventReader r(j, std::move(where));
    if (!j.is_object())
        r.fail(std::string("must be an object with ") + (timed ? "at_s, " : "") +
               "type and the type's fields");
    if (!r.has("type") || !j.at("type").is_string())
        r.fail("\"type\" " + std::string(r.has("type") ? "= " + j.at("type").dump() : "is missing") +
               ": must be one of " + kind_list());
    const std::string type = j.at("type").get<std::string>();
    const KindInfo* info = nullptr;
    for (const auto& k : kKinds) {
        if (type == k.name) info = &k;
    }
    if (!info) r.fail("\"type\" = \"" + type + "\": must be one of " + kind_list());

    ScenarioEvent e;
    e.kind = info->kind;
    if (timed) e.at_s = r.number("at_s", 0, 3600);
    switch (e.kind) {
        case Kind::Impulse:
            e.value = r.number("nms", -10, 10);
            break;
        case Kind::StepTorque:
            e.value = r.number("nm", -50, 50);
            break;
        case Kind::ThrustScale:
            e.motor = r.motor();
            e.value = r.number("scale", 0, 2);
            break;
        case Kind::EscSignal:
            e.motor = r.motor();
            e.lost = r.boolean("lost");
            break;
        case Kind::SensorFault:
            e.fault = r.fault();
            break;
        case Kind::SensorNoise:
            e.gyro_noise_dps = r.optional_number("gyro_dps", 0, 100);
            e.accel_noise_g = r.optional_number("accel_g", 0, 1);
            if (!e.gyro_noise_dps && !e.accel_noise_g)
                r.fail(
                    "give \"gyro_dps\" (standard deviation per sample, [0, 100] deg/s), \"accel_g\" "
                    "([0, 1] g) or both");
            break;
        case Kind::PollRate:
            e.value = r.rate("hz");
            break;
        case Kind::SetTilt:
            e.value = r.number("deg", -90, 90);
            break;
    }
    r.reject_unknown(info->fields, timed);
    return e;
}

}  // namespace

const char* sensor_fault_name(SensorFault f) {
    for (const auto& [fault, name] : kFaults) {
        if (fault == f) return name;
    }
    return "?";
}

const char* event_kind_name(ScenarioEvent::Kind k) {
    for (const auto& info : kKinds) {
        if (info.kind == k) return info.name;
    }
    return "?";
}

std::string ScenarioEvent::label() const {
    const std::string motor_name = motor == 0 ? "ch2" : "ch4";
    std::string s = event_kind_name(kind);
    switch (kind) {
        case Kind::Impulse:
            return s + " " + num(value) + " Nms";
        case Kind::StepTorque:
            return s + " " + num(value) + " Nm";
        case Kind::ThrustScale:
            return s + " " + motor_name + " x" + num(value);
        case Kind::EscSignal:
            return s + " " + motor_name + (lost ? " lost" : " restored");
        case Kind::SensorFault:
            return s + " " + sensor_fault_name(fault);
        case Kind::SensorNoise:
            if (gyro_noise_dps) s += " gyro " + num(*gyro_noise_dps) + " dps";
            if (accel_noise_g) s += " accel " + num(*accel_noise_g) + " g";
            return s;
        case Kind::PollRate:
            return s + (value > 0 ? " " + num(value) + " Hz" : " max");
        case Kind::SetTilt:
            return s + " " + num(value) + " deg";
    }
    return s;
}

Scenario Scenario::from_json_text(std::string_view text) {
    json j;
    try {
        j = rig::io::parse_json(text, kMaxDepth);
    } catch (const rig::io::JsonTextError& e) {
        throw ScenarioError(std::string("scenario: ") + e.what());
    }
    if (!j.is_object())
        throw ScenarioError("scenario: expected a JSON object with \"events\" (and \"description\")");
    Scenario s;
    for (const auto& [key, value] : j.items()) {
        if (key == "description") {
            if (!value.is_string())
                throw ScenarioError("scenario \"description\" = " + value.dump() + ": must be a string");
            s.description = value.get<std::string>();
        } else if (key == "events") {
            if (!value.is_array())
                throw ScenarioError("scenario \"events\": must be an array of event objects");
            for (std::size_t i = 0; i < value.size(); ++i)
                s.events.push_back(read_event(value[i], "scenario event " + std::to_string(i + 1), true));
        } else {
            throw ScenarioError("scenario: \"" + key +
                                "\" is unknown; a scenario has \"description\" and \"events\"");
        }
    }
    if (!j.contains("events"))
        throw ScenarioError("scenario: \"events\" is missing (an array of event objects)");
    std::stable_sort(s.events.begin(), s.events.end(),
                     [](const ScenarioEvent& a, const ScenarioEvent& b) { return a.at_s < b.at_s; });
    return s;
}

ScenarioEvent ScenarioEvent::now_from_json_text(std::string_view text, double stop_deg) {
    json j;
    try {
        j = rig::io::parse_json(text, kMaxDepth);
    } catch (const rig::io::JsonTextError& e) {
        throw ScenarioError(std::string("event: ") + e.what());
    }
    ScenarioEvent e = read_event(j, "event", false);
    if (e.kind == Kind::SetTilt && !(std::fabs(e.value) < stop_deg))
        throw ScenarioError("event \"" + e.label() + "\": must lie inside the end stops, (-" + num(stop_deg) +
                            ", " + num(stop_deg) + ") degrees");
    return e;
}

Scenario Scenario::from_json_file(const std::string& path) {
    return rig::io::read_json_file<ScenarioError>(path, kMaxFileBytes, "a scenario file",
                                                  "scenario file \"" + path + "\"", from_json_text);
}

void Scenario::check_against(double duration_s, const RigParams& rig) const {
    for (std::size_t i = 0; i < events.size(); ++i) {
        const ScenarioEvent& e = events[i];
        const std::string where = "scenario event \"" + e.label() + "\" at " + num(e.at_s) + " s";
        if (e.at_s > duration_s)
            throw ScenarioError(where + ": after the run's end at " + num(duration_s) +
                                " s (give a longer --duration or an earlier at_s)");
        if (e.kind == Kind::SetTilt && !(std::fabs(e.value) < rig.stop_deg))
            throw ScenarioError(where + ": must lie inside the end stops, (-" + num(rig.stop_deg) + ", " +
                                num(rig.stop_deg) + ") degrees");
    }
}

}  // namespace sim
