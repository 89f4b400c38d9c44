#pragma once
// The MPU6050 inertial sensor as seen on its two I2C pins: a pin-level I2C slave with the chip's
// register file behind it, output registers fed from an ImuSource through the configured full scale,
// digital low-pass filter and sample rate, plus the chip's imperfections and injectable faults.
//
// Timing: the chip moves SDA only t_VD;DAT after SCL fell, so pulls_low() answers from the time of the
// last SCL fall and the bit that follows it (no event queue). The source is sampled at the gyro output
// rate in time order, caught up on every pin change and on advance_to().
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "sim/core/clock.hpp"
#include "sim/core/pins.hpp"
#include "sim/devices/i2c_monitor.hpp"
#include "sim/devices/imu_source.hpp"

namespace sim {

namespace mpu6050_reg {
constexpr std::uint8_t SMPLRT_DIV = 0x19;
constexpr std::uint8_t CONFIG = 0x1A;
constexpr std::uint8_t GYRO_CONFIG = 0x1B;
constexpr std::uint8_t ACCEL_CONFIG = 0x1C;
constexpr std::uint8_t INT_STATUS = 0x3A;
constexpr std::uint8_t ACCEL_XOUT_H = 0x3B;
constexpr std::uint8_t TEMP_OUT_H = 0x41;
constexpr std::uint8_t GYRO_XOUT_H = 0x43;
constexpr std::uint8_t PWR_MGMT_1 = 0x6B;
constexpr std::uint8_t PWR_MGMT_2 = 0x6C;
constexpr std::uint8_t WHO_AM_I = 0x75;
}  // namespace mpu6050_reg

// Faults a test or a run can inject; settable at run time through Mpu6050::faults().
struct Mpu6050Faults {
    bool absent = false;                     // never acknowledges, never drives SDA
    bool address_nack_always = false;        // no address byte is acknowledged
    std::uint32_t address_nack_count = 0;    // the next N address bytes for this chip are not acknowledged
    std::uint32_t who_am_i_wrong_reads = 0;  // the next N reads of WHO_AM_I return who_am_i_wrong_value
    std::uint8_t who_am_i_wrong_value = 0xFF;
    bool data_stuck_ff = false;  // every byte read returns 0xFF (the address and the ACKs still work)
};

struct Mpu6050Config {
    Port sda_port = Port::B;
    unsigned sda_pin = 14;
    Port scl_port = Port::B;
    unsigned scl_pin = 15;
    std::uint8_t address = 0x68;  // 7-bit, AD0 low
    double t_vd_ns = 900;         // SCL fall to SDA valid for data and ACK

    // Raw gyro bias; the default is the negative of the firmware's fixed offsets, which then cancel it.
    std::array<double, 3> gyro_bias_dps = {-1.5853, -0.7926, -2.0121};
    std::array<double, 3> gyro_residual_bias_dps = {0, 0, 0};  // what the firmware's offsets leave
    // The firmware adds +0.2 m/s^2 to Z; the default accel bias cancels it.
    std::array<double, 3> accel_bias_g = {0, 0, -0.2 / 9.8};
    // White noise added to each output sample (after the filter), standard deviation per axis.
    double gyro_noise_dps = 0;
    double accel_noise_g = 0;
    std::uint64_t seed = 1;

    bool log_transactions = true;  // keep the transaction log (a long run may turn it off)
    bool trace_bits = false;       // record SDA at every SCL rise and fall
    Mpu6050Faults faults{};
    I2cTimingLimits limits{};  // the monitor's limits; its t_vd_ns is taken from t_vd_ns above
};

// One byte on the bus and its ninth clock: acked when SDA was low at the end of that clock's high phase
// (the chip acknowledging a write, the master acknowledging a read).
struct I2cByte {
    std::uint8_t value = 0;
    bool acked = false;
};

// One addressed segment of bus traffic, as a logic analyser on the two lines sees it (bytes are logged
// whether or not the chip takes part): from a START or repeated START to the STOP or the next repeated
// START. A register read by the firmware is two of these: [0xD0, reg] ended by a repeated START, then
// [0xD1, data] ended by the STOP.
struct I2cTransaction {
    Cycles start = 0;               // cycle of the SDA fall of the (repeated) START
    Cycles end = 0;                 // cycle of the STOP or of the next repeated START (0 while open)
    bool address_complete = false;  // all eight address bits were clocked
    std::uint8_t address_byte = 0;  // as sent, R/W in bit 0 (0xD0 write, 0xD1 read)
    bool read = false;
    bool address_acked = false;   // the chip pulled SDA low in the ninth clock
    bool repeated_start = false;  // began with a repeated START
    bool ended_by_repeated_start = false;
    bool stop_seen = false;
    // Register pointer: for a write the first data byte (if any); for a read the pointer at its start.
    bool reg_set = false;
    std::uint8_t reg = 0;
    std::vector<I2cByte> bytes;  // data bytes after the address byte; a write's pointer byte is bytes[0]
};

// A register access as the driver sees it, folded from the transactions.
struct Mpu6050Access {
    Cycles start = 0;
    bool write = false;
    std::uint8_t reg = 0;
    std::vector<std::uint8_t> data;  // bytes written, or bytes read
};

// SDA at one SCL clock: its level at the rising edge and at the following falling edge.
struct I2cBitSample {
    Cycles rise = 0;
    bool sda_at_rise = true;
    bool sda_at_fall = true;
};

class Mpu6050 : public PinDevice {
  public:
    using Config = Mpu6050Config;
    using Faults = Mpu6050Faults;

    Mpu6050(const Clock& clock, ImuSource& source, Config config = {});

    // PinDevice
    void on_mcu_drive(Port port, unsigned pin, Drive drive, Cycles t) override;
    bool pulls_low(Port port, unsigned pin, Cycles t) const override;

    // Brings the sampled sensor and the pending SDA change up to cycle t.
    void advance_to(Cycles t);

    // Register file (no side effects: no WHO_AM_I fault, no catch-up).
    std::uint8_t reg(std::uint8_t addr) const { return regs_[addr]; }
    void poke(std::uint8_t addr, std::uint8_t value) { regs_[addr] = value; }
    bool asleep() const;
    double gyro_output_rate_hz() const;  // 8 kHz with DLPF_CFG 0 or 7, else 1 kHz
    double sample_rate_hz() const;       // gyro output rate / (1 + SMPLRT_DIV)
    std::uint64_t output_updates() const { return output_updates_; }  // output register latches so far

    // Settings that a run may change while it goes.
    Faults& faults() { return cfg_.faults; }
    const Faults& faults() const { return cfg_.faults; }
    void set_faults(const Faults& f) { cfg_.faults = f; }
    void set_t_vd_ns(double ns);
    void set_gyro_residual_bias_dps(const std::array<double, 3>& b) { cfg_.gyro_residual_bias_dps = b; }
    void set_noise(double gyro_dps, double accel_g);
    const Config& config() const { return cfg_; }

    // What happened on the bus.
    const std::vector<I2cTransaction>& transactions() const { return log_; }
    std::vector<Mpu6050Access> accesses() const;
    const std::vector<I2cBitSample>& bit_trace() const { return trace_; }
    void set_trace_bits(bool on) { cfg_.trace_bits = on; }
    void set_log_transactions(bool on) { cfg_.log_transactions = on; }
    void clear_log();
    // Master reads of SDA (with SCL high) that came before t_VD and got the previous bit.
    std::uint64_t stale_reads() const { return stale_reads_; }
    const I2cTimingMonitor& monitor() const { return monitor_; }
    I2cTimingMonitor& monitor() { return monitor_; }

    // Line levels as they are at cycle t (MCU drive, the chip's pull, the bus pull-ups).
    bool sda_level(Cycles t) const;
    bool scl_level() const { return line_level(scl_drive_, false, true); }

  private:
    enum class State : std::uint8_t { Idle, Address, AddressAck, RxByte, RxAck, TxByte, TxAck, Ignore };

    bool pull_at(double t_ns) const { return t_ns >= pull_change_ns_ ? pull_new_ : pull_old_; }
    void schedule_pull(bool low, double t_ns);
    void release_now(double t_ns);
    void flush_pending(double t_ns) const;
    void on_scl(bool level, Cycles t, double t_ns);
    void on_start(Cycles t, double t_ns);
    void on_stop(Cycles t, double t_ns);
    void close_open(Cycles t, bool by_repeated_start);
    void sniff(bool sda);
    std::uint8_t read_register_for_bus();
    void write_register_from_bus(std::uint8_t addr, std::uint8_t v);
    void device_reset();
    void catch_up(double t_s);
    void tick(double t_s);
    void latch_outputs();
    static bool read_only(std::uint8_t addr);

    const Clock& clock_;
    ImuSource& source_;
    Config cfg_;
    std::array<std::uint8_t, 256> regs_{};

    // Bus side.
    Drive sda_drive_ = Drive::Released, scl_drive_ = Drive::Released;
    State state_ = State::Idle;
    unsigned bit_ = 0;
    std::uint8_t shift_ = 0;
    std::uint8_t pointer_ = 0;
    bool master_acked_ = false;
    bool reading_ = false;
    bool first_byte_ = false;
    bool clocked_ = false;  // SCL has risen since the last START
    unsigned sniff_bits_ = 0;
    std::uint8_t sniff_shift_ = 0;
    bool pull_old_ = false, pull_new_ = false;
    double pull_change_ns_ = 0;
    mutable bool pull_reported_ = false;  // the monitor has seen the scheduled change
    mutable I2cTimingMonitor monitor_;
    mutable std::uint64_t stale_reads_ = 0;
    mutable double last_stale_fall_ns_ = -1;
    double t_scl_fall_ns_ = -1;
    std::vector<I2cTransaction> log_;
    bool open_ = false;   // log_.back() is still open
    bool in_tx_ = false;  // between a START and a STOP
    std::vector<I2cBitSample> trace_;

    // Sensor side.
    double next_tick_s_ = 0;
    std::uint64_t tick_count_ = 0;
    bool primed_ = false;
    std::array<double, 3> gyro_f_{}, accel_f_{};
    double temp_c_ = 25.0;
    std::uint64_t output_updates_ = 0;
    std::mt19937_64 rng_;
    std::normal_distribution<double> normal_{0.0, 1.0};
};

}  // namespace sim
