#include "host/trace/board_trace.hpp"

#include <algorithm>
#include <cmath>

namespace rig::trace {

namespace {

// The latest a report can come: a PWM pulse is told when its 20 ms period ends; everything else within
// a run slice. Changes later than this still land, at the horizon, and are counted.
constexpr std::int64_t kReorderHorizonNs = 100'000'000;
constexpr std::int64_t kFlushEveryNs = 5'000'000;
constexpr int kUsart1Exception = 16 + 37;
// A cycle's window reaches a little past its first and last edge, so that both show as edges.
constexpr std::int64_t kCycleMarginNs = 10'000;

}  // namespace

double expected_trace_bytes(const VcdWindow& window, double boot_s, double run_s) {
    const double start = static_cast<double>(window.start_ns) * 1e-9,
                 end = std::min(static_cast<double>(window.end_ns) * 1e-9, boot_s + run_s);
    const auto overlap = [&](double from, double to) {
        return std::max(0.0, std::min(to, end) - std::max(from, start));
    };
    return overlap(0, boot_s) * kTraceBytesPerBootSecond +
           overlap(boot_s, boot_s + run_s) * kTraceBytesPerRunSecond;
}

BoardTrace::BoardTrace(sim::Board& board, const std::string& path, std::uint64_t cycle)
    : BoardTrace(board, path, VcdWindow{0, 0, true}) {
    wanted_cycle_ = cycle;
}

BoardTrace::BoardTrace(sim::Board& board, const std::string& path, VcdWindow window)
    : board_(board), vcd_(path, window) {
    sda_ = vcd_.add_signal("PB14_SDA", true);
    scl_ = vcd_.add_signal("PB15_SCL", true);
    sda_mcu_ = vcd_.add_signal("SDA_mcu_low", false);
    sda_mpu_ = vcd_.add_signal("SDA_mpu_low", false);
    scl_mcu_ = vcd_.add_signal("SCL_mcu_low", false);
    scl_mpu_ = vcd_.add_signal("SCL_mpu_low", false);
    pwm_[0] = vcd_.add_signal("PA6_TIM3_CH1", false);
    pwm_[1] = vcd_.add_signal("PA7_TIM3_CH2", false);
    pwm_[2] = vcd_.add_signal("PB0_TIM3_CH3", false);
    pwm_[3] = vcd_.add_signal("PB1_TIM3_CH4", false);
    tx_ = vcd_.add_signal("PA9_USART1_TX", true);
    rx_ = vcd_.add_signal("PA10_USART1_RX", true);
    pd2_ = vcd_.add_signal("PD2", false);
    irq_ = vcd_.add_signal("USART1_IRQ", false);
    const auto& mpu = board.mpu_bus().config();
    board.set_pin_probe(this, {{mpu.sda_port, mpu.sda_pin}, {mpu.scl_port, mpu.scl_pin}, {sim::Port::D, 2}});
}

void BoardTrace::set(int signal, bool level, double t_ns) {
    const auto t = std::llround(t_ns);
    now_ns_ = std::max<std::int64_t>(now_ns_, t);
    vcd_.change(signal, level, t);
}

void BoardTrace::line(sim::Port port, unsigned pin, bool level, bool mcu_low, bool device_low, double t_ns) {
    const auto& mpu = board_.mpu_bus().config();
    if (port == mpu.sda_port && pin == mpu.sda_pin) {
        set(sda_, level, t_ns);
        set(sda_mcu_, mcu_low, t_ns);
        set(sda_mpu_, device_low, t_ns);
    } else if (port == mpu.scl_port && pin == mpu.scl_pin) {
        set(scl_, level, t_ns);
        set(scl_mcu_, mcu_low, t_ns);
        set(scl_mpu_, device_low, t_ns);
    } else if (port == sim::Port::D && pin == 2) {
        set(pd2_, level, t_ns);
    }
}

// A control cycle is a "$" on RX answered by a telemetry line on TX (it begins with a digit or '-', as
// the ROM bootloader's banner does not); a "$" the firmware drops, during its boot, starts none. The
// window of the wanted cycle is placed when its line begins, a few milliseconds after its "$", well
// inside the writer's reorder horizon, so its changes since the "$" are all still queued.
void BoardTrace::watch_cycles(bool tx, std::uint8_t byte, double start_ns, double bit_ns) {
    if (!tx) {
        if (byte == '$') dollar_ns_ = std::llround(start_ns);
        return;
    }
    if (!in_line_ && dollar_ns_ && (byte == '-' || (byte >= '0' && byte <= '9'))) {
        in_line_ = true;
        ++cycles_;
        if (cycles_ == wanted_cycle_) {
            wanted_start_ns_ = *dollar_ns_;
            vcd_.set_window({wanted_start_ns_ - kCycleMarginNs});
        }
        dollar_ns_.reset();
    } else if (in_line_ && byte == '\r') {
        in_line_ = false;
        if (cycles_ == wanted_cycle_) {
            const auto end = std::llround(start_ns + 10 * bit_ns);
            cycle_ = ControlCycle{wanted_start_ns_, end};
            vcd_.set_window({wanted_start_ns_ - kCycleMarginNs, end + kCycleMarginNs});
        }
    }
}

void BoardTrace::serial_frame(bool tx, std::uint8_t byte, double start_ns, double bit_ns) {
    if (wanted_cycle_ != 0) watch_cycles(tx, byte, start_ns, bit_ns);
    const int s = tx ? tx_ : rx_;
    set(s, false, start_ns);  // start bit
    for (int i = 0; i < 8; ++i) set(s, (byte >> i) & 1u, start_ns + (i + 1) * bit_ns);
    set(s, true, start_ns + 9 * bit_ns);  // stop bit, then idle
}

void BoardTrace::pwm_pulse(int channel, double rise_ns, double fall_ns) {
    if (channel < 1 || channel > 4) return;
    set(pwm_[channel - 1], true, rise_ns);
    set(pwm_[channel - 1], false, fall_ns);
}

void BoardTrace::exception(int exception, bool entered, double t_ns) {
    if (exception == kUsart1Exception) set(irq_, entered, t_ns);
}

void BoardTrace::advanced(double t_ns) {
    const auto t = std::llround(t_ns);
    now_ns_ = std::max<std::int64_t>(now_ns_, t);
    if (t - flushed_ns_ < kFlushEveryNs) return;
    flushed_ns_ = t;
    vcd_.flush_until(t - kReorderHorizonNs);
}

void BoardTrace::finish() {
    vcd_.finish(now_ns_);
}

}  // namespace rig::trace
