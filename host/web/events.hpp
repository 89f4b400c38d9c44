#pragma once
// What the dashboard tells a page: one JSON object per telemetry line and one per change of the
// board's state, as server-sent events, and the same lines as the session's CSV.
//
// A telemetry line is the default (unnamed) event, so `curl -N .../events` shows one `data:` line per
// telemetry line; the other events are named: `status` (the board's state, the line counts and the
// poll rate, on every change of state and four times a second), `info` (what serves the page and which
// controls it takes, once on connecting) and `dropped` (events this client was too slow to take).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rig::web {

// What the simulation knows and a real rig does not: the beam's true motion and the motors' thrusts.
struct Truth {
    double true_roll_deg = 0, true_rate_dps = 0;
    double thrust_ch2_n = 0, thrust_ch4_n = 0;
};

struct Sample {
    // The line's arrival: seconds since the release of the beam (sim; board seconds before it), seconds
    // since the start (monitor).
    double t_s = 0;
    double pitch_deg = 0, roll_deg = 0, yaw_deg = 0;
    // Compare values of TIM3 CH2 (PA7) and CH4 (PB1) in ticks; empty where the board sent "-----".
    std::optional<int> ch2_ticks, ch4_ticks;
    std::optional<Truth> truth;
    // What happened since the previous line, "; " between them, empty on most lines: the run's events
    // in the simulation (a poke, a what-if, a scenario's), a lost port or a reset on a real rig.
    std::string event;
};

enum class BoardState {
    Booting,     // reset until the last module init (the ESCs arm on 0.9 ms pulses for 4 s)
    Running,     // answering "$"
    Bootloader,  // the ROM bootloader owns the line after "Running bootloader..."
    NoAnswer,    // the last poll timed out
    PortLost,    // the serial port went away (a USB adapter pulled); `rig monitor --reconnect` waits for it
    LockedUp,    // the emulated core stopped on a fault
    Stopped,     // the run has ended; the page stays up until the tool exits
};
std::string_view state_name(BoardState s);

// One ESC as the page shows it: "no_signal", "disarmed", "arming" (with the time left) or "armed".
struct EscView {
    std::string state;
    double arming_left_s = 0;  // while arming
};

struct Status {
    BoardState state = BoardState::Booting;
    double t_s = 0;
    std::uint64_t lines_ok = 0, lines_malformed = 0, lines_missing = 0;
    double poll_hz = 0;             // good lines over the last second
    std::optional<double> rate_hz;  // the poll rate asked for; empty: as fast as the line allows
    std::string detail;             // a sentence for people, may be empty
    // The ESCs of CH2 and CH4, when known: the model's own state in the simulation, inferred from the
    // reported pulses on a real rig (`esc_inferred`).
    std::optional<std::array<EscView, 2>> esc;
    bool esc_inferred = false;
};

// {"t_s":..,"pitch_deg":..,"roll_deg":..,"yaw_deg":..,"ch2_ticks":..,"ch4_ticks":..[, truth fields]
//  [, "event": ".."]}, the names of common/fields/fields.hpp; the truth's earlier names, roll_true_deg
// and rate_true_dps, are written beside the current ones.
std::string sample_json(const Sample& s);
std::string status_json(const Status& s);

// One server-sent event: "event: NAME\n" (unless name is empty) "data: JSON\n\n".
std::string sse_frame(std::string_view name, std::string_view json);

// The session's CSV: the event fields as columns, the truth and event columns only when `with_truth`
// (the simulation), with roll_true_deg and rate_true_dps, the earlier names, as copies before the event.
std::string csv_header(bool with_truth);
std::string csv_row(const Sample& s, bool with_truth);

}  // namespace rig::web
