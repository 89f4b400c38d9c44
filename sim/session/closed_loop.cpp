#include "sim/session/closed_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>

#include "common/telemetry/poller.hpp"
#include "sim/core/fault.hpp"
#include "sim/session/rig_board.hpp"

namespace sim {

namespace {

constexpr std::size_t kMaxProblemsKept = 5;
// A flickering ESC could change its state on every line; the CSV marks each, the summary keeps the first.
constexpr std::size_t kMaxEscChangesKept = 64;
constexpr double kBootLimitS = 15.0;
constexpr double kBootStepS = 1e-3;

double wall_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

rig::telemetry::PollerOptions poller_options(const ClosedLoopOptions& o) {
    rig::telemetry::PollerOptions p;
    if (o.poll_hz > 0) p.rate_hz = o.poll_hz;
    p.timeout_s = o.line_timeout_s;
    return p;
}

// RMS and maximum of the true roll, sampled on a fixed grid over the second half of the run.
struct RollFigures {
    double sq_sum = 0, max_abs = 0;
    std::uint64_t samples = 0;
    void add(double roll_deg) {
        sq_sum += roll_deg * roll_deg;
        max_abs = std::max(max_abs, std::fabs(roll_deg));
        ++samples;
    }
    void add(const RollFigures& o) {
        sq_sum += o.sq_sum;
        max_abs = std::max(max_abs, o.max_abs);
        samples += o.samples;
    }
    double rms() const { return samples ? std::sqrt(sq_sum / samples) : 0.0; }
};

// The same figures per 0.1 s of the run, for a run that ends early: its second half is then that of
// what ran, to the nearest block.
class RollBlocks {
  public:
    static constexpr double kBlockS = 0.1;
    void add(double run_s, double roll_deg) {
        const auto i = static_cast<std::size_t>(std::max(0.0, run_s) / kBlockS);
        if (i >= blocks_.size()) blocks_.resize(i + 1);
        blocks_[i].add(roll_deg);
    }
    RollFigures from(double run_s) const {
        RollFigures f;
        for (std::size_t i = static_cast<std::size_t>(std::lround(run_s / kBlockS)); i < blocks_.size(); ++i)
            f.add(blocks_[i]);
        return f;
    }

  private:
    std::vector<RollFigures> blocks_;
};

// One run: the board and rig, the host's poller on the board's serial line, and what the run records.
class Session {
  public:
    Session(const ClosedLoopOptions& o, std::vector<TelemetryRow>& rows,
            std::vector<ClosedLoopObserver*> observers, double status_every_s)
        : options_(o),
          rows_(rows),
          observers_(std::move(observers)),
          status_every_s_(status_every_s),
          rb_(o),
          rig_(rb_.rig()),
          board_(rb_.board()),
          poller_(
              poller_options(o), [this](std::uint8_t c) { board_.send(c); }, handlers()),
          events_(o.scenario, o.rig.stop_deg) {
        if (o.attach) o.attach(board_);
    }

    ClosedLoopSummary run() {
        boot();
        if (!ended()) poll_for_the_run();
        finish();
        return sum_;
    }

  private:
    rig::telemetry::PollerHandlers handlers() {
        rig::telemetry::PollerHandlers h;
        h.line = [this](const rig::telemetry::Line& l) { on_line(l); };
        // A broken line counts as unanswered as much as a missing one; one cut by the time-out (a core
        // stopped mid-line) went unanswered from its poll on.
        h.malformed = [this](const rig::telemetry::DecodeError& e, bool cut_by_timeout) {
            note_unanswered(board_.seconds() - (cut_by_timeout ? options_.line_timeout_s : 0.0));
            if (sum_.problems.size() < kMaxProblemsKept) sum_.problems.push_back(e.describe());
        };
        h.missing = [this](std::uint64_t) { note_unanswered(board_.seconds() - options_.line_timeout_s); };
        return h;
    }

    void note_unanswered(double poll_s) {
        if (unanswered_++ == 0) first_unanswered_s_ = poll_s;
    }

    void report() {
        for (int i = 0; i < 2; ++i) live_.esc[i] = {rig_.esc(i).state(), rig_.esc(i).arming_left_s()};
        for (ClosedLoopObserver* o : observers_) o->status(live_);
    }

    bool ended() {
        if (!sum_.failure.empty()) return true;
        for (ClosedLoopObserver* o : observers_) {
            if (o->stop()) sum_.interrupted = true;
        }
        return sum_.interrupted;
    }

    // Boot, with the beam held at its starting tilt. The end of the boot is looked for on a grid of
    // its own, not at the status steps, so that the release (the first "$") comes at the same instant
    // whatever the caller's status step.
    void boot() {
        double next_status_s = status_every_s_;
        while (!board_.boot_done() && !ended()) {
            if (board_.seconds() > kBootLimitS)
                throw std::runtime_error(
                    "the image did not finish its boot within 15 s of virtual time (its sensor set-up "
                    "retries "
                    "until the MPU6050 answers; it did not)");
            board_.run_for_seconds(kBootStepS);
            if (board_.seconds() < next_status_s) continue;
            next_status_s += status_every_s_;
            rig_.advance_to(board_.seconds());
            live_.time_s = board_.seconds();
            live_.true_roll_deg = rig_.roll_deg();
            report();
        }
        sum_.boot_s = board_.seconds();
        live_.booting = false;
        board_.clear_received();
    }

    // Releases the beam with the first "$", then runs the board from one stop to the next: the
    // roll sample grid, the status steps and whatever the poller waits for. After the duration the
    // open poll gets its line (or its timeout), so that every poll is accounted for.
    void poll_for_the_run() {
        board_.on_receive = [this](const ReceivedByte& rb) {
            poller_.feed(std::span<const std::uint8_t>(&rb.byte, 1), rb.seconds);
        };
        release_s_ = board_.seconds();
        if (!escs_got_pulses()) return;
        const double end_s = release_s_ + options_.duration_s;
        half_s_ = release_s_ + options_.duration_s / 2;
        rig_.release_at(release_s_);
        for (ClosedLoopObserver* o : observers_) o->released(release_s_);
        poller_.start(release_s_);
        events_.start(release_s_, {rig_, board_.mpu(), [this](double hz) {
                                       // A new poll rate from now on; 0 or less polls as fast as lines come.
                                       poller_.set_rate(hz > 0 ? std::optional<double>(hz) : std::nullopt,
                                                        board_.seconds());
                                   }});

        const Cycles sample_step = board_.cycles_for(RunEvents::kSampleEveryS);
        const Cycles end = first_cycle_at(end_s);
        // On the virtual clock, not in cycles: the image switched from its 8 MHz reset clock to 72 MHz
        // during the boot, and could switch again.
        std::uint64_t statuses = 1;  // the next status is the n-th step after the release
        Cycles next_status = first_cycle_at(release_s_ + status_every_s_);
        Cycles next_sample = board_.now();
        bool draining = false;
        while (sum_.failure.empty()) {
            // The end of the duration or a stop: no "$" after this, and the open poll gets its answer.
            if (!draining && (board_.now() >= end || ended())) {
                poller_.stop();
                draining = true;
                completed_ = board_.now() >= end;
                end_s_ = board_.seconds();
            }
            if (draining && !poller_.awaiting()) break;
            const double next_event_s = events_.next_event_s();
            const Cycles poll_at =
                first_cycle_at(poller_.next_deadline_s() - rig::telemetry::Poller::kSameInstantS);
            const Cycles until = draining
                                     ? poll_at
                                     : std::min({next_sample, next_status, poll_at, end,
                                                 std::max(board_.now() + 1, first_cycle_at(next_event_s))});
            try {
                if (until > board_.now()) board_.run_until(until);
            } catch (const Fault& f) {
                fail(std::string("the firmware faulted at t=") + seconds_text(board_.seconds() - release_s_) +
                     ": " + f.what());
                break;
            }
            if (!draining && board_.seconds() + 1e-9 >= next_event_s) {
                rig_.advance_to(board_.seconds());
                events_.apply_due(board_.seconds());
            }
            if (board_.bootloader()) {
                fail("the image entered the bootloader at t=" + seconds_text(board_.seconds() - release_s_) +
                     " (a \">\" on the line?)");
                break;
            }
            if (!draining && board_.now() >= next_sample) {
                sample_roll();
                next_sample += sample_step;
            }
            for (ClosedLoopObserver* o : observers_) o->step(board_, rig_, board_.seconds() - release_s_);
            if (!draining) {
                std::vector<ScenarioEvent> now;
                for (ClosedLoopObserver* o : observers_) o->events_now(now);
                if (!now.empty()) rig_.advance_to(board_.seconds());
                for (const ScenarioEvent& e : now) events_.apply_now(e, board_.seconds());
            }
            for (ClosedLoopObserver* o : observers_) o->poller(poller_, board_.seconds());
            poller_.tick(board_.seconds());
            if (unanswered_ >= ClosedLoopRun::kUnansweredPollsToGiveUp) stopped_answering();
            if (!draining && board_.now() >= next_status) {
                report_status();
                next_status = first_cycle_at(release_s_ + static_cast<double>(++statuses) * status_every_s_);
                board_.clear_received();  // the decoder has them; keep memory flat on long runs
            }
        }
        board_.on_receive = nullptr;
    }

    // The first cycle whose virtual time is at or after s (kNever for a time beyond what the clock
    // can count).
    Cycles first_cycle_at(double s) const {
        const double ahead = (s - board_.seconds()) * board_.clock().hclk_hz();
        if (!(ahead < 1e18)) return kNever;
        Cycles c = board_.now() + static_cast<Cycles>(std::max(0.0, std::floor(ahead)));
        while (c > board_.now() && board_.seconds(c - 1) >= s) --c;
        while (board_.seconds(c) < s) ++c;
        return c;
    }

    static std::string seconds_text(double s) {
        char b[32];
        std::snprintf(b, sizeof b, "%.3f s", s);
        return b;
    }

    void fail(const std::string& why) {
        if (sum_.failure.empty()) sum_.failure = why;
    }

    void stopped_answering() {
        std::string last = "none";
        if (have_last_line_) {
            char b[160];
            std::snprintf(b, sizeof b, "at t=%.3f s: roll %.4f deg, CH2 %d, CH4 %d ticks",
                          last_line_.time_s - release_s_, last_line_.roll_deg, last_line_.ch2_ticks,
                          last_line_.ch4_ticks);
            last = b;
        }
        fail("the firmware stopped answering at t=" + seconds_text(first_unanswered_s_ - release_s_) + " (" +
             std::to_string(unanswered_) + " polls in a row without a line), last line " + last);
    }

    // The boot holds both ESCs at the arming pulse for seconds: an ESC that has seen no valid pulse by
    // its end was never driven (TIM3 unclocked or not started, its pins not set to the timer), and on a
    // rig no motor could turn. A cut wire (a scenario's) is the run's own choice, not the firmware's.
    bool escs_got_pulses() {
        for (int i = 0; i < 2; ++i) {
            const Esc& e = rig_.esc(i);
            if (e.pulsed() || e.signal_cut()) return true;
        }
        fail("the ESCs got no pulse in the " + seconds_text(board_.seconds()) +
             " from reset to the end of the boot: neither CH2 (PA7) nor CH4 (PB1) carried a servo pulse "
             "of 0.5 to 2.5 ms, so no motor could arm or turn (TIM3 not clocked or not started, or its "
             "pins not set to it)");
        return false;
    }

    // The rig's state is finite for every rig validate() accepts; a run that still leaves that ends with
    // the cause rather than writing NaN into its figures.
    bool rig_finite() {
        if (std::isfinite(rig_.roll_deg()) && std::isfinite(rig_.rate_dps())) return true;
        fail("the rig's physics left finite numbers at t=" + seconds_text(board_.seconds() - release_s_) +
             " (roll " + std::to_string(rig_.roll_deg()) + " deg, rate " + std::to_string(rig_.rate_dps()) +
             " deg/s): the rig parameters are beyond what the integrator can follow");
        return false;
    }

    void on_line(const rig::telemetry::Line& line) {
        unanswered_ = 0;
        rig_.advance_to(line.time_s);
        if (!rig_finite()) return;
        TelemetryRow row;
        row.time_s = line.time_s;
        row.pitch_deg = line.pitch.deg;
        row.roll_deg = line.roll.deg;
        row.yaw_deg = line.yaw.deg;
        row.ch2_ticks = line.ch2_ticks.value_or(-1);
        row.ch4_ticks = line.ch4_ticks.value_or(-1);
        row.true_roll_deg = rig_.roll_deg();
        row.true_rate_dps = rig_.rate_dps();
        const auto thrust = rig_.thrust_n();
        row.thrust_ch2_n = thrust[0];
        row.thrust_ch4_n = thrust[1];
        row.event = events_.take_marks();
        note_esc_changes(row);
        bool taken = false;
        for (ClosedLoopObserver* o : observers_) {
            o->row(row);
            taken = taken || o->takes_rows();
        }
        if (!taken) rows_.push_back(row);
        last_line_ = row;
        have_last_line_ = true;
        live_.reported_roll_deg = row.roll_deg;
        live_.ch2_ticks = row.ch2_ticks;
        live_.ch4_ticks = row.ch4_ticks;
    }

    // Each ESC's state against the last line's (armed before the first): a change is marked on this
    // line and kept for the plot.
    void note_esc_changes(TelemetryRow& row) {
        static constexpr const char* kNames[] = {"ch2", "ch4"};
        for (int i = 0; i < 2; ++i) {
            const EscState now = rig_.esc(i).state();
            if (now == esc_seen_[i]) continue;
            esc_seen_[i] = now;
            const std::string label = std::string("esc ") + kNames[i] + " " + esc_state_name(now);
            row.event += (row.event.empty() ? "" : "; ") + label;
            if (sum_.esc_changes.size() < kMaxEscChangesKept)
                sum_.esc_changes.emplace_back(row.time_s, label);
        }
    }

    void sample_roll() {
        rig_.advance_to(board_.seconds());
        if (!rig_finite()) return;
        events_.sample(static_cast<float>(rig_.roll_deg()));
        if (board_.seconds() >= half_s_) roll_.add(rig_.roll_deg());
        roll_blocks_.add(board_.seconds() - release_s_, rig_.roll_deg());
    }

    void report_status() {
        const double t = board_.seconds();
        live_.time_s = t;
        live_.run_s = t - release_s_;
        live_.true_roll_deg = rig_.roll_deg();
        live_.poll_hz = poller_.lines_per_second(t);
        live_.lines_bad = poller_.counts().lines_bad();
        report();
    }

    void finish() {
        poller_.finish(board_.seconds());
        const auto& n = poller_.counts();
        sum_.polls = n.polls;
        sum_.lines_ok = n.lines_ok;
        sum_.lines_malformed = n.lines_malformed;
        sum_.lines_missing = n.lines_missing;
        sum_.sim_s = live_.booting ? 0.0 : std::min(board_.seconds(), end_s_) - release_s_;
        sum_.poll_hz = sum_.sim_s > 0 ? sum_.lines_ok / sum_.sim_s : 0.0;
        // A run that ended early is judged on the second half of what ran.
        const RollFigures roll = completed_ ? roll_ : roll_blocks_.from(sum_.sim_s / 2);
        sum_.roll_rms_deg = roll.rms();
        sum_.roll_max_deg = roll.max_abs;
        sum_.windows = events_.windows();
        sum_.overall = overall_response(sum_.windows);
        sum_.events = events_.applied();
    }

    const ClosedLoopOptions& options_;
    std::vector<TelemetryRow>& rows_;
    std::vector<ClosedLoopObserver*> observers_;  // none null
    double status_every_s_;
    RigBoard rb_;
    Rig& rig_;
    Board& board_;
    rig::telemetry::Poller poller_;
    ClosedLoopSummary sum_;
    ClosedLoopStatus live_;
    RollFigures roll_;
    RollBlocks roll_blocks_;
    RunEvents events_;
    double release_s_ = 0, half_s_ = 0;
    double end_s_ = std::numeric_limits<double>::infinity();  // when polling stopped
    bool completed_ = false;                                  // it ran its whole duration
    unsigned unanswered_ = 0;                                 // polls in a row that ended without a good line
    double first_unanswered_s_ = 0;
    TelemetryRow last_line_;
    bool have_last_line_ = false;
    std::array<EscState, 2> esc_seen_{EscState::Armed, EscState::Armed};
};

}  // namespace

ClosedLoopRun::ClosedLoopRun(ClosedLoopOptions options) : options_(std::move(options)) {
    const ClosedLoopOptions& o = options_;
    if (!(o.duration_s >= kMinDurationS && o.duration_s <= kMaxDurationS))
        throw std::invalid_argument("duration must be from 0.1 to 3600 s");
    if (!(o.poll_hz == 0 || (o.poll_hz >= kMinPollHz && o.poll_hz <= kMaxPollHz)))
        throw std::invalid_argument("poll rate must be 0 (as fast as the line allows) or in [0.1, 1000] Hz");
    if (!(o.line_timeout_s > 0 && o.line_timeout_s <= 10))
        throw std::invalid_argument("line timeout must be in (0, 10] s");
    o.rig.validate();
    if (!(std::fabs(o.tilt_deg) < o.rig.stop_deg))
        throw std::invalid_argument("tilt must lie inside the end stops");
    for (double v : {o.gyro_noise_dps, o.accel_noise_g, o.gyro_residual_bias_dps[0],
                     o.gyro_residual_bias_dps[1], o.gyro_residual_bias_dps[2]})
        if (!std::isfinite(v)) throw std::invalid_argument("sensor noise and bias must be finite");
}

ClosedLoopSummary ClosedLoopRun::run(const std::function<void(const ClosedLoopStatus&)>& status,
                                     double status_every_s) {
    struct StatusOnly : ClosedLoopObserver {
        const std::function<void(const ClosedLoopStatus&)>& f;
        explicit StatusOnly(const std::function<void(const ClosedLoopStatus&)>& f) : f(f) {}
        void status(const ClosedLoopStatus& s) override {
            if (f) f(s);
        }
    } observer(status);
    return run({&observer}, status_every_s);
}

ClosedLoopSummary ClosedLoopRun::run(std::initializer_list<ClosedLoopObserver*> observers,
                                     double status_every_s) {
    if (!(status_every_s > 0 && status_every_s <= 10))
        throw std::invalid_argument("status step must be in (0, 10] s");
    const double wall_start = wall_now();  // loading the image counts too
    rows_.clear();
    std::vector<ClosedLoopObserver*> present;
    for (ClosedLoopObserver* o : observers) {
        if (o) present.push_back(o);
    }
    Session session(options_, rows_, std::move(present), status_every_s);
    ClosedLoopSummary sum = session.run();
    sum.wall_s = wall_now() - wall_start;
    return sum;
}

}  // namespace sim
