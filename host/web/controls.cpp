#include "host/web/controls.hpp"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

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

// The one field a control's body carries: present, nothing else beside it.
std::variant<Json, ApiError> only_field(const Json& body, const std::string& control, const char* field,
                                        const std::string& accepted) {
    const std::string usage = "POST /api/" + control + " takes {\"" + field + "\": " + accepted + "}";
    for (auto it = body.begin(); it != body.end(); ++it)
        if (it.key() != field) return bad("unknown field " + named(it.key()) + ": " + usage);
    if (!body.contains(field)) return bad("missing field '" + std::string(field) + "': " + usage);
    return body.at(field);
}

std::variant<Control, ApiError> parse_rate(const Json& body, const ControlLimits& l) {
    const std::string accepted = "polls per second in (0, " + num(l.max_rate_hz) + "] or \"max\"";
    auto v = only_field(body, "rate", "hz", accepted);
    if (auto* e = std::get_if<ApiError>(&v)) return *e;
    const Json& hz = std::get<Json>(v);
    if (hz.is_string() && hz.get<std::string>() == "max") return SetRate{std::nullopt};
    if (!hz.is_number()) return bad("'hz' must be " + accepted + ", got " + shown(hz));
    const double x = hz.get<double>();
    if (!(x > 0.0 && x <= l.max_rate_hz)) return bad("'hz' " + num(x) + " is out of range: give " + accepted);
    return SetRate{x};
}

std::variant<Control, ApiError> parse_poke(const Json& body, const ControlLimits& l) {
    const std::string accepted = "an angular impulse in N·m·s within [-" + num(l.max_impulse_nms) + ", " +
                                 num(l.max_impulse_nms) + "], not 0";
    auto v = only_field(body, "poke", "torque_nms", accepted);
    if (auto* e = std::get_if<ApiError>(&v)) return *e;
    const Json& t = std::get<Json>(v);
    if (!t.is_number()) return bad("'torque_nms' must be " + accepted + ", got " + shown(t));
    const double x = t.get<double>();
    if (!(std::fabs(x) <= l.max_impulse_nms) || x == 0.0)
        return bad("'torque_nms' " + num(x) + " is out of range: give " + accepted);
    return Poke{x};
}

std::variant<Control, ApiError> parse_reset(const Json& body, const ControlLimits& l) {
    const std::string accepted =
        "a roll in degrees inside the end stops, (-" + num(l.max_tilt_deg) + ", " + num(l.max_tilt_deg) + ")";
    auto v = only_field(body, "reset", "tilt_deg", accepted);
    if (auto* e = std::get_if<ApiError>(&v)) return *e;
    const Json& t = std::get<Json>(v);
    if (!t.is_number()) return bad("'tilt_deg' must be " + accepted + ", got " + shown(t));
    const double x = t.get<double>();
    if (!(std::fabs(x) < l.max_tilt_deg))
        return bad("'tilt_deg' " + num(x) + " is out of range: give " + accepted);
    return ResetTilt{x};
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
    if (auto* p = std::get_if<Poke>(&c)) j = {{"poke", {{"torque_nms", p->torque_nms}}}};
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
        std::snprintf(b, sizeof b, "poke of %+g N·m·s sent (lifts the %s end)", p->torque_nms,
                      p->torque_nms > 0 ? "CH4" : "CH2");
        return b;
    }
    if (auto* t = std::get_if<ResetTilt>(&c)) return "beam set to " + num(t->tilt_deg) + "° at rest";
    if (auto* w = std::get_if<WhatIf>(&c)) return "applied " + w->event.label();
    return {};
}

}  // namespace rig::web
