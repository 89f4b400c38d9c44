#pragma once
// The one description of the scenario events: each kind with its fields (name, type, unit, range,
// help). The scenario reader checks an event against it, an event's label is made from it, the
// scenario README's table is generated from it (a test keeps the README in step), and the dashboard
// serves it so that its what-if form is built from it. A new event kind is one row here, its member
// in ScenarioEvent and its case in ScenarioRunner::apply.
#include <span>
#include <string>

#include "common/fields/fields.hpp"
#include "sim/session/scenario.hpp"

namespace sim {

struct EventChoice {
    const char* text;  // as written in a file
    const char* note;  // shown beside it in messages and forms ("PA7"), "" for none
};

struct EventField {
    enum class Type : std::uint8_t {
        Number,  // a number in [lo, hi] ((lo, hi] with lo_open)
        Motor,   // one of `choices`: the motor
        Flag,    // true or false; `choices` are the label's words for false and true
        Choice,  // one of `choices`, by text
        Rate,    // polls per second in (lo, hi], or "max"
    };
    // Where the value goes in a ScenarioEvent.
    enum class Slot : std::uint8_t { Value, Motor, Lost, Fault, GyroNoise, AccelNoise };

    const char* name;
    Type type;
    Slot slot;
    const char* unit;  // as shown to a person, "" for none
    double lo, hi;     // Number and Rate
    bool lo_open;
    bool optional;  // may be left out; a kind whose fields are all optional needs one of them
    std::span<const EventChoice> choices;
    const char* label_before;  // the label shows label_before + value + label_after
    const char* label_after;
    double example;  // a first value for a form (Number), or the index of a first choice
    const char* help;
    bool nonzero = false;  // a Number that may not be 0

    // The earlier names the field is still taken under (common/fields/fields.hpp), none: empty.
    bool has_old_name(std::string_view key) const;
    // What is accepted, for messages and the README: "a number in [-10, 10]", "true or false".
    std::string accepted() const;
};

struct EventKind {
    ScenarioEvent::Kind kind;
    const char* name;   // "thrust_scale"
    const char* title;  // for a form's menu: "motor thrust"
    bool live;          // offered by the dashboard's what-if form (the others have their own controls)
    std::span<const EventField> fields;
    const char* effect;  // what happens, for the README
};

// A figure as the schema's and the scenario reader's texts print it ("%g").
std::string number_text(double v);

std::span<const EventKind> event_kinds();
const EventKind* event_kind_named(std::string_view name);
const EventKind& event_kind(ScenarioEvent::Kind kind);

// Nesting of a scenario's JSON that the reader takes: the schema needs three (the file's object, its
// events array, an event), the rest is room for what a later schema may add.
inline constexpr unsigned kScenarioMaxDepth = 8;
// Where a scenario's at_s may lie, seconds after the release.
inline constexpr double kMaxEventAtS = 3600;

// The table as JSON text: {"at_s": {...}, "kinds": [{"name", "title", "live", "effect", "fields": [{"name",
// "type", "unit", "min", "max", "min_open", "optional", "choices": [{"text", "note"}], "example",
// "help"}]}]}. Number bounds are numbers; a Rate's "max" choice is its last choice.
std::string event_schema_json();

// The README's table of event types, as Markdown lines.
std::string event_schema_markdown();

}  // namespace sim
