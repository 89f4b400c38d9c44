#pragma once
// The dashboard's controls, as `POST /api/NAME` with a JSON object body:
//
//   rate   {"hz": 100} or {"hz": "max"}   poll rate: polls per second, or the next "$" on each CR
//   poke   {"impulse_nms": 0.5}            simulation only: an angular impulse on the beam in N·m·s
//                                          (positive lifts the CH4 end, like a positive roll); the
//                                          scenario's impulse, its range and name (torque_nms taken too)
//   reset  {"tilt_deg": 10}                simulation only: the beam set to that roll, at rest
//   event  {"type": "thrust_scale", "motor": "ch4", "scale": 0.6}
//                                          simulation only: a what-if, one event of a scenario file
//                                          (sim/scenarios/README.md) without at_s, applied now; the
//                                          poll rate is the rate control's
//
// Every field is checked here, before anything reaches the loop: a body that is not a JSON object,
// an unknown or missing field, a value of the wrong type or outside its range gives a 400 whose
// message names the field and what is accepted; a control the running tool does not have gives 404.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sim/session/scenario.hpp"

namespace rig::web {

struct SetRate {
    std::optional<double> hz;  // empty: as fast as the line allows
};
struct Poke {
    double impulse_nms = 0;
};
struct ResetTilt {
    double tilt_deg = 0;
};
struct WhatIf {
    sim::ScenarioEvent event;
};
using Control = std::variant<SetRate, Poke, ResetTilt, WhatIf>;

// Which controls exist and their ranges; the tool that serves the page fills it in.
struct ControlLimits {
    bool simulation = false;        // poke, reset and event exist
    double max_rate_hz = 1000.0;    // rate in (0, max_rate_hz]
    double max_impulse_nms = 10.0;  // for the page: rig::fields::kImpulse's range, [-max, max], not 0
    double max_tilt_deg = 0.0;      // reset within (-max, max): the end stops
    // Pokes, resets and events a run takes in all: each is one of the run's events, with a stretch of
    // the response figures and a line in the summary, so a script posting without end must not grow
    // them without bound. A person clicking for hours stays far below it.
    std::size_t max_rig_events = 4096;
};

// Whether the control acts on the simulated rig (and so counts against max_rig_events).
bool acts_on_rig(const Control& c);

struct ApiError {
    int status = 400;
    std::string message;
};

// The controls a tool with these limits takes, for the page and for 404 messages.
std::vector<std::string> control_names(const ControlLimits& limits);

// `name` is the part of the path after /api/.
std::variant<Control, ApiError> parse_control(std::string_view name, std::string_view body,
                                              const ControlLimits& limits);

// The control as JSON, for the answer to an accepted POST.
std::string control_json(const Control& c);
// The answer in words, for the page: "poll rate set to 50 Hz", "poke of +1 N·m·s sent (lifts the CH4 end)".
std::string control_said(const Control& c);

}  // namespace rig::web
