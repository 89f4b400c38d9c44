#pragma once
// One ESC and the motor+propeller it drives, seen from the servo pulses it receives.
//
// Pulses: one call of on_pulse per PWM period, with the period's start, its high time and the period
// length, in seconds of virtual time. The ESC acts on a pulse at its falling edge (start + width), when
// the width is known. A pulse counts as valid when 0.5 ms <= width <= 2.5 ms and width < period; a flat
// low (width 0), a flat high or a glitch outside that window is no pulse at all.
//
// Arming: an unarmed ESC drives nothing, whatever the width. It arms once it has seen valid pulses no
// longer than esc_arm_pulse_s, without a break, for esc_arm_hold_s (measured between the falling edges
// of the first and the latest of them). A longer valid pulse before that restarts the count. No valid
// pulse for esc_loss_timeout_s disarms it (throttle 0 from that moment), and it must be armed again.
//
// Pulse map of an armed ESC (with the default 1.0 and 2.0 ms):
//   throttle = clamp((width - esc_zero_pulse_s) / (esc_full_pulse_s - esc_zero_pulse_s), 0, 1)
// so 0.9 ms (the arming pulse), 0.9167 ms (the firmware's idle after arming) and 1.0 ms all give 0:
// the band below 1.0 ms is the armed idle in which the motor does not turn. 1.5 ms is half throttle,
// 2.0 ms full.
//
// Motor: the normalised rotor speed n (0..1) follows the throttle with a first-order lag,
//   dn/dt = (throttle - n) / motor_tau_s,
// integrated exactly for the piecewise-constant throttle, and thrust = max_thrust_n * n^2 (propeller
// thrust grows with the square of its speed; in steady state thrust = max_thrust_n * throttle^2).
//
// Faults: a thrust scale multiplies the thrust (a weak motor, a chipped propeller: 0.6; a dead one: 0),
// from the moment it is set. A cut signal wire delivers no pulse from the moment of the cut: pulses
// queued with their falling edge after it are dropped, the loss time-out then disarms the ESC, and once
// the wire is restored the ESC must see the arming sequence again before it drives the motor.
#include <cstdint>
#include <deque>

#include "sim/rig/rig_params.hpp"

namespace sim {

// What an ESC is doing, as a person at the rig would want to know it:
//   NoSignal  no valid pulse (before the first, or for the loss time-out: the wire cut, the PWM off);
//   Disarmed  pulses, but not armed, and the last one above the arming pulse: it waits for low
//             throttle (after a loss the firmware's pulses are usually well above it, so it never arms);
//   Arming    counting unbroken low pulses toward esc_arm_hold_s;
//   Armed     driving the motor.
enum class EscState : std::uint8_t { NoSignal, Disarmed, Arming, Armed };
// "no_signal", "disarmed", "arming", "armed": the names in every output.
const char* esc_state_name(EscState s);

class Esc {
  public:
    static constexpr double kMinValidPulse_s = 0.5e-3;
    static constexpr double kMaxValidPulse_s = 2.5e-3;

    // thrust_share: this motor's share of max_thrust_n (an uneven pair, RigParams::thrust_balance).
    explicit Esc(const RigParams& p, double thrust_share = 1.0);

    // Queue one period's pulse; it takes effect at its falling edge. A pulse handed over after its
    // falling edge (the ESC already run past it) takes effect at once, with the rotor speed brought to
    // what it would be had the throttle changed at the edge; the thrust already delivered in between
    // stays as it was.
    void on_pulse(double start_s, double width_s, double period_s);

    // Run the ESC and the motor to t_s (monotonic; an earlier time is ignored).
    void advance_to(double t_s);

    double time_s() const { return t_; }
    bool armed() const { return armed_; }
    double throttle() const { return throttle_; }  // commanded, 0..1
    double speed() const { return speed_; }        // normalised rotor speed, 0..1
    double thrust_n() const { return thrust_scale_ * max_thrust_ * speed_ * speed_; }
    double last_width_s() const { return last_width_; }  // width of the last valid pulse acted on
    bool pulsed() const { return last_width_ > 0 || !pending_.empty(); }  // a valid pulse ever came
    EscState state() const;
    // While arming: the unbroken low pulses still needed, in seconds; 0 in every other state.
    double arming_left_s() const;

    // Throws std::invalid_argument unless scale is finite and >= 0.
    void set_thrust_scale(double scale);
    double thrust_scale() const { return thrust_scale_; }
    // Cut (true) or restore (false) the signal wire at the ESC's current time.
    void set_signal_cut(bool cut);
    bool signal_cut() const { return signal_cut_; }

    // The armed pulse-to-throttle map alone.
    static double throttle_for(const RigParams& p, double width_s);

  private:
    struct Pulse {
        double edge_s, width_s, period_s;
    };
    void run_motor_to(double t_s);
    void act_on(const Pulse& p);
    void lose_signal();

    RigParams p_;
    double max_thrust_;
    std::deque<Pulse> pending_;
    double t_ = 0.0;
    bool armed_ = false;
    bool low_run_ = false;        // counting unbroken low pulses toward arming
    double low_run_start_ = 0.0;  // falling edge of the first of them
    bool have_signal_ = false;    // a valid pulse seen and not yet timed out
    double last_edge_ = 0.0;      // falling edge of the last valid pulse
    double last_width_ = 0.0;
    double throttle_ = 0.0;
    double speed_ = 0.0;
    double thrust_scale_ = 1.0;
    bool signal_cut_ = false;
};

}  // namespace sim
