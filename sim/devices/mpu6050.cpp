#include "sim/devices/mpu6050.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim {

namespace {

// Digital low-pass settings (CONFIG DLPF_CFG): -3 dB bandwidth and delay from the register map, accel
// then gyro. Setting 7 is reserved; the chip treats it like 0 for the output rate.
struct DlpfRow {
    double accel_bw_hz, accel_delay_s, gyro_bw_hz, gyro_delay_s;
};
constexpr DlpfRow kDlpf[8] = {
    {260, 0.0, 256, 0.98e-3}, {184, 2.0e-3, 188, 1.9e-3}, {94, 3.0e-3, 98, 2.8e-3}, {44, 4.9e-3, 42, 4.8e-3},
    {21, 8.5e-3, 20, 8.3e-3}, {10, 13.8e-3, 10, 13.4e-3}, {5, 19.0e-3, 5, 18.6e-3}, {260, 0.0, 256, 0.98e-3},
};

// The chip's filter is modelled as one first-order section per axis. A first-order section cannot hit
// both the bandwidth and the delay of the table (its delay is 1/(2*pi*f_3dB)), so its time constant is
// the geometric mean of the two: both come out about 30 % off at setting 6 (6.5 Hz, 24 ms) instead of
// one being right and the other 70 % off.
double time_constant(double bw_hz, double delay_s) {
    if (delay_s <= 0) return 0;
    return std::sqrt(delay_s / (2 * std::numbers::pi * bw_hz));
}

constexpr double kGyroLsb[4] = {131.0, 65.5, 32.8, 16.4};
constexpr double kAccelLsb[4] = {16384.0, 8192.0, 4096.0, 2048.0};

std::int16_t saturate(double v) {
    const double r = std::nearbyint(v);
    if (r > 32767.0) return 32767;
    if (r < -32768.0) return -32768;
    return static_cast<std::int16_t>(r);
}

}  // namespace

Mpu6050::Mpu6050(const Clock& clock, ImuSource& source, Config config)
    : clock_(clock),
      source_(source),
      cfg_(config),
      monitor_([&] {
          I2cTimingLimits l = config.limits;
          l.t_vd_ns = config.t_vd_ns;
          return l;
      }()),
      rng_(config.seed) {
    device_reset();
}

void Mpu6050::device_reset() {
    regs_.fill(0);
    regs_[mpu6050_reg::PWR_MGMT_1] = 0x40;
    regs_[mpu6050_reg::WHO_AM_I] = 0x68;
    primed_ = false;
    gyro_f_ = {};
    accel_f_ = {};
    tick_count_ = 0;
}

bool Mpu6050::asleep() const {
    return regs_[mpu6050_reg::PWR_MGMT_1] & 0x40;
}

double Mpu6050::gyro_output_rate_hz() const {
    const unsigned dlpf = regs_[mpu6050_reg::CONFIG] & 7;
    return (dlpf == 0 || dlpf == 7) ? 8000.0 : 1000.0;
}

double Mpu6050::sample_rate_hz() const {
    return gyro_output_rate_hz() / (1.0 + regs_[mpu6050_reg::SMPLRT_DIV]);
}

void Mpu6050::set_t_vd_ns(double ns) {
    cfg_.t_vd_ns = ns;
    I2cTimingLimits l = monitor_.limits();
    l.t_vd_ns = ns;
    monitor_.set_limits(l);
}

void Mpu6050::set_noise(double gyro_dps, double accel_g) {
    cfg_.gyro_noise_dps = gyro_dps;
    cfg_.accel_noise_g = accel_g;
}

void Mpu6050::clear_log() {
    log_.clear();
    open_ = false;
    trace_.clear();
}

bool Mpu6050::read_only(std::uint8_t a) {
    return a == 0x36 || a == 0x3A || (a >= 0x3B && a <= 0x60) || a == 0x72 || a == 0x73 ||
           a == mpu6050_reg::WHO_AM_I;
}

bool Mpu6050::sda_level(Cycles t) const {
    return line_level(sda_drive_, pull_at(clock_.ns(t)), true);
}

// ---------------------------------------------------------------------------------------------- bus

void Mpu6050::flush_pending(double t_ns) const {
    if (pull_reported_ || pull_change_ns_ > t_ns) return;
    pull_reported_ = true;
    const bool before = line_level(sda_drive_, pull_old_, true);
    const bool after = line_level(sda_drive_, pull_new_, true);
    if (before != after) monitor_.on_level(I2cLine::Sda, after, pull_change_ns_, I2cDriver::Slave);
}

void Mpu6050::schedule_pull(bool low, double t_ns) {
    if (cfg_.faults.absent) low = false;
    flush_pending(t_ns);
    pull_old_ = pull_at(t_ns);
    pull_new_ = low;
    pull_change_ns_ = t_ns + cfg_.t_vd_ns;
    pull_reported_ = false;
}

void Mpu6050::release_now(double t_ns) {
    flush_pending(t_ns);
    pull_old_ = pull_at(t_ns);
    pull_new_ = false;
    pull_change_ns_ = t_ns;
    pull_reported_ = false;
    flush_pending(t_ns);
}

void Mpu6050::advance_to(Cycles t) {
    flush_pending(clock_.ns(t));
    catch_up(clock_.seconds(t));
}

void Mpu6050::on_mcu_drive(Port port, unsigned pin, Drive drive, Cycles t) {
    const bool is_sda = port == cfg_.sda_port && pin == cfg_.sda_pin;
    const bool is_scl = port == cfg_.scl_port && pin == cfg_.scl_pin;
    if (!is_sda && !is_scl) return;
    const double t_ns = clock_.ns(t);
    flush_pending(t_ns);
    catch_up(clock_.seconds(t));
    if (is_sda) {
        const bool pull = pull_at(t_ns);
        const bool before = line_level(sda_drive_, pull, true);
        sda_drive_ = drive;
        const bool after = line_level(sda_drive_, pull, true);
        if (before == after) return;
        monitor_.on_level(I2cLine::Sda, after, t_ns, I2cDriver::Master);
        if (scl_level()) {
            if (!after)
                on_start(t, t_ns);
            else
                on_stop(t, t_ns);
        }
    } else {
        const bool before = scl_level();
        scl_drive_ = drive;
        const bool after = scl_level();
        if (before == after) return;
        monitor_.on_level(I2cLine::Scl, after, t_ns, I2cDriver::Master);
        on_scl(after, t, t_ns);
    }
}

bool Mpu6050::pulls_low(Port port, unsigned pin, Cycles t) const {
    if (port != cfg_.sda_port || pin != cfg_.sda_pin) return false;  // no clock stretching
    const double t_ns = clock_.ns(t);
    flush_pending(t_ns);
    const bool pull = pull_at(t_ns);
    if (scl_level()) {
        monitor_.on_sda_sample(t_ns);
        // The chip has a different bit on its way: the master got the previous one.
        if (t_ns < pull_change_ns_ && pull_new_ != pull_old_ && last_stale_fall_ns_ != t_scl_fall_ns_) {
            ++stale_reads_;
            last_stale_fall_ns_ = t_scl_fall_ns_;
        }
    }
    return pull;
}

void Mpu6050::close_open(Cycles t, bool by_repeated_start) {
    if (!open_) return;
    auto& tr = log_.back();
    tr.end = t;
    tr.ended_by_repeated_start = by_repeated_start;
    tr.stop_seen = !by_repeated_start;
    open_ = false;
}

void Mpu6050::on_start(Cycles t, double t_ns) {
    const bool repeated = in_tx_;
    close_open(t, true);
    if (cfg_.log_transactions) {
        I2cTransaction tr;
        tr.start = t;
        tr.repeated_start = repeated;
        log_.push_back(std::move(tr));
        open_ = true;
    }
    in_tx_ = true;
    state_ = State::Address;
    bit_ = 0;
    shift_ = 0;
    first_byte_ = true;
    clocked_ = false;
    sniff_bits_ = 0;
    sniff_shift_ = 0;
    release_now(t_ns);
}

void Mpu6050::on_stop(Cycles t, double t_ns) {
    close_open(t, false);
    in_tx_ = false;
    state_ = State::Idle;
    release_now(t_ns);
}

void Mpu6050::on_scl(bool high, Cycles t, double t_ns) {
    if (high) {
        const bool sda = sda_level(t);
        if (cfg_.trace_bits) trace_.push_back({t, sda, sda});
        clocked_ = true;
        switch (state_) {
            case State::Address:
            case State::RxByte:
                shift_ = static_cast<std::uint8_t>((shift_ << 1) | (sda ? 1 : 0));
                ++bit_;
                break;
            case State::TxByte:
                ++bit_;
                break;
            case State::TxAck:
                master_acked_ = !sda;
                break;
            default:
                break;
        }
        return;
    }

    t_scl_fall_ns_ = t_ns;
    if (cfg_.trace_bits && !trace_.empty()) trace_.back().sda_at_fall = sda_level(t);
    if (clocked_) sniff(sda_level(t));  // not the fall that ends a START's high phase
    switch (state_) {
        case State::Address: {
            if (bit_ < 8) break;
            reading_ = shift_ & 1;
            const bool match = (shift_ >> 1) == cfg_.address;
            bool ack = match && !cfg_.faults.absent;
            if (ack && cfg_.faults.address_nack_always) ack = false;
            if (ack && cfg_.faults.address_nack_count > 0) {
                --cfg_.faults.address_nack_count;
                ack = false;
            }
            if (!ack) {
                state_ = State::Ignore;
                break;
            }
            if (reading_ && open_) {
                log_.back().reg_set = true;
                log_.back().reg = pointer_;
            }
            state_ = State::AddressAck;
            schedule_pull(true, t_ns);
            break;
        }
        case State::AddressAck:
        case State::TxAck:
            if (state_ == State::TxAck && !master_acked_) {  // the master ends the read; wait for STOP
                state_ = State::Ignore;
                break;
            }
            if (reading_) {
                shift_ = read_register_for_bus();
                state_ = State::TxByte;
                bit_ = 0;
                schedule_pull(!(shift_ & 0x80), t_ns);
            } else {
                state_ = State::RxByte;
                bit_ = 0;
                shift_ = 0;
                schedule_pull(false, t_ns);
            }
            break;
        case State::RxByte: {
            if (bit_ < 8) break;
            if (first_byte_) {
                first_byte_ = false;
                pointer_ = shift_;  // a write's first byte sets the register pointer
            } else {
                write_register_from_bus(pointer_, shift_);
                ++pointer_;
            }
            state_ = State::RxAck;
            schedule_pull(true, t_ns);
            break;
        }
        case State::RxAck:
            state_ = State::RxByte;
            bit_ = 0;
            shift_ = 0;
            schedule_pull(false, t_ns);
            break;
        case State::TxByte:
            if (bit_ >= 8) {
                state_ = State::TxAck;
                schedule_pull(false, t_ns);
            } else {
                schedule_pull(!(shift_ & (0x80u >> bit_)), t_ns);
            }
            break;
        default:
            break;
    }
}

// The log is what a logic analyser sees: every byte and its ninth-clock level at the end of each high
// phase, whoever drove it and whether the chip took part.
void Mpu6050::sniff(bool sda) {
    if (!open_) return;
    auto& tr = log_.back();
    if (sniff_bits_ < 8) {
        sniff_shift_ = static_cast<std::uint8_t>((sniff_shift_ << 1) | (sda ? 1 : 0));
        ++sniff_bits_;
        return;
    }
    const bool acked = !sda;
    if (!tr.address_complete) {
        tr.address_complete = true;
        tr.address_byte = sniff_shift_;
        tr.read = sniff_shift_ & 1;
        tr.address_acked = acked;
    } else {
        tr.bytes.push_back({sniff_shift_, acked});
        if (!tr.read && !tr.reg_set) {
            tr.reg_set = true;
            tr.reg = sniff_shift_;
        }
    }
    sniff_bits_ = 0;
    sniff_shift_ = 0;
}

std::uint8_t Mpu6050::read_register_for_bus() {
    const std::uint8_t a = pointer_++;
    if (cfg_.faults.data_stuck_ff) return 0xFF;
    if (a == mpu6050_reg::WHO_AM_I && cfg_.faults.who_am_i_wrong_reads > 0) {
        --cfg_.faults.who_am_i_wrong_reads;
        return cfg_.faults.who_am_i_wrong_value;
    }
    const std::uint8_t v = regs_[a];
    if (a == mpu6050_reg::INT_STATUS) regs_[a] = 0;  // cleared by reading it
    return v;
}

void Mpu6050::write_register_from_bus(std::uint8_t a, std::uint8_t v) {
    if (read_only(a)) return;
    if (a == mpu6050_reg::PWR_MGMT_1 && (v & 0x80)) {
        device_reset();  // DEVICE_RESET clears itself; every register back to its reset value
        return;
    }
    regs_[a] = v;
}

std::vector<Mpu6050Access> Mpu6050::accesses() const {
    std::vector<Mpu6050Access> out;
    for (std::size_t i = 0; i < log_.size(); ++i) {
        const auto& tr = log_[i];
        if (!tr.address_complete) continue;
        if (!tr.read) {
            if (tr.bytes.size() >= 2) {
                Mpu6050Access a{tr.start, true, tr.bytes[0].value, {}};
                for (std::size_t k = 1; k < tr.bytes.size(); ++k) a.data.push_back(tr.bytes[k].value);
                out.push_back(std::move(a));
            }
            continue;
        }
        Mpu6050Access a{tr.start, false, tr.reg, {}};
        // A read after a pointer-setting write: the pointer the master sent, and the access starts there.
        if (tr.repeated_start && i > 0 && !log_[i - 1].read && log_[i - 1].ended_by_repeated_start &&
            log_[i - 1].bytes.size() == 1) {
            a.reg = log_[i - 1].bytes[0].value;
            a.start = log_[i - 1].start;
        }
        for (const auto& b : tr.bytes) a.data.push_back(b.value);
        out.push_back(std::move(a));
    }
    return out;
}

// ------------------------------------------------------------------------------------------- sensor

void Mpu6050::catch_up(double t_s) {
    while (next_tick_s_ <= t_s) {
        const double period = 1.0 / gyro_output_rate_hz();
        if (asleep()) {
            // Asleep: nothing is sampled; the filter starts afresh on wake.
            const double n = std::floor((t_s - next_tick_s_) / period) + 1.0;
            next_tick_s_ += n * period;
            primed_ = false;
            tick_count_ = 0;
            break;
        }
        tick(next_tick_s_);
        next_tick_s_ += period;
    }
}

void Mpu6050::tick(double t_s) {
    const ImuTruth tr = source_.truth_at(t_s);
    const DlpfRow& row = kDlpf[regs_[mpu6050_reg::CONFIG] & 7];
    const double dt = 1.0 / gyro_output_rate_hz();
    const double tau_g = time_constant(row.gyro_bw_hz, row.gyro_delay_s);
    const double tau_a = time_constant(row.accel_bw_hz, row.accel_delay_s);
    const double ag = tau_g > 0 ? 1.0 - std::exp(-dt / tau_g) : 1.0;
    const double aa = tau_a > 0 ? 1.0 - std::exp(-dt / tau_a) : 1.0;
    for (int i = 0; i < 3; ++i) {
        const double g = tr.gyro_dps[i] + cfg_.gyro_bias_dps[i] + cfg_.gyro_residual_bias_dps[i];
        const double a = tr.accel_g[i] + cfg_.accel_bias_g[i];
        if (!primed_) {
            gyro_f_[i] = g;
            accel_f_[i] = a;
        } else {
            gyro_f_[i] += ag * (g - gyro_f_[i]);
            accel_f_[i] += aa * (a - accel_f_[i]);
        }
    }
    primed_ = true;
    temp_c_ = tr.temp_c;
    if (tick_count_ % (1u + regs_[mpu6050_reg::SMPLRT_DIV]) == 0) latch_outputs();
    ++tick_count_;
}

void Mpu6050::latch_outputs() {
    const double glsb = kGyroLsb[(regs_[mpu6050_reg::GYRO_CONFIG] >> 3) & 3];
    const double alsb = kAccelLsb[(regs_[mpu6050_reg::ACCEL_CONFIG] >> 3) & 3];
    auto put = [&](std::uint8_t at, std::int16_t v) {
        const auto u = static_cast<std::uint16_t>(v);
        regs_[at] = static_cast<std::uint8_t>(u >> 8);
        regs_[at + 1] = static_cast<std::uint8_t>(u & 0xFF);
    };
    for (int i = 0; i < 3; ++i) {
        double a = accel_f_[i], g = gyro_f_[i];
        if (cfg_.accel_noise_g > 0) a += cfg_.accel_noise_g * normal_(rng_);
        if (cfg_.gyro_noise_dps > 0) g += cfg_.gyro_noise_dps * normal_(rng_);
        put(static_cast<std::uint8_t>(mpu6050_reg::ACCEL_XOUT_H + 2 * i), saturate(a * alsb));
        put(static_cast<std::uint8_t>(mpu6050_reg::GYRO_XOUT_H + 2 * i), saturate(g * glsb));
    }
    // Temperature in degrees C = raw / 340 + 36.53.
    put(mpu6050_reg::TEMP_OUT_H, saturate((temp_c_ - 36.53) * 340.0));
    regs_[mpu6050_reg::INT_STATUS] |= 0x01;  // DATA_RDY
    ++output_updates_;
}

}  // namespace sim
