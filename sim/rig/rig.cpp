#include "sim/rig/rig.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace sim {

namespace {
constexpr double kDegPerRad = 180.0 / std::numbers::pi;
}

Rig::Rig(const RigParams& p)
    : params_((p.validate(), p)),
      esc2_(p, 1.0 - p.thrust_balance),
      esc4_(p, 1.0 + p.thrust_balance),
      physics_(p) {}

void Rig::on_pwm_period(int channel, double start_s, double width_s, double period_s) {
    switch (channel) {
        case 1:
        case 3:
            return;  // no ESC on these outputs
        case 2:
            esc2_.on_pulse(start_s, width_s, period_s);
            return;
        case 4:
            esc4_.on_pulse(start_s, width_s, period_s);
            return;
        default:
            throw std::invalid_argument("rig: TIM3 has channels 1..4, not " + std::to_string(channel));
    }
}

void Rig::advance_to(double t_s) {
    if (t_s < physics_.time_s()) return;
    while (physics_.next_step_s() <= t_s + 1e-9 * params_.step_s) {
        const double t0 = physics_.grid_time_s();
        esc2_.advance_to(t0);
        esc4_.advance_to(t0);
        physics_.set_thrusts(esc2_.thrust_n(), esc4_.thrust_n());
        physics_.step();
    }
    physics_.advance_to(t_s);
}

void Rig::hold_deg(double roll_deg) {
    physics_.hold(roll_deg / kDegPerRad);
}
void Rig::release_at(double t_s) {
    physics_.release_at(t_s);
}

Esc& Rig::esc_at(int index) {
    if (index != 0 && index != 1)
        throw std::invalid_argument("rig: motor index 0 (CH2) or 1 (CH4), not " + std::to_string(index));
    return index == 0 ? esc2_ : esc4_;
}

void Rig::apply_impulse_nms(double impulse_nms) {
    physics_.apply_impulse(impulse_nms);
}
void Rig::set_external_torque_nm(double torque_nm) {
    physics_.set_external_torque(torque_nm);
}
void Rig::set_thrust_scale(int index, double scale) {
    esc_at(index).set_thrust_scale(scale);
}
void Rig::set_signal_cut(int index, bool cut) {
    Esc& e = esc_at(index);
    e.advance_to(time_s());
    e.set_signal_cut(cut);
}
void Rig::set_tilt_deg(double roll_deg) {
    physics_.set_state(roll_deg / kDegPerRad, 0.0);
}

double Rig::roll_deg() const {
    return physics_.roll_rad() * kDegPerRad;
}
double Rig::rate_dps() const {
    return physics_.rate_rad_s() * kDegPerRad;
}
std::array<double, 2> Rig::thrust_n() const {
    return {esc2_.thrust_n(), esc4_.thrust_n()};
}
std::array<double, 2> Rig::throttle() const {
    return {esc2_.throttle(), esc4_.throttle()};
}
std::array<bool, 2> Rig::armed() const {
    return {esc2_.armed(), esc4_.armed()};
}

ImuTruth Rig::truth() const {
    const double phi = physics_.roll_rad(), w = physics_.rate_rad_s(), a = physics_.accel_rad_s2();
    const double y = params_.sensor_y_m, z = params_.sensor_z_m, g = RigPhysics::kGravity;
    ImuTruth t;
    t.gyro_dps[0] = w * kDegPerRad;
    t.gyro_dps[1] = 0.0;
    t.gyro_dps[2] = 0.0;
    t.accel_g[0] = 0.0;
    t.accel_g[1] = std::sin(phi) + (-a * z - w * w * y) / g;
    t.accel_g[2] = std::cos(phi) + (a * y - w * w * z) / g;
    t.temp_c = 25.0;
    return t;
}

}  // namespace sim
