#pragma once
// `rig sim --trace FILE.vcd`: the board's pins as a logic analyser would record them, written as a
// Value Change Dump with 1 ns resolution in virtual time (seconds since reset).
//
// Signals: PB14_SDA and PB15_SCL (the level on the wire) with who holds each low (SDA_mcu_low,
// SDA_mpu_low, SCL_mcu_low, SCL_mpu_low; a line nobody holds low is high through its pull-up),
// PA6_TIM3_CH1, PA7_TIM3_CH2, PB0_TIM3_CH3, PB1_TIM3_CH4 (the PWM outputs), PA9_USART1_TX and
// PA10_USART1_RX (idle high, 8N1 frames), PD2, and USART1_IRQ: high from the entry into the USART1
// handler to its exception return.
#include <cstdint>
#include <optional>
#include <string>

#include "host/trace/vcd_writer.hpp"
#include "sim/board/board.hpp"

namespace rig::trace {

// One control cycle as the serial line shows it: from the start of the "$" that asked for it to the end
// of the stop bit of its telemetry line's CR.
struct ControlCycle {
    std::int64_t dollar_ns = 0, line_end_ns = 0;
};

// What a trace takes: measured 4.3 to 4.5 MB per second of a run at the full poll rate (the I2C bus of
// each control cycle is most of it); the boot, with only the PWM outputs moving, adds little.
inline constexpr double kTraceBytesPerRunSecond = 4.5e6;
inline constexpr double kTraceBytesPerBootSecond = 0.05e6;

// The expected size of a trace of `window` (seconds since reset as ns) over a boot of boot_s and a run
// of run_s after it.
double expected_trace_bytes(const VcdWindow& window, double boot_s, double run_s);

class BoardTrace : public sim::PinProbe {
  public:
    // Attaches itself to the board (before its run) and opens `path`; throws std::runtime_error.
    BoardTrace(sim::Board& board, const std::string& path, VcdWindow window);
    // The same, with the window of the `cycle`th control cycle (from 1): the board's first answered
    // "$" is cycle 1, wherever in the run it falls.
    BoardTrace(sim::Board& board, const std::string& path, std::uint64_t cycle);

    // Writes what is left and closes the file (the board may be gone by then).
    void finish();
    const VcdWriter& writer() const { return vcd_; }
    // The cycle asked for, once its line has ended; and how many cycles the run had.
    const std::optional<ControlCycle>& cycle() const { return cycle_; }
    std::uint64_t cycles_seen() const { return cycles_; }

    void line(sim::Port port, unsigned pin, bool level, bool mcu_low, bool device_low, double t_ns) override;
    void serial_frame(bool tx, std::uint8_t byte, double start_ns, double bit_ns) override;
    void pwm_pulse(int channel, double rise_ns, double fall_ns) override;
    void exception(int exception, bool entered, double t_ns) override;
    void advanced(double t_ns) override;

  private:
    void set(int signal, bool level, double t_ns);
    void watch_cycles(bool tx, std::uint8_t byte, double start_ns, double bit_ns);

    sim::Board& board_;
    VcdWriter vcd_;
    int sda_, scl_, sda_mcu_, sda_mpu_, scl_mcu_, scl_mpu_, pd2_, tx_, rx_, irq_;
    int pwm_[4];
    std::int64_t flushed_ns_ = 0, now_ns_ = 0;  // last flush, latest time seen
    std::uint64_t wanted_cycle_ = 0;            // 0: the window was given as times
    std::uint64_t cycles_ = 0;                  // telemetry lines begun after a "$"
    std::optional<std::int64_t> dollar_ns_;     // the latest "$" not yet answered
    bool in_line_ = false;                      // a telemetry line is going out
    std::int64_t wanted_start_ns_ = 0;
    std::optional<ControlCycle> cycle_;
};

}  // namespace rig::trace
