#pragma once
// The one table of the fields the rig's outputs carry and of the inputs that the dashboard's API and the
// scenario files share: each with its one name, its unit and what it means (and its range, for an input).
// Every writer takes its column and key names from here: telemetry.csv (a closed-loop run and a pty
// session), the monitor CSV, the dashboard's /session.csv and event stream, and the summary lines.
// docs/fields.md is generated from it (a test keeps the page in step).
//
// A field that was renamed keeps its earlier name working: an input takes it as well, an output writes
// it as well (a CSV as one more column just before the last, `event`, which stays last: its text is the
// rest of a row; the stream as one more key).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rig::fields {

// Where a field appears.
enum Where : std::uint32_t {
    kTelemetryCsv = 1u << 0,    // telemetry.csv of `rig sim` and of `rig sim --pty --out`
    kMonitorCsv = 1u << 1,      // `rig monitor --csv`
    kSessionCsv = 1u << 2,      // the dashboard's GET /session.csv
    kStream = 1u << 3,          // a telemetry line on the dashboard's GET /events
    kStatus = 1u << 4,          // a `status` event on GET /events
    kSimSummary = 1u << 5,      // the last line of `rig sim`
    kMonitorSummary = 1u << 6,  // the last line of `rig monitor`
    kInput = 1u << 7,           // a field of a dashboard control and of a scenario event
};

struct Field {
    const char* name;
    const char* unit;  // as a person reads it, "" for a count, a text or a factor
    const char* meaning;
    std::uint32_t where;
    const char* old_name = "";  // the name it had, still written beside it and taken on input
    const char* old_name2 = "";
    // An input's range: [lo, hi], (lo, hi] with lo_open, and 0 refused with nonzero.
    double lo = 0, hi = 0;
    bool lo_open = false, nonzero = false;

    bool in(std::uint32_t w) const { return (where & w) != 0; }
    bool has_old_name(std::string_view n) const { return !n.empty() && (n == old_name || n == old_name2); }
    // An input's accepted values, for messages: "a number in [-10, 10] N·m·s, not 0".
    std::string accepted() const;
    bool accepts(double v) const;
};

// The inputs that more than one interface takes, with their one name, unit and range.
inline constexpr Field kImpulse{
    "impulse_nms",
    "N·m·s",
    "an angular impulse on the beam (a poke), positive toward positive roll (the CH4 "
    "end up); 0.3 on the default rig is about 50 °/s",
    kInput,
    "nms",
    "torque_nms",
    -10,
    10,
    false,
    true};
inline constexpr Field kTilt{
    "tilt_deg",
    "°",
    "the roll the beam is moved to and let go from, at rest; inside the rig's end stops "
    "as well",
    kInput,
    "deg",
    "",
    -90,
    90};
inline constexpr Field kTorque{
    "torque_nm", "N·m", "a constant torque on the beam from then on, positive toward positive roll",
    kInput,      "nm",  "",
    -50,         50};
inline constexpr Field kPollRateHz{"hz",
                                   "Hz",
                                   "the host's poll rate, or \"max\": the next \"$\" as soon as the "
                                   "previous line has arrived",
                                   kInput,
                                   "",
                                   "",
                                   0,
                                   1000,
                                   true};

// Every field, outputs and inputs, in the order of the docs' table.
std::span<const Field> all();
// The field of that name or earlier name; nullptr for none.
const Field* named(std::string_view name);
// The field called `name` (its current name); throws std::logic_error when the table lacks it, so that
// a writer cannot carry a name the table does not.
const Field& field(std::string_view name);

// A CSV's header row (without its newline): `columns` joined, each the current name of a field or the
// earlier name of one of the others (a copy of that column, which the file keeps writing). Throws
// std::logic_error for any other name.
std::string csv_header(std::span<const char* const> columns);

// The messages of an input that is refused, in one style for the API and the scenario files; each
// names the field and what is accepted. `takes` says what is taken instead: "impulse takes ...".
std::string unknown_field(std::string_view key, const std::string& takes);
std::string missing_field(std::string_view name, const std::string& accepted);
std::string wrong_value(std::string_view name, const std::string& shown, const std::string& accepted);

// docs/fields.md's table, as Markdown lines.
std::string fields_markdown();

}  // namespace rig::fields
