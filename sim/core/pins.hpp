#pragma once
// Pins as seen from outside the chip: how the MCU drives a line and how a device wired to it answers.
#include <cstdint>

#include "sim/core/clock.hpp"

namespace sim {

enum class Port : std::uint8_t { A = 0, B = 1, C = 2, D = 3 };

// What the MCU side puts on a pin.
enum class Drive : std::uint8_t {
    Released,  // input, or open-drain output holding 1: the line floats to its pull (or a device)
    Low,       // output driving 0 (push-pull or open-drain)
    High,      // push-pull output driving 1
};

// A device wired to one or more pins from outside the chip (the MPU6050 on the I2C lines, ...). It
// answers on its lines only and has no events of its own: a pin change moves no event of the board.
class PinDevice {
  public:
    virtual ~PinDevice() = default;
    // The MCU's drive on a pin the device is wired to changed at cycle t.
    virtual void on_mcu_drive(Port port, unsigned pin, Drive drive, Cycles t) = 0;
    // Whether the device pulls the line low at cycle t (open-drain; a device never drives high).
    virtual bool pulls_low(Port port, unsigned pin, Cycles t) const = 0;
};

// Resulting level of a line: the MCU's drive wins, else a device pulling low, else the pull resistor.
inline bool line_level(Drive mcu, bool device_pulls_low, bool pulled_up) {
    if (mcu == Drive::Low) return false;
    if (mcu == Drive::High) return true;
    if (device_pulls_low) return false;
    return pulled_up;
}

}  // namespace sim
