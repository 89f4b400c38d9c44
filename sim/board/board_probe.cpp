// The board's logic-analyser taps (Board::set_pin_probe): a pin device on each probed GPIO line, the
// sensor's own SDA pull, and the sources of the serial frames and PWM pulses, wrapped once.
#include <algorithm>

#include "sim/board/board.hpp"

namespace sim {

// Listens to the MCU's drive of the probed lines like any device wired to them, never pulling one.
class Board::ProbeTap : public PinDevice {
  public:
    struct Line {
        Port port;
        unsigned pin;
        bool on_bus;  // an I2C line: the bus pull-up and the sensor decide the level with the MCU
        bool mcu_low = false, device_low = false, level = true;
    };

    ProbeTap(Board& board, PinProbe& probe) : board_(board), probe_(probe) {}

    void add(Port port, unsigned pin, bool on_bus) {
        lines_.push_back({port, pin, on_bus});
        Line& l = lines_.back();
        l.mcu_low = board_.gpio(port).mcu_drive(pin) == Drive::Low;
        l.level = level_of(l, board_.gpio(port).mcu_drive(pin));
        board_.gpio(port).attach(pin, this);
        report(l, board_.clock_.ns(board_.clock_.now()));
    }

    void on_mcu_drive(Port port, unsigned pin, Drive drive, Cycles t) override {
        Line* l = find(port, pin);
        if (!l) return;
        const bool mcu_low = drive == Drive::Low, level = level_of(*l, drive);
        if (mcu_low == l->mcu_low && level == l->level) return;
        l->mcu_low = mcu_low;
        l->level = level;
        report(*l, board_.clock_.ns(t));
    }
    bool pulls_low(Port, unsigned, Cycles) const override { return false; }

    // The sensor's pull on a bus line took effect at t_ns.
    void device_pull(Port port, unsigned pin, bool low, double t_ns) {
        Line* l = find(port, pin);
        if (!l || l->device_low == low) return;
        l->device_low = low;
        l->level = !l->mcu_low && !low;
        report(*l, t_ns);
    }

  private:
    Line* find(Port port, unsigned pin) {
        for (auto& l : lines_)
            if (l.port == port && l.pin == pin) return &l;
        return nullptr;
    }
    bool level_of(const Line& l, Drive drive) const {
        // Not Gpio::level on a bus line: asking the sensor there would count as the master sampling SDA.
        if (l.on_bus) return line_level(drive, l.device_low, true);
        return board_.gpio(l.port).level(l.pin);
    }
    void report(const Line& l, double t_ns) {
        probe_.line(l.port, l.pin, l.level, l.mcu_low, l.device_low, t_ns);
    }

    Board& board_;
    PinProbe& probe_;
    std::vector<Line> lines_;
};

void Board::set_pin_probe(PinProbe* probe, const std::vector<std::pair<Port, unsigned>>& lines) {
    if (probe_ || !probe) throw std::logic_error("set_pin_probe: one probe, set once");
    probe_ = probe;
    auto tap = std::make_unique<ProbeTap>(*this, *probe);
    ProbeTap* t = tap.get();
    probe_tap_ = std::move(tap);
    const auto& mpu = mpu_bus_->config();
    for (const auto& [port, pin] : lines) {
        const bool on_bus =
            (port == mpu.sda_port && pin == mpu.sda_pin) || (port == mpu.scl_port && pin == mpu.scl_pin);
        t->add(port, pin, on_bus);
    }
    mpu_bus_->on_pull = [t, port = mpu.sda_port, pin = mpu.sda_pin](bool low, double t_ns) {
        t->device_pull(port, pin, low, t_ns);
    };

    line_->on_frame = [this](bool from_chip, std::uint8_t byte, Cycles start, Cycles bit) {
        const double start_ns = clock_.ns(start);
        probe_->serial_frame(from_chip, byte, start_ns, (clock_.ns(start + 10 * bit) - start_ns) / 10);
    };
    tim3_.on_period = [this, periods = tim3_.on_period](const PwmPeriod& p) {
        const PwmRouting routed = pwm_routing();
        for (int ch = 0; ch < 4; ++ch) {
            // PWM mode 1, as the firmware sets it: high from the period start for the channel's high time.
            if (!p.enabled[ch] || p.high[ch] == 0 || !routed[ch]) continue;
            probe_->pwm_pulse(ch + 1, clock_.ns(p.start), clock_.ns(p.start + p.high[ch]));
        }
        periods(p);
    };
}

}  // namespace sim
