#pragma once
// One general-purpose I/O port (GPIOA 0x40010800, GPIOB 0x40010C00, GPIOC 0x40011000, GPIOD 0x40011400).
//
// Each pin's CNF/MODE nibble decides what the MCU puts on the line (Drive), and the line's level is
// that drive combined with the devices wired to the pin and the pull resistors (line_level). IDR
// samples every pin in every mode, outputs included, except analog inputs, which read 0. Devices are told
// of every change of the MCU's drive at the cycle of the register write that made it.
//
// Clock: without its APB2 clock (set_clocked(false)) register writes are ignored and reads give 0, as
// on the chip; the pins keep what they were driven to.
//
// Not modelled: the port lock (LCKR is a plain register).
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/core/clock.hpp"
#include "sim/core/peripheral.hpp"
#include "sim/core/pins.hpp"
#include "sim/periph/register_map.hpp"

namespace sim {

class Gpio : public Peripheral {
  public:
    static constexpr std::uint32_t kBaseA = 0x40010800, kBaseB = 0x40010C00, kBaseC = 0x40011000,
                                   kBaseD = 0x40011400;
    static constexpr std::uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14,
                                   LCKR = 0x18;
    static constexpr unsigned kPins = 16;
    // CRL/CRH: a nibble per pin, CNF[1:0] MODE[1:0]. MODE 00 is an input; CNF of an output: bit 1
    // alternate function, bit 0 open-drain; CNF of an input: 00 analog, 01 floating, 10 pull-up/down.
    static constexpr unsigned kModeInput = 0, kCnfOpenDrain = 1, kCnfAlternate = 2, kCnfAnalog = 0,
                              kCnfPull = 2;
    static constexpr std::uint32_t kCrReset = 0x44444444u;  // every pin a floating input
    static constexpr std::uint32_t kLckrBits = 0x1FFFFu;    // LCK 15:0, LCKK

    Gpio(Port port, std::uint32_t base, Clock& clock);

    std::string_view name() const override;
    std::uint32_t base() const override { return base_; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    // The bit-banged lines: an IDR bit without sampling the other pins, an ODR bit without the
    // register table's checks (ODR takes every bit below 16).
    std::uint32_t read_bit(std::uint32_t offset, unsigned bit) override;
    void write_bit(std::uint32_t offset, unsigned bit, std::uint64_t stored) override;

    // Registers to their reset values (all pins floating inputs, ODR 0); devices are told of the drives
    // that change.
    void reset() override;

    Port port() const { return port_; }

    // Pin configuration nibble decoded.
    unsigned mode_bits(unsigned pin) const { return config(pin) & 3u; }  // 0 input, 1..3 output speeds
    unsigned cnf_bits(unsigned pin) const { return config(pin) >> 2; }
    bool is_output(unsigned pin) const { return mode_bits(pin) != kModeInput; }
    bool is_af_output(unsigned pin) const { return is_output(pin) && (cnf_bits(pin) & kCnfAlternate); }

    // What the MCU puts on the pin now: push-pull output High/Low from ODR, open-drain output Low or
    // Released, alternate-function output from set_af_output (push-pull High/Low, open-drain
    // Low/Released), input Released (the CNF=10 pull-up/pull-down is a weak pull, not a drive).
    Drive mcu_drive(unsigned pin) const;

    // Level the owning peripheral gives an alternate-function output (initially low).
    void set_af_output(unsigned pin, bool level);

    // Wire a device to a pin (several devices may share a pin). The port does not notify at attach.
    void attach(unsigned pin, PinDevice* device);

    // An external pull-up resistor on the line (the I2C lines have one).
    void set_bus_pull_up(unsigned pin, bool present);

    // The line level at clock.now(): MCU drive, then a device pulling low, then the pull resistors
    // (bus pull-up, or the input pull-up/pull-down selected by ODR for CNF=10). A floating line with no
    // pull reads low.
    bool level(unsigned pin) const;

    std::uint16_t odr() const { return static_cast<std::uint16_t>(odr_); }

  private:
    unsigned config(unsigned pin) const {
        return pin < 8 ? (crl_ >> (4 * pin)) & 0xFu : (crh_ >> (4 * (pin - 8))) & 0xFu;
    }
    Drive drive(unsigned pin) const;  // mcu_drive() for a pin number known to be in range
    bool idr_bit(unsigned pin, Cycles t) const;
    void notify_changes();               // tell devices about drives that differ from the last ones told
    void notify_changes(unsigned pins);  // ... among these pins (a mask), the others known unchanged

    // Register hooks (register_map.hpp).
    std::uint32_t read_idr(std::uint32_t offset);
    void write_drive(std::uint32_t offset, std::uint32_t value, std::uint32_t old);  // CRL, CRH, ODR
    void write_bsrr(std::uint32_t offset, std::uint32_t value, std::uint32_t old);
    void write_brr(std::uint32_t offset, std::uint32_t value, std::uint32_t old);
    using Registers = RegisterMap<Gpio, 7, 0x1C>;
    static const Registers registers_;

    Port port_;
    std::uint32_t base_;
    Clock& clock_;
    std::uint32_t crl_ = kCrReset, crh_ = kCrReset, lckr_ = 0;
    std::uint32_t odr_ = 0;  // 16 bits
    std::uint16_t af_level_ = 0;
    std::uint16_t bus_pull_up_ = 0;
    std::array<Drive, kPins> told_{};
    std::array<std::vector<PinDevice*>, kPins> devices_{};
    std::uint16_t wired_ = 0;   // pins with a device attached: the only ones whose changes are told
    std::uint16_t untold_ = 0;  // pins wired since the last notify (their devices may lag the drive)
};

}  // namespace sim
