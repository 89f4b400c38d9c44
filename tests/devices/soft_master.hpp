#pragma once
// A software I2C master for the tests: the same line sequences as the firmware's bit-banged bus
// (start, stop, send, wait-ack, read, ack), open-drain on PB14/PB15, with times in 72 MHz cycles.
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core/clock.hpp"
#include "sim/devices/i2c_slave.hpp"
#include "sim/devices/imu_source.hpp"
#include "tests/support/clock_trees.hpp"

namespace rigtest {

// A source given by a function of time.
class FnSource : public sim::ImuSource {
  public:
    explicit FnSource(std::function<sim::ImuTruth(double)> f) : f_(std::move(f)) {}
    sim::ImuTruth truth_at(double t) override { return f_(t); }

  private:
    std::function<sim::ImuTruth(double)> f_;
};

class SoftMaster {
  public:
    // delay: cycles of one bus delay; step: cycles of one store to a line.
    SoftMaster(sim::Clock& clock, sim::I2cSlave& dev, sim::Cycles delay = 100, sim::Cycles step = 2)
        : clock_(clock), devs_{&dev}, delay_(delay), step_(step) {}
    // Another target on the same two lines.
    void wire(sim::I2cSlave& dev) { devs_.push_back(&dev); }

    sim::Cycles now() const { return t_; }
    void idle_seconds(double s) {
        t_ += static_cast<sim::Cycles>(s * 72e6);
        clock_.set_now(t_);
        for (auto* d : devs_) d->advance_to(t_);
    }
    void wait(sim::Cycles c) { t_ += c; }

    void sda(bool high) { set(14, high, sda_); }
    void scl(bool high) { set(15, high, scl_); }
    bool read_sda() {
        t_ += step_;
        clock_.set_now(t_);
        bool pull = false;
        for (auto* d : devs_) pull = d->pulls_low(sim::Port::B, 14, t_) || pull;
        return sim::line_level(sda_, pull, true);
    }
    void delay() { t_ += delay_; }

    void init() {
        sda(true);
        scl(true);
    }
    void start() {
        sda(true);
        scl(true);
        delay();
        sda(false);
        delay();
        scl(false);
    }
    void stop() {
        scl(false);
        delay();
        sda(false);
        delay();
        scl(true);
        delay();
        sda(true);
        delay();
    }
    void send(std::uint8_t dat) {
        scl(false);
        for (int i = 0; i < 8; ++i) {
            delay();
            sda(dat & 0x80);
            dat = static_cast<std::uint8_t>(dat << 1);
            delay();
            scl(true);
            delay();
            scl(false);
        }
    }
    bool wait_ack() {
        scl(false);
        delay();
        sda(true);
        delay();
        scl(true);
        delay();
        if (read_sda()) {
            scl(false);
            delay();
            return false;
        }
        scl(false);
        if (pad_ack_) delay();
        return true;
    }
    // Not the firmware's sequence: one more delay after an acknowledged ninth clock.
    void pad_after_ack(bool on) { pad_ack_ = on; }
    std::uint8_t read() {
        std::uint8_t v = 0;
        sda(true);
        for (int i = 0; i < 8; ++i) {
            scl(false);
            delay();
            scl(true);
            delay();
            v = static_cast<std::uint8_t>((v << 1) | (read_sda() ? 1 : 0));
        }
        scl(false);
        return v;
    }
    void ack(bool nack) {
        scl(false);
        delay();
        sda(nack);
        delay();
        scl(true);
        delay();
        scl(false);
        delay();
    }

    // The firmware's single-register accesses. Returns the acknowledge of the address byte.
    bool write_reg(std::uint8_t reg, std::uint8_t v, std::uint8_t addr_byte = 0xD0) {
        start();
        send(addr_byte);
        const bool a = wait_ack();
        send(reg);
        wait_ack();
        send(v);
        wait_ack();
        stop();
        return a;
    }
    // A read's opening: the register pointer written, then a repeated start addressing the chip to read;
    // the data bytes follow with read() and ack().
    void begin_read(std::uint8_t reg, std::uint8_t addr = 0x68) {
        start();
        send(static_cast<std::uint8_t>(addr << 1));
        wait_ack();
        send(reg);
        wait_ack();
        start();
        send(static_cast<std::uint8_t>(addr << 1 | 1));
        wait_ack();
    }
    std::uint8_t read_reg(std::uint8_t reg, std::uint8_t addr = 0x68) {
        begin_read(reg, addr);
        const std::uint8_t v = read();
        ack(true);
        stop();
        return v;
    }
    // Burst accesses: one transaction, the master acknowledges every byte but the last.
    void write_burst(std::uint8_t reg, const std::vector<std::uint8_t>& data) {
        start();
        send(0xD0);
        wait_ack();
        send(reg);
        wait_ack();
        for (auto b : data) {
            send(b);
            wait_ack();
        }
        stop();
    }
    std::vector<std::uint8_t> read_burst(std::uint8_t reg, std::size_t n) {
        begin_read(reg);
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(read());
            ack(i + 1 == n);
        }
        stop();
        return out;
    }
    std::int16_t read_pair_burst(std::uint8_t reg_h) {
        const auto b = read_burst(reg_h, 2);
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[0] << 8 | b[1]));
    }

  private:
    void set(unsigned pin, bool high, sim::Drive& cur) {
        t_ += step_;
        clock_.set_now(t_);
        cur = high ? sim::Drive::Released : sim::Drive::Low;
        for (auto* d : devs_) d->on_mcu_drive(sim::Port::B, pin, cur, t_);
    }

    sim::Clock& clock_;
    std::vector<sim::I2cSlave*> devs_;
    sim::Cycles delay_, step_;
    sim::Cycles t_ = 1000;
    bool pad_ack_ = false;
    sim::Drive sda_ = sim::Drive::Released, scl_ = sim::Drive::Released;
};

}  // namespace rigtest
