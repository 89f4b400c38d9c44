#include "common/fields/fields.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace rig::fields {

namespace {

constexpr std::uint32_t kLineCsvs = kTelemetryCsv | kMonitorCsv | kSessionCsv;
constexpr std::uint32_t kLine = kLineCsvs | kStream;
constexpr std::uint32_t kTruth = kTelemetryCsv | kSessionCsv | kStream;

constexpr Field kFields[] = {
    // One telemetry line.
    {"t_s", "s",
     "when the line arrived: in the simulation seconds since the release of the beam (the boot before it "
     "counts in board seconds since the reset), on a real rig seconds since `rig monitor` started; in a "
     "`status` event the time of that status on the same clock",
     kLine | kStatus, "time_s", "host_time_s"},
    {"pitch_deg", "°", "pitch as the board reports it (four decimals; 999.9999 is a saturated angle)", kLine},
    {"roll_deg", "°", "roll as the board reports it, the controller's feedback", kLine},
    {"yaw_deg", "°", "yaw as the board reports it", kLine},
    {"ch2_ticks", "ticks",
     "TIM3 CH2 (PA7), ESC 1: the pulse width in ticks of 1/1.8 MHz (1800 a millisecond, 1620..3600); empty "
     "(null in the stream) where the board sent \"-----\"",
     kLine},
    {"ch4_ticks", "ticks", "TIM3 CH4 (PB1), ESC 2, as ch2_ticks", kLine},
    {"true_roll_deg", "°", "simulation only: the beam's true roll, which the sensor measures", kTruth,
     "roll_true_deg"},
    {"true_rate_dps", "°/s", "simulation only: the beam's true roll rate", kTruth, "rate_true_dps"},
    {"thrust_ch2_n", "N", "simulation only: the thrust of the CH2 motor", kTruth},
    {"thrust_ch4_n", "N", "simulation only: the thrust of the CH4 motor", kTruth},
    {"event", "",
     "what happened since the previous line, \"; \" between two, empty on most rows: a scenario's or the "
     "dashboard's events, a change of an ESC's state (\"esc ch2 armed\"), a reset or a bootloader entry, a "
     "lost port; absent from the stream's lines without one",
     kTelemetryCsv | kMonitorCsv | kSessionCsv | kStream},
    // A status event of the stream.
    {"state", "", "the board: booting, running, bootloader, no_answer, port_lost, locked_up or stopped",
     kStatus},
    {"lines_ok", "", "telemetry lines that decoded", kStatus | kMonitorSummary},
    {"lines_malformed", "", "answers that did not decode as a telemetry line", kStatus},
    {"lines_missing", "", "polls that got no answer in time", kStatus | kMonitorSummary},
    {"poll_hz", "Hz",
     "polls a second: in a status the good lines of the last second; in a summary the polls over the time "
     "the board was answering (rig monitor) or the lines over the run's virtual time (rig sim)",
     kStatus | kSimSummary | kMonitorSummary},
    {"rate_hz", "Hz", "the poll rate asked for, or \"max\": as fast as the line allows", kStatus},
    {"detail", "", "a sentence for people about the last change; may be absent", kStatus},
    {"esc", "",
     "the ESCs of CH2 and CH4: {\"inferred\", \"ch2\": {\"state\"[, \"left_s\"]}, \"ch4\": {...}}, the state "
     "no_signal, disarmed, arming (left_s: seconds until armed) or armed; inferred from the pulses on a "
     "real rig",
     kStatus},
    // The summary lines.
    {"sim_s", "s", "virtual seconds the run lasted after the release", kSimSummary},
    {"wall_s", "s", "wall-clock seconds of the run, boot included", kSimSummary},
    {"roll_rms_deg", "°", "RMS of the true roll after the release", kSimSummary},
    {"roll_max_deg", "°", "largest |true roll| after the release", kSimSummary},
    {"lines_bad", "",
     "bad lines: in rig sim's summary the malformed and the missing lines together; in rig monitor's the "
     "answers that did not decode (its lines_missing counts the polls without an answer)",
     kSimSummary | kMonitorSummary},
    {"interrupted", "", "1 when a signal or a failed output ended the run", kSimSummary},
    {"reason", "", "why a failed output ended the run: the rest of the line", kSimSummary},
    {"out_of_range", "", "lines with a saturated angle (999.9999)", kMonitorSummary},
    {"polls", "", "\"$\" sent while the board was answering", kMonitorSummary},
    {"duration_s", "s", "seconds the monitor ran", kMonitorSummary},
    {"answering_s", "s", "seconds of those the board was answering (boots, resets and port losses left out)",
     kMonitorSummary},
    {"resets", "", "resets of the board seen in the run", kMonitorSummary},
    {"reconnects", "", "times the port came back (--reconnect)", kMonitorSummary},
    // Inputs.
    kImpulse,
    kTilt,
    kTorque,
    kPollRateHz,
};

std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

}  // namespace

std::string Field::accepted() const {
    std::string s = std::string("a number in ") + (lo_open ? "(" : "[") + num(lo) + ", " + num(hi) + "]";
    if (*unit) s += std::string(" ") + unit;
    if (nonzero) s += ", not 0";
    return s;
}

bool Field::accepts(double v) const {
    return std::isfinite(v) && (lo_open ? v > lo : v >= lo) && v <= hi && !(nonzero && v == 0.0);
}

std::span<const Field> all() {
    return kFields;
}

const Field* named(std::string_view name) {
    for (const Field& f : kFields)
        if (name == f.name || f.has_old_name(name)) return &f;
    return nullptr;
}

const Field& field(std::string_view name) {
    for (const Field& f : kFields)
        if (name == f.name) return f;
    throw std::logic_error("output field " + std::string(name) + " is not in the table of fields");
}

std::string csv_header(std::span<const char* const> columns) {
    std::string h;
    for (const char* c : columns) {
        bool known = false;
        for (const char* other : columns) {
            const Field* f = named(other);
            known =
                known || (f && (c == std::string_view(f->name) ||
                                (other != c && other == std::string_view(f->name) && f->has_old_name(c))));
        }
        if (!known)
            throw std::logic_error(std::string("CSV column ") + c +
                                   " is neither a field of the table nor the earlier name of another column");
        h += (h.empty() ? "" : ",") + std::string(c);
    }
    return h;
}

std::string unknown_field(std::string_view key, const std::string& takes) {
    return "unknown field \"" + std::string(key.substr(0, 60)) + (key.size() > 60 ? "...\"" : "\"") + ": " +
           takes;
}

std::string missing_field(std::string_view name, const std::string& accepted) {
    return "missing field \"" + std::string(name) + "\": " + accepted;
}

std::string wrong_value(std::string_view name, const std::string& shown, const std::string& accepted) {
    return "\"" + std::string(name) + "\" = " + shown + ": must be " + accepted;
}

std::string fields_markdown() {
    struct Column {
        std::uint32_t where;
        const char* title;
    };
    static constexpr Column kWhere[] = {
        {kTelemetryCsv, "telemetry.csv"},
        {kMonitorCsv, "monitor CSV"},
        {kSessionCsv, "/session.csv"},
        {kStream, "stream line"},
        {kStatus, "stream status"},
        {kSimSummary, "rig sim summary"},
        {kMonitorSummary, "rig monitor summary"},
        {kInput, "API and scenario input"},
    };
    std::string md =
        "| field | unit | where | meaning | earlier name, still working |\n|---|---|---|---|---|\n";
    for (const Field& f : kFields) {
        std::string where;
        for (const Column& c : kWhere)
            if (f.in(c.where)) where += (where.empty() ? "" : ", ") + std::string(c.title);
        std::string meaning = f.meaning;
        if (f.in(kInput)) meaning += "; " + f.accepted();
        std::string old;
        if (*f.old_name) old = std::string("`") + f.old_name + "`";
        if (*f.old_name2) old += std::string(", `") + f.old_name2 + "`";
        md += std::string("| `") + f.name + "` | " + f.unit + " | " + where + " | " + meaning + " | " + old +
              " |\n";
    }
    return md;
}

}  // namespace rig::fields
