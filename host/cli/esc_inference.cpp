#include "host/cli/esc_inference.hpp"

#include <algorithm>

namespace rig::monitor {

const char* esc_inferred_name(EscInference::State s) {
    switch (s) {
        case EscInference::State::Unknown:
            return "unknown";
        case EscInference::State::Disarmed:
            return "disarmed";
        case EscInference::State::Arming:
            return "arming";
        case EscInference::State::Armed:
            return "armed";
    }
    return "?";
}

void EscInference::power_up(double t_s) {
    for (One& e : esc_) {
        changed_ = changed_ || e.state != State::Arming;
        e = {State::Arming, t_s, true};
    }
}

void EscInference::forget() {
    for (One& e : esc_) {
        changed_ = changed_ || e.state != State::Unknown;
        e = {};
    }
}

void EscInference::check_armed(One& e, double t_s) {
    if (e.state == State::Arming && e.last_low && t_s - e.low_since_s >= rule_.arm_hold_s) {
        e.state = State::Armed;
        changed_ = true;
    }
}

void EscInference::pulse(One& e, int ticks, double t_s) {
    const bool low = ticks <= rule_.arm_ticks;
    // The previous pulse lasted until this line: an arming may have completed meanwhile.
    check_armed(e, t_s);
    if (e.state == State::Arming && !low) {
        e.state = State::Disarmed;
        changed_ = true;
    } else if (e.state == State::Disarmed && low) {
        e.state = State::Arming;
        e.low_since_s = t_s;
        changed_ = true;
    }
    e.last_low = low;
}

void EscInference::line(std::optional<int> ch2_ticks, std::optional<int> ch4_ticks, double t_s) {
    if (ch2_ticks) pulse(esc_[0], *ch2_ticks, t_s);
    if (ch4_ticks) pulse(esc_[1], *ch4_ticks, t_s);
}

void EscInference::advance(double t_s) {
    for (One& e : esc_) check_armed(e, t_s);
}

double EscInference::arming_left_s(int channel, double now_s) const {
    const One& e = esc_[channel];
    if (e.state != State::Arming) return 0.0;
    return std::max(0.0, rule_.arm_hold_s - (now_s - e.low_since_s));
}

bool EscInference::take_changed() {
    const bool c = changed_;
    changed_ = false;
    return c;
}

}  // namespace rig::monitor
