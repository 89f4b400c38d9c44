#pragma once
// What a real rig's ESCs are doing, inferred from the compare values the firmware reports. An ESC of
// this kind arms once it has seen pulses at or below its arming pulse, without a break, for its arming
// time after power-up or a loss of signal, and gives no thrust until then. The monitor never sees the
// pulses themselves, only the compare values of the lines and the board's boots (the firmware holds
// every channel at 0.9 ms through its boot), so every output says that these states are inferred.
//
//   unknown   nothing seen since a power-up: the monitor started on a running board, or the port went;
//   arming    low pulses since the boot (or since the last high one), with the time still needed;
//   disarmed  a pulse above the arming pulse before the arming time was over: the ESC waits for low
//             throttle, and arms only after the arming time of low pulses from then on;
//   armed     the arming time of low pulses passed.
#include <array>
#include <optional>

namespace rig::monitor {

class EscInference {
  public:
    enum class State { Unknown, Disarmed, Arming, Armed };
    // The ESC's arming rule, by default the one the emulated rig's ESCs follow (sim/rig/README.md).
    struct Rule {
        int arm_ticks = 1800;  // 1.0 ms: pulses at or below it count as throttle low
        double arm_hold_s = 2.0;
    };

    EscInference() : EscInference(Rule{}) {}
    explicit EscInference(Rule rule) : rule_(rule) {}

    // Both ESCs start over at t_s: the board was seen to boot (at the start, after a reset, with the
    // port back), and its boot holds them at 0.9 ms, a low pulse.
    void power_up(double t_s);
    // Nothing is known any more (the port went away; the board may have lost power or not).
    void forget();
    // One line's compare values at t_s (empty: the line said "-----", which changes nothing).
    void line(std::optional<int> ch2_ticks, std::optional<int> ch4_ticks, double t_s);
    // Time passes without lines: the firmware keeps its last pulses, so an arming can complete.
    void advance(double t_s);

    State state(int channel) const { return esc_[channel].state; }
    double arming_left_s(int channel, double now_s) const;
    // True once after any state changed (for a message at each change).
    bool take_changed();

    const Rule& rule() const { return rule_; }

  private:
    struct One {
        State state = State::Unknown;
        double low_since_s = 0;  // start of the unbroken low pulses, while arming
        bool last_low = true;
    };
    void pulse(One& e, int ticks, double t_s);
    void check_armed(One& e, double t_s);

    Rule rule_;
    std::array<One, 2> esc_{};
    bool changed_ = false;
};

// "unknown", "disarmed", "arming", "armed".
const char* esc_inferred_name(EscInference::State s);

}  // namespace rig::monitor
