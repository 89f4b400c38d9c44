#include "sim/periph/gpio.hpp"

#include <bit>
#include <stdexcept>

#include "sim/periph/access.hpp"

namespace sim {

using periph_detail::kWord;

namespace {
void check_pin(unsigned pin) {
    if (pin >= Gpio::kPins) throw std::out_of_range("GPIO pin number out of range");
}
}  // namespace

Gpio::Gpio(Port port, std::uint32_t base, Clock& clock) : port_(port), base_(base), clock_(clock) {
    told_.fill(Drive::Released);
}

std::string_view Gpio::name() const {
    static constexpr std::string_view names[] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD"};
    return names[static_cast<unsigned>(port_) & 3u];
}

// Word access only; BSRR and BRR are write-only, IDR read-only.
const Gpio::Registers Gpio::registers_{
    kWord,
    {{
        {.offset = CRL,
         .reset = kCrReset,
         .writable = ~0u,
         .field = &Gpio::crl_,
         .write = &Gpio::write_drive},
        {.offset = CRH,
         .reset = kCrReset,
         .writable = ~0u,
         .field = &Gpio::crh_,
         .write = &Gpio::write_drive},
        {.offset = IDR, .read = &Gpio::read_idr},
        {.offset = ODR, .writable = 0xFFFFu, .field = &Gpio::odr_, .write = &Gpio::write_drive},
        {.offset = BSRR, .write = &Gpio::write_bsrr},
        {.offset = BRR, .write = &Gpio::write_brr},
        {.offset = LCKR, .writable = kLckrBits, .field = &Gpio::lckr_},
    }}};

void Gpio::reset() {
    registers_.reset(*this);
    notify_changes();
}

Drive Gpio::mcu_drive(unsigned pin) const {
    check_pin(pin);
    return drive(pin);
}

Drive Gpio::drive(unsigned pin) const {
    if (!is_output(pin)) return Drive::Released;
    const unsigned cnf = cnf_bits(pin);
    const bool bit = (cnf & kCnfAlternate) ? (af_level_ >> pin) & 1u : (odr_ >> pin) & 1u;
    if (!bit) return Drive::Low;
    return (cnf & kCnfOpenDrain) ? Drive::Released : Drive::High;
}

void Gpio::set_af_output(unsigned pin, bool level) {
    check_pin(pin);
    af_level_ = level ? af_level_ | (1u << pin) : af_level_ & ~(1u << pin);
    notify_changes();
}

void Gpio::attach(unsigned pin, PinDevice* device) {
    check_pin(pin);
    devices_[pin].push_back(device);
    wired_ = static_cast<std::uint16_t>(wired_ | (1u << pin));
    untold_ = static_cast<std::uint16_t>(untold_ | (1u << pin));  // told at the next change of any pin
}

void Gpio::set_bus_pull_up(unsigned pin, bool present) {
    check_pin(pin);
    bus_pull_up_ = present ? bus_pull_up_ | (1u << pin) : bus_pull_up_ & ~(1u << pin);
}

bool Gpio::idr_bit(unsigned pin, Cycles t) const {
    // The Schmitt trigger is off for an analog input.
    if (!is_output(pin) && cnf_bits(pin) == kCnfAnalog) return false;
    bool device_low = false;
    for (const PinDevice* d : devices_[pin]) device_low = device_low || d->pulls_low(port_, pin, t);
    const bool input_pull = !is_output(pin) && cnf_bits(pin) == kCnfPull;
    const bool pulled_up = ((bus_pull_up_ >> pin) & 1u) || (input_pull && ((odr_ >> pin) & 1u));
    return line_level(drive(pin), device_low, pulled_up);
}

bool Gpio::level(unsigned pin) const {
    check_pin(pin);
    return idr_bit(pin, clock_.now());
}

void Gpio::notify_changes() {
    notify_changes(wired_);
}

void Gpio::notify_changes(unsigned pins) {
    const Cycles now = clock_.now();
    pins = (pins | untold_) & wired_;
    untold_ = 0;
    for (; pins; pins &= pins - 1) {
        const auto pin = static_cast<unsigned>(std::countr_zero(pins));
        const Drive d = drive(pin);
        if (d == told_[pin]) continue;
        told_[pin] = d;
        for (PinDevice* dev : devices_[pin]) dev->on_mcu_drive(port_, pin, d, now);
    }
}

std::uint32_t Gpio::read(std::uint32_t offset, unsigned size) {
    return registers_.read(*this, registers_.access(name(), offset, size));
}

void Gpio::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    registers_.write(*this, name(), registers_.access(name(), offset, size), size, value);
}

std::uint32_t Gpio::read_bit(std::uint32_t offset, unsigned bit) {
    if (offset != IDR || !clocked()) return Peripheral::read_bit(offset, bit);
    return bit < kPins ? idr_bit(bit, clock_.now()) : 0;
}

void Gpio::write_bit(std::uint32_t offset, unsigned bit, std::uint64_t stored) {
    if (offset != ODR || !clocked()) return Peripheral::write_bit(offset, bit, stored);
    odr_ = with_bit(odr_, bit, stored) & 0xFFFFu;
    notify_changes(1u << bit);  // the other pins' drives are as they were told
}

std::uint32_t Gpio::read_idr(std::uint32_t) {
    const Cycles now = clock_.now();
    std::uint32_t v = 0;
    for (unsigned pin = 0; pin < kPins; ++pin) v |= static_cast<std::uint32_t>(idr_bit(pin, now)) << pin;
    return v;
}

void Gpio::write_drive(std::uint32_t, std::uint32_t, std::uint32_t) {
    notify_changes();
}

void Gpio::write_bsrr(std::uint32_t, std::uint32_t value, std::uint32_t) {
    // Set wins over reset for the same pin.
    odr_ = (odr_ & ~(value >> 16)) | (value & 0xFFFFu);
    notify_changes();
}

void Gpio::write_brr(std::uint32_t, std::uint32_t value, std::uint32_t) {
    odr_ &= ~value & 0xFFFFu;
    notify_changes();
}

}  // namespace sim
