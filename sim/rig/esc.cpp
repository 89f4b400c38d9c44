/*
 * Turns servo-style pulses into rotor speed through an arming sequence and a first-order motor
 * lag. on_pulse only queues pulses; advance_to replays them in edge order together with signal
 * loss, running the motor up to each event before changing the throttle. Times are in seconds, and
 * the rotor state is valid at t_.
 */
#include "sim/rig/esc.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace sim {

Esc::Esc(const RigParams& p, double thrust_share) : p_(p), max_thrust_(p.max_thrust_n * thrust_share) {}

const char* esc_state_name(EscState s) {
    switch (s) {
        case EscState::NoSignal:
            return "no_signal";
        case EscState::Disarmed:
            return "disarmed";
        case EscState::Arming:
            return "arming";
        case EscState::Armed:
            return "armed";
    }
    return "?";
}

EscState Esc::state() const {
    if (!have_signal_) return EscState::NoSignal;
    if (armed_) return EscState::Armed;
    return low_run_ ? EscState::Arming : EscState::Disarmed;
}

double Esc::arming_left_s() const {
    // Measured at the last pulse, not at t_, so it moves in steps. With a 2 s hold, a run begun at
    // 1.0 and a last edge at 1.5, it gives 1.5 s.
    if (state() != EscState::Arming) return 0.0;
    return std::max(0.0, p_.esc_arm_hold_s - (last_edge_ - low_run_start_));
}

double Esc::throttle_for(const RigParams& p, double width_s) {
    // With zero at 1.0 ms and full at 2.0 ms, a 1.5 ms pulse gives 0.5; widths outside that range
    // clamp to 0 or 1.
    const double u = (width_s - p.esc_zero_pulse_s) / (p.esc_full_pulse_s - p.esc_zero_pulse_s);
    return std::clamp(u, 0.0, 1.0);
}

void Esc::on_pulse(double start_s, double width_s, double period_s) {
    if (signal_cut_) return;
    // Rejected pulses do not refresh last_edge_, so a stream of them still ends in signal loss.
    const bool valid = width_s >= kMinValidPulse_s && width_s <= kMaxValidPulse_s && width_s < period_s;
    if (!valid) return;
    Pulse p{start_s + width_s, width_s, period_s};
    // Keep the queue in edge order even if a caller hands pulses over slightly out of turn.
    auto it = pending_.end();
    while (it != pending_.begin() && std::prev(it)->edge_s > p.edge_s) --it;
    // Pulses with equal edges stay in arrival order.
    pending_.insert(it, p);
}

void Esc::set_thrust_scale(double scale) {
    if (!(std::isfinite(scale) && scale >= 0.0))
        throw std::invalid_argument("ESC thrust scale " + std::to_string(scale) +
                                    ": must be a finite number >= 0");
    thrust_scale_ = scale;
}

void Esc::set_signal_cut(bool cut) {
    // Pulses with edges up to t_ stay queued; the signal counts as lost only after the timeout.
    signal_cut_ = cut;
    if (cut) {
        while (!pending_.empty() && pending_.back().edge_s > t_) pending_.pop_back();
    }
}

void Esc::run_motor_to(double t_s) {
    if (t_s <= t_) return;
    // Exact solution of the first-order lag for a constant throttle over the interval.
    const double k = -std::expm1(-(t_s - t_) / p_.motor_tau_s);
    // An interval of one motor_tau_s closes about 63% of the gap. Splitting an interval gives the
    // same speed apart from rounding.
    speed_ += (throttle_ - speed_) * k;
    t_ = t_s;
}

void Esc::lose_signal() {
    armed_ = false;
    low_run_ = false;
    have_signal_ = false;
    // The rotor is not stopped at once: speed_ decays through the lag, and throttle returns only
    // after arming again.
    throttle_ = 0.0;
}

void Esc::act_on(const Pulse& p) {
    have_signal_ = true;
    last_edge_ = p.edge_s;
    last_width_ = p.width_s;
    if (armed_) {
        throttle_ = throttle_for(p_, p.width_s);
        return;
    }
    throttle_ = 0.0;
    if (p.width_s <= p_.esc_arm_pulse_s) {
        if (!low_run_) {
            low_run_ = true;
            low_run_start_ = p.edge_s;
        }
        // The pulse that completes the hold arms but leaves the throttle at 0; the next one drives
        // the motor. A wider pulse before that restarts the hold.
        if (p.edge_s - low_run_start_ >= p_.esc_arm_hold_s) armed_ = true;
    } else {
        low_run_ = false;
    }
}

void Esc::advance_to(double t_s) {
    for (;;) {
        const double loss_at = have_signal_ ? last_edge_ + p_.esc_loss_timeout_s : INFINITY;
        // A late pulse acts at t_, since the motor cannot run backwards.
        const double pulse_at = pending_.empty() ? INFINITY : std::max(pending_.front().edge_s, t_);
        const double next = std::min(loss_at, pulse_at);
        if (next > t_s) break;
        // On a tie the loss wins, and the pulse then starts a fresh arming run.
        if (loss_at <= pulse_at) {
            run_motor_to(loss_at);
            lose_signal();
        } else {
            run_motor_to(pulse_at);
            const Pulse pulse = pending_.front();
            pending_.pop_front();
            // Needed for the late-pulse correction: going from 0.2 to 0.5 with an edge 5 ms old
            // and a 50 ms lag adds 0.3 * 0.095, about 0.029.
            const double before = throttle_;
            act_on(pulse);
            if (pulse.edge_s < t_) {
                // Handed over after its falling edge (a timer reports a period once it has ended): the lag
                // is linear, so add what the new throttle would have done to the rotor since the edge.
                speed_ += (throttle_ - before) * -std::expm1(-(t_ - pulse.edge_s) / p_.motor_tau_s);
            }
        }
    }
    run_motor_to(t_s);
}

}  // namespace sim
