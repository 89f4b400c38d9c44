#include "host/web/controls.hpp"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/fields/fields.hpp"
#include "common/io/json_text.hpp"

namespace rig::web {

using Json = nlohmann::json;

namespace {

std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

// A control's body is one flat object; an event's is a few levels at most.
constexpr unsigned kMaxBodyDepth = 8;

// A value the client sent, quoted in a message: a bounded prefix of its text.
std::string shown(const Json& v) {
    std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() > 60) text = text.substr(0, 60) + "...";
    return text;
}

// A name the client sent (a field, a control), quoted: a bounded prefix.
std::string named(std::string_view name) {
    return "'" + std::string(name.substr(0, 60)) + (name.size() > 60 ? "...'" : "'");
}

ApiError bad(std::string message) {
    return ApiError{400, std::move(message)};
}

// The one field a control's body carries (under its name or its earlier one): present, nothing else
// beside it.
std::variant<Json, ApiError> only_field(const Json& body, const std::string& control, const char* field,
                                        const std::string& accepted) {
    const rig::fields::Field* known = rig::fields::named(field);
    const std::string takes =
        "POST /api/" + control + " takes \"" + std::string(field) + "\" (" + accepted + ") alone";
    const Json* value = nullptr;
    for (auto it = body.begin(); it != body.end(); ++it) {
        const bool ours = it.key() == field || (known && known->has_old_name(it.key()));
        if (!ours || value) return bad(rig::fields::unknown_field(it.key(), takes));
        value = &it.value();
    }
    if (!value)
        return bad(rig::fields::missing_field(field, accepted) + ": POST /api/" + control + " {\"" + field +
                   "\": ...}");
    return *value;
}

ApiError wrong(const char* field, const Json& v, const std::string& accepted) {
    return bad(rig::fields::wrong_value(field, shown(v), accepted));
}

std::variant<Control, ApiError> parse_rate(const Json& body, const ControlLimits& l) {
    const std::string accepted = "polls per second in (0, " + num(l.max_rate_hz) + "] or \"max\"";
    auto v = only_field(body, "rate", "hz", accepted);
    if (auto* e = std::get_if<ApiError>(&v)) return *e;
    const Json& hz = std::get<Json>(v);
    if (hz.is_string() && hz.get<std::string>() == "max") return SetRate{std::nullopt};
    if (!hz.is_number() || !(hz.get<double>() > 0.0 && hz.get<double>() <= l.max_rate_hz))
        return wrong("hz", hz, accepted);
    const double x = hz.get<double>();
    return SetRate{x};
}

std::variant<Control, ApiError> parse_poke(const Json& body, const ControlLimits&) {
    // The poke is a scenario file's impulse: one name, unit and range for both.
    const rig::fields::Field& f = rig::fields::kImpulse;
    auto v = only_field(body, "poke", f.name, f.accepted());
    if (auto* e = std::get_if<ApiError>(&v)) return *e;
    const Json& t = std::get<Json>(v);
    if (!t.is_number() || !f.accepts(t.get<double>())) return wrong(f.name, t, f.accepted());
    return Poke{t.get<double>()};
}

std::variant<Control, ApiError> parse_reset(const Json& body, const ControlLimits& l) {
    const std::string accepted =
        "a roll in degrees inside the end stops, (-" + num(l.max_tilt_deg) + ", " + num(l.max_tilt_deg) + ")";
    auto v = only_field(body, "reset", "tilt_deg", accepted);
    if (auto* e = std::get_if<ApiError>(&v)) return *e;
    const Json& t = std::get<Json>(v);
    if (!t.is_number() || !(std::fabs(t.get<double>()) < l.max_tilt_deg))
        return wrong("tilt_deg", t, accepted);
    return ResetTilt{t.get<double>()};
}

std::variant<Control, ApiError> parse_event(const Json& body, const ControlLimits& l) {
    // The scenario's own reader, so that a what-if takes exactly what a scenario file's event does.
    sim::ScenarioEvent e;
    try {
        e = sim::ScenarioEvent::now_from_json_text(body.dump(), l.max_tilt_deg);
    } catch (const sim::ScenarioError& err) {
        return bad(std::string(err.what()) +
                   " (POST /api/event takes one event of a scenario file, without at_s)");
    }
    if (e.kind == sim::ScenarioEvent::Kind::PollRate)
        return bad(
            "a poll_rate event is not taken here: the poll rate has its control, POST /api/rate "
            "{\"hz\": 100} or {\"hz\": \"max\"}");
    return WhatIf{e};
}

struct ControlEntry {
    const char* name;
    bool simulation_only;
    std::variant<Control, ApiError> (*parse)(const Json&, const ControlLimits&);
};

constexpr ControlEntry kControls[] = {
    {"rate", false, parse_rate},
    {"poke", true, parse_poke},
    {"reset", true, parse_reset},
    {"event", true, parse_event},
};

}  // namespace

std::vector<std::string> control_names(const ControlLimits& limits) {
    std::vector<std::string> names;
    for (const auto& c : kControls)
        if (!c.simulation_only || limits.simulation) names.emplace_back(c.name);
    return names;
}

std::variant<Control, ApiError> parse_control(std::string_view name, std::string_view body,
                                              const ControlLimits& limits) {
    const ControlEntry* entry = nullptr;
    for (const auto& c : kControls)
        if (name == c.name && (!c.simulation_only || limits.simulation)) entry = &c;
    if (!entry) {
        std::string list;
        for (const auto& n : control_names(limits)) list += (list.empty() ? "" : ", ") + ("/api/" + n);
        std::string msg = "no control " + named(name) + " here; this tool takes " + list;
        if (!limits.simulation && (name == "poke" || name == "reset" || name == "event"))
            msg += " (poke, reset and event act on the simulated rig: they exist in `rig sim --web` only)";
        return ApiError{404, msg};
    }
    Json j;
    try {
        j = rig::io::parse_json(body, kMaxBodyDepth);
    } catch (const rig::io::JsonTextError& e) {
        if (e.reason() != rig::io::JsonTextError::Reason::NotJson)
            return bad(std::string("the body is refused: ") + e.what() +
                       ": send one JSON object, e.g. {\"hz\": 100}");
        return bad("the body is not JSON: send a JSON object, e.g. {\"hz\": 100}");
    }
    if (!j.is_object()) return bad("the body must be a JSON object, got " + shown(j));
    return entry->parse(j, limits);
}

bool acts_on_rig(const Control& c) {
    return !std::holds_alternative<SetRate>(c);
}

std::string control_json(const Control& c) {
    Json j;
    if (auto* r = std::get_if<SetRate>(&c)) j = {{"rate", {{"hz", r->hz ? Json(*r->hz) : Json("max")}}}};
    // The poke's field under its name and its earlier one.
    if (auto* p = std::get_if<Poke>(&c))
        j = {{"poke", {{"impulse_nms", p->impulse_nms}, {"torque_nms", p->impulse_nms}}}};
    if (auto* t = std::get_if<ResetTilt>(&c)) j = {{"reset", {{"tilt_deg", t->tilt_deg}}}};
    if (auto* w = std::get_if<WhatIf>(&c)) j = {{"event", {{"label", w->event.label()}}}};
    return j.dump();
}

std::string control_said(const Control& c) {
    if (auto* r = std::get_if<SetRate>(&c))
        return r->hz ? "poll rate set to " + num(*r->hz) + " Hz"
                     : "poll rate set to max: the next \"$\" as soon as each line has ended";
    if (auto* p = std::get_if<Poke>(&c)) {
        char b[96];
        std::snprintf(b, sizeof b, "poke of %+g N·m·s sent (lifts the %s end)", p->impulse_nms,
                      p->impulse_nms > 0 ? "CH4" : "CH2");
        return b;
    }
    if (auto* t = std::get_if<ResetTilt>(&c)) return "beam set to " + num(t->tilt_deg) + "° at rest";
    if (auto* w = std::get_if<WhatIf>(&c)) return "applied " + w->event.label();
    return {};
}

}  // namespace rig::web
