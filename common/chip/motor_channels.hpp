#pragma once
// The two motor outputs the firmware's roll controller drives, named the same way in every output of
// the tools (live views, CSV headers, plots, and the dashboard's JSON): the TIM3 channel and its pin.
//
//   CH2 (PA7): TIM3 CCR2, the PID's Channel1, ESC 1; telemetry field 4; column ch2_ticks
//   CH4 (PB1): TIM3 CCR4, the PID's Channel2, ESC 2; telemetry field 5; column ch4_ticks
//
// A compare value is a pulse width in ticks of the timer's 1.8 MHz count (72 MHz / 40).
namespace rig::chip {

inline constexpr const char* kCh2Label = "CH2 (PA7)";
inline constexpr const char* kCh4Label = "CH4 (PB1)";

inline constexpr double kPwmTicksPerMs = 1800.0;
inline constexpr double ticks_to_ms(int ticks) {
    return ticks / kPwmTicksPerMs;
}

// The ESCs' pulse bounds: 0.9 ms is the boot's arming pulse and the controller's lower clamp (1620
// ticks), 2.0 ms full throttle and its upper clamp (3600 ticks).
inline constexpr double kEscPulseMinMs = 0.9;
inline constexpr double kEscPulseMaxMs = 2.0;

// What every pulse-width axis spans at least (the run's plot, the dashboard's panel): the bounds with a
// margin, so that a channel held at either bound draws inside the frame, not on it, where it vanishes.
struct PulseAxisMs {
    double lo, hi;
};
inline constexpr PulseAxisMs kPulseAxisMs{kEscPulseMinMs - 0.05, kEscPulseMaxMs + 0.05};

}  // namespace rig::chip
