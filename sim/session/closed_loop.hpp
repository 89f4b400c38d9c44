#pragma once
// The simulated rig in closed loop: the firmware image on the emulated board, the MPU6050 fed by the
// rig's physics, the two ESCs on TIM3 CH2 (PA7) and CH4 (PB1), and the host's poller
// (common/telemetry/poller.hpp) that drives the loop over the serial line and decodes every telemetry
// line. Writing a run down (CSV, plot, summary line) is the rig tool's business, not the board's.
//
// A run boots the image (the ESCs arm during the boot's 4 s of PWM at 0.9 ms) with the beam held at the
// starting tilt, releases it when the first "$" goes out, then polls for the run's duration of virtual
// time. Everything runs on the board's virtual clock; a run is a pure function of its options.
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim/rig/esc.hpp"
#include "sim/rig/rig_params.hpp"
#include "sim/session/run_events.hpp"
#include "sim/session/scenario.hpp"

namespace rig::telemetry {
class Poller;
}

namespace sim {

class Board;
class Rig;

// Ranges of the options, checked by ClosedLoopRun; the rig tool says them in its messages.
inline constexpr double kMinDurationS = 0.1;  // a few polls at least; shorter says nothing
inline constexpr double kMaxDurationS = 3600;
inline constexpr double kMinPollHz = 0.1;  // one poll every 10 s
inline constexpr double kMaxPollHz = 1000;

struct ClosedLoopOptions {
    std::string image = "build/firmware/kel.elf";
    double duration_s = 20.0;  // virtual time after the release
    double tilt_deg = 10.0;    // roll at which the beam is held during the boot, then released
    double poll_hz = 0.0;      // 0: send the next "$" as soon as the CR of the previous line arrived
    std::uint64_t seed = 1;    // sensor noise
    RigParams rig{};
    // Sensor imperfections left after the firmware's fixed calibration.
    std::array<double, 3> gyro_residual_bias_dps = {0.05, -0.03, 0.02};
    double gyro_noise_dps = 0.02;  // per output sample
    double accel_noise_g = 0.002;
    // A line that has not arrived this long after its "$" counts as missing and the poller goes on.
    double line_timeout_s = 0.05;
    // Called with the board before it boots (a debugger or a trace attaches there).
    std::function<void(Board&)> attach;
    Scenario scenario{};  // timed events after the release
};

// One ESC as a live view shows it.
struct EscShown {
    EscState state = EscState::NoSignal;
    double arming_left_s = 0;  // while arming
};

// One decoded telemetry line with the rig's true state at the instant its CR arrived.
struct TelemetryRow {
    double time_s = 0;  // virtual seconds since reset
    double pitch_deg = 0, roll_deg = 0, yaw_deg = 0;
    int ch2_ticks = 0, ch4_ticks = 0;  // CH2 (PA7) and CH4 (PB1) as the line reported them; -1: "-----"
    double true_roll_deg = 0, true_rate_dps = 0;
    double thrust_ch2_n = 0, thrust_ch4_n = 0;
    // The scenario's events applied since the previous line, then the ESCs' state changes seen since
    // it ("esc ch2 no_signal"; the first line names an ESC not armed at the release), "; " between them.
    std::string event;
};

struct ClosedLoopSummary {
    double boot_s = 0;   // virtual time of the boot (reset to the end of the last module init)
    double sim_s = 0;    // virtual time polled after the release
    double wall_s = 0;   // wall time of the whole run, boot included
    double poll_hz = 0;  // good lines per virtual second
    double roll_rms_deg = 0, roll_max_deg = 0;  // true roll over the second half of the run
    // polls == lines_ok + lines_malformed + lines_missing (common/telemetry/poller.hpp).
    std::uint64_t polls = 0, lines_ok = 0, lines_malformed = 0, lines_missing = 0;
    std::uint64_t lines_bad() const { return lines_malformed + lines_missing; }
    std::vector<std::string> problems;  // malformed lines in hex with what was expected, first few
    // Response figures of the true roll: the release's stretch, then one per event time, and the run's.
    std::vector<WindowResponse> windows;
    ResponseFigures overall;
    std::vector<std::pair<double, std::string>> events;  // board seconds and labels, as applied
    // The ESCs' state changes as the lines saw them: board seconds and labels ("esc ch2 no_signal").
    std::vector<std::pair<double, std::string>> esc_changes;
    bool interrupted = false;  // the caller's stop() ended the run early
    // Why the run ended before its duration, empty when it did not: the firmware stopped answering,
    // the image entered the bootloader, the rig's state became non-finite. What ran is still reported.
    std::string failure;
};

// What the run reports while it goes, for a live view.
struct ClosedLoopStatus {
    bool booting = true;
    double time_s = 0;  // virtual seconds since reset
    double run_s = 0;   // virtual seconds since the release (0 while booting)
    double true_roll_deg = 0, reported_roll_deg = 0;
    int ch2_ticks = 0, ch4_ticks = 0;
    std::array<EscShown, 2> esc;  // CH2, CH4 now
    double poll_hz = 0;           // good lines per virtual second over the last stretch
    std::uint64_t lines_bad = 0;
};

// What a caller follows a run by: the CLI's CSV and live line, the dashboard, a test or a campaign each
// override what they need, and a run calls its observers in the order given at every point below. The
// run owns its loop (the boot, the stops of the board, the drain of the last poll); an observer only
// sees it and, where a point allows, acts on it. Every default does nothing.
class ClosedLoopObserver {
  public:
    virtual ~ClosedLoopObserver() = default;
    // Every status_every_s of virtual time, during the boot and after the release.
    virtual void status(const ClosedLoopStatus&) {}
    // Each row as its line arrives.
    virtual void row(const TelemetryRow&) {}
    // True when this observer keeps the rows itself: the run then does not keep them in rows().
    virtual bool takes_rows() const { return false; }
    // Asked at every stop of the board (at least every status step): true ends the run now, with
    // `interrupted` set.
    virtual bool stop() { return false; }
    // At the release of the beam, with its board seconds (rows count their time from the reset).
    virtual void released(double /*release_s*/) {}
    // At every stop of the board after the release, with the run's time since the release: a test or a
    // campaign changes the board or the rig here (a sensor fault at a chosen time).
    virtual void step(Board&, Rig&, double /*run_s*/) {}
    // Right after every observer's step: events to apply now (a live view's pokes and what-ifs), added
    // to `out`, played, marked on the next line and cut into the response windows as a scenario's are.
    virtual void events_now(std::vector<ScenarioEvent>& /*out*/) {}
    // Right after those, with the host's poller and the board seconds: a live view changes the poll rate
    // here (rig sim --web).
    virtual void poller(rig::telemetry::Poller&, double /*now_s*/) {}
};

class ClosedLoopRun {
  public:
    // Polls that must go unanswered in a row before a run says the firmware stopped answering.
    static constexpr unsigned kUnansweredPollsToGiveUp = 10;

    // Throws std::invalid_argument for options outside their ranges.
    explicit ClosedLoopRun(ClosedLoopOptions options);

    // Runs the whole job. `status` is called every `status_every_s` of virtual time.
    ClosedLoopSummary run(const std::function<void(const ClosedLoopStatus&)>& status = {},
                          double status_every_s = 0.1);
    // Runs the whole job followed by these observers, in this order (a null one is left out).
    ClosedLoopSummary run(std::initializer_list<ClosedLoopObserver*> observers, double status_every_s = 0.1);

    // The rows of the last run, unless an observer took them.
    const std::vector<TelemetryRow>& rows() const { return rows_; }
    const ClosedLoopOptions& options() const { return options_; }

  private:
    ClosedLoopOptions options_;
    std::vector<TelemetryRow> rows_;
};

}  // namespace sim
