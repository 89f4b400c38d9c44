#include "sim/session/scenario.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "common/io/input_file.hpp"
#include "common/io/json_text.hpp"
#include "sim/rig/rig_params.hpp"
#include "sim/session/event_schema.hpp"

namespace sim {

namespace {

using json = nlohmann::json;
using Kind = ScenarioEvent::Kind;

std::string kind_list() {
    std::string s;
    for (const auto& k : event_kinds()) s += std::string(s.empty() ? "" : ", ") + k.name;
    return s;
}

// Reads one event object against its kind's row of the event schema; every error names the event and
// the field.
class EventReader {
  public:
    EventReader(const json& j, std::string where) : j_(j), where_(std::move(where)) {}

    [[noreturn]] void fail(const std::string& what) const { throw ScenarioError(where_ + ": " + what); }

    bool has(const char* key) const { return j_.contains(key); }

    double number(const std::string& key, double lo, double hi, bool lo_open = false, bool nonzero = false,
                  const char* unit = "") {
        const std::string accepted = std::string("a number in ") + (lo_open ? "(" : "[") + number_text(lo) +
                                     ", " + number_text(hi) + "]" + (*unit ? std::string(" ") + unit : "") +
                                     (nonzero ? ", not 0" : "");
        if (!j_.contains(key)) fail(rig::fields::missing_field(key, accepted));
        const json& v = j_.at(key);
        if (!v.is_number()) fail(rig::fields::wrong_value(key, v.dump(), accepted));
        const double x = v.get<double>();
        const bool ok = std::isfinite(x) && (lo_open ? x > lo : x >= lo) && x <= hi && !(nonzero && x == 0.0);
        if (!ok) fail(rig::fields::wrong_value(key, number_text(x), accepted));
        return x;
    }

    // The key a field is given under in this object: its name, or an earlier name of it.
    std::string key_of(const EventField& f) const {
        if (j_.contains(f.name)) return f.name;
        for (const auto& [key, value] : j_.items())
            if (f.has_old_name(key)) return key;
        return f.name;
    }

    // One field of the schema into the event; false when an optional field is left out.
    bool field(const EventField& f, ScenarioEvent& e) {
        const std::string key = key_of(f);
        if (f.optional && !j_.contains(key)) return false;
        switch (f.type) {
            case EventField::Type::Number:
                store(f.slot, number(key, f.lo, f.hi, f.lo_open, f.nonzero, f.unit), e);
                break;
            case EventField::Type::Rate:
                // "max" is stored as 0: as fast as the line allows.
                if (j_.contains(f.name) && j_.at(f.name).is_string()) {
                    if (j_.at(f.name).get<std::string>() != f.choices[0].text) wrong(f, j_.at(f.name).dump());
                    store(f.slot, 0.0, e);
                } else {
                    store(f.slot, number(f.name, f.lo, f.hi, f.lo_open), e);
                }
                break;
            case EventField::Type::Flag:
                if (!j_.contains(f.name) || !j_.at(f.name).is_boolean()) wrong(f, shown(f.name));
                store(f.slot, j_.at(f.name).get<bool>() ? 1.0 : 0.0, e);
                break;
            case EventField::Type::Motor:
            case EventField::Type::Choice: {
                if (!j_.contains(f.name) || !j_.at(f.name).is_string()) wrong(f, shown(f.name));
                const std::string text = j_.at(f.name).get<std::string>();
                std::size_t i = 0;
                while (i < f.choices.size() && text != f.choices[i].text) ++i;
                if (i == f.choices.size()) wrong(f, j_.at(f.name).dump());
                store(f.slot, static_cast<double>(i), e);
                break;
            }
        }
        return true;
    }

    // Before the fields of the event's kind: anything else is a typo worth naming, and named first (a
    // field under a wrong name is unknown rather than missing). A field given twice, under its name and
    // an earlier one, is refused as well.
    void reject_unknown(const EventKind& kind, bool timed) const {
        std::set<std::string> seen;
        for (const auto& [key, value] : j_.items()) {
            if ((timed && key == "at_s") || key == "type") continue;
            if (key == "at_s")
                fail("\"at_s\": this event applies now; at_s belongs to a scenario file's events");
            const EventField* of = nullptr;
            for (const EventField& f : kind.fields)
                if (key == f.name || f.has_old_name(key)) of = &f;
            if (of && seen.insert(of->name).second) continue;
            std::string takes = timed ? "\"at_s\", \"type\"" : "\"type\"";
            for (const EventField& f : kind.fields)
                takes += std::string(", \"") + f.name + "\" (" + f.accepted() + ")";
            fail(rig::fields::unknown_field(key, kind.name + std::string(" takes ") + takes));
        }
    }

  private:
    std::string shown(const char* key) const { return j_.contains(key) ? j_.at(key).dump() : ""; }
    [[noreturn]] void wrong(const EventField& f, const std::string& shown) const {
        fail(shown.empty() ? rig::fields::missing_field(f.name, f.accepted())
                           : rig::fields::wrong_value(f.name, shown, f.accepted()));
    }
    static void store(EventField::Slot slot, double v, ScenarioEvent& e) {
        using Slot = EventField::Slot;
        switch (slot) {
            case Slot::Value:
                e.value = v;
                return;
            case Slot::Motor:
                e.motor = static_cast<int>(v);
                return;
            case Slot::Lost:
                e.lost = v != 0;
                return;
            case Slot::Fault:
                e.fault = static_cast<SensorFault>(static_cast<int>(v));
                return;
            case Slot::GyroNoise:
                e.gyro_noise_dps = v;
                return;
            case Slot::AccelNoise:
                e.accel_noise_g = v;
                return;
        }
    }

    const json& j_;
    std::string where_;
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
    const EventKind* kind = event_kind_named(type);
    if (!kind) r.fail("\"type\" = \"" + type + "\": must be one of " + kind_list());

    r.reject_unknown(*kind, timed);
    ScenarioEvent e;
    e.kind = kind->kind;
    if (timed) e.at_s = r.number("at_s", 0, kMaxEventAtS);
    bool any = false;
    for (const EventField& f : kind->fields) any = r.field(f, e) || any;
    if (!any && !kind->fields.empty()) {
        std::string give;
        for (std::size_t i = 0; i < kind->fields.size(); ++i) {
            const EventField& f = kind->fields[i];
            give += std::string(i == 0                         ? ""
                                : i + 1 == kind->fields.size() ? " or "
                                                               : ", ") +
                    "\"" + f.name + "\" (" + f.help + ", " + f.accepted() + ")";
        }
        r.fail("give " + give + (kind->fields.size() == 2 ? " or both" : " or several"));
    }
    return e;
}

}  // namespace

const char* sensor_fault_name(SensorFault f) {
    for (const EventField& field : event_kind(Kind::SensorFault).fields) {
        const auto i = static_cast<std::size_t>(f);
        if (field.slot == EventField::Slot::Fault && i < field.choices.size()) return field.choices[i].text;
    }
    return "?";
}

const char* event_kind_name(ScenarioEvent::Kind k) {
    return event_kind(k).name;
}

std::string ScenarioEvent::label() const {
    using Slot = EventField::Slot;
    std::string s = event_kind_name(kind);
    for (const EventField& f : event_kind(kind).fields) {
        std::string shown;
        switch (f.slot) {
            case Slot::Value:
                shown = f.type == EventField::Type::Rate && value <= 0
                            ? std::string(f.choices[0].text)
                            : f.label_before + number_text(value) + f.label_after;
                break;
            case Slot::Motor:
                shown = f.choices[static_cast<std::size_t>(motor)].text;
                break;
            case Slot::Lost:
                shown = f.choices[lost ? 1 : 0].text;
                break;
            case Slot::Fault:
                shown = sensor_fault_name(fault);
                break;
            case Slot::GyroNoise:
                if (gyro_noise_dps) shown = f.label_before + number_text(*gyro_noise_dps) + f.label_after;
                break;
            case Slot::AccelNoise:
                if (accel_noise_g) shown = f.label_before + number_text(*accel_noise_g) + f.label_after;
                break;
        }
        if (!shown.empty()) s += " " + shown;
    }
    return s;
}

Scenario Scenario::from_json_text(std::string_view text) {
    json j;
    try {
        j = rig::io::parse_json(text, kScenarioMaxDepth);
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
        j = rig::io::parse_json(text, kScenarioMaxDepth);
    } catch (const rig::io::JsonTextError& e) {
        throw ScenarioError(std::string("event: ") + e.what());
    }
    ScenarioEvent e = read_event(j, "event", false);
    if (e.kind == Kind::SetTilt && !(std::fabs(e.value) < stop_deg))
        throw ScenarioError("event \"" + e.label() + "\": must lie inside the end stops, (-" +
                            number_text(stop_deg) + ", " + number_text(stop_deg) + ") degrees");
    return e;
}

Scenario Scenario::from_json_file(const std::string& path) {
    return rig::io::read_json_file<ScenarioError>(path, kMaxFileBytes, "a scenario file",
                                                  "scenario file \"" + path + "\"", from_json_text);
}

void Scenario::check_against(double duration_s, const RigParams& rig) const {
    for (std::size_t i = 0; i < events.size(); ++i) {
        const ScenarioEvent& e = events[i];
        const std::string where = "scenario event \"" + e.label() + "\" at " + number_text(e.at_s) + " s";
        if (e.at_s > duration_s)
            throw ScenarioError(where + ": after the run's end at " + number_text(duration_s) +
                                " s (give a longer --duration or an earlier at_s)");
        if (e.kind == Kind::SetTilt && !(std::fabs(e.value) < rig.stop_deg))
            throw ScenarioError(where + ": must lie inside the end stops, (-" + number_text(rig.stop_deg) +
                                ", " + number_text(rig.stop_deg) + ") degrees");
    }
}

}  // namespace sim
