#pragma once
// The whole rig as the emulated board sees it: two ESCs fed by TIM3's pulses, their motors, the beam, and
// the motion the inertial sensor feels.
//
// Wiring: TIM3 CH2 (PA7) drives the motor at y = -arm, TIM3 CH4 (PB1) the motor at y = +arm (see
// rig_physics.hpp for why). CH1 and CH3 have no ESC on this rig; their pulses are ignored. Index 0 of the
// two-motor accessors is the CH2 motor, index 1 the CH4 motor.
//
// Time: everything runs on the board's virtual time in seconds. advance_to and the sensor source may be
// called in any pattern of increasing times; the ESCs and the beam step on the beam's fixed grid (the
// thrusts are sampled at each grid point), and the roll and rate are integrated up to the time asked.
#include <array>

#include "sim/devices/imu_source.hpp"
#include "sim/rig/esc.hpp"
#include "sim/rig/rig_params.hpp"
#include "sim/rig/rig_physics.hpp"

namespace sim {

class Rig {
  public:
    // Throws RigParamError if p does not validate.
    explicit Rig(const RigParams& p = RigParams{});
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    const RigParams& params() const { return params_; }

    // One PWM pulse of TIM3 channel 1..4: its start, high time and its period's length in seconds. The
    // board hands each pulse over at its falling edge (sim/session/rig_board.cpp); one handed over later
    // is applied as Esc::on_pulse says, and the result then depends on when it came. Throws
    // std::invalid_argument for another channel number.
    void on_pwm_period(int channel, double start_s, double width_s, double period_s);

    void advance_to(double t_s);
    double time_s() const { return physics_.time_s(); }

    // Hold the beam at roll_deg (a hand at the starting tilt) until release_at.
    void hold_deg(double roll_deg);
    void release_at(double t_s);
    bool held() const { return physics_.held(); }

    // Disturbances and faults at the current time (see RigPhysics and Esc). index 0 is the CH2 motor,
    // 1 the CH4 motor; another index throws std::invalid_argument.
    void apply_impulse_nms(double impulse_nms);
    void set_external_torque_nm(double torque_nm);
    void set_thrust_scale(int index, double scale);
    void set_signal_cut(int index, bool cut);
    // The beam moved to roll_deg at rest (clamped to the stops), free from there.
    void set_tilt_deg(double roll_deg);

    // Roll and rate at time_s(); thrust, throttle and arming as of the last integrator step (at most
    // one step_s earlier), which is what the beam is being driven with.
    double roll_deg() const;
    double rate_dps() const;
    std::array<double, 2> thrust_n() const;
    std::array<double, 2> throttle() const;
    std::array<bool, 2> armed() const;
    const Esc& esc(int index) const { return index == 0 ? esc2_ : esc4_; }
    const RigPhysics& physics() const { return physics_; }
    RigPhysics& physics() { return physics_; }

    // What the sensor feels at the current time: gyro (ω, 0, 0) in °/s; specific force
    // (0, sin φ, cos φ) g plus, for a sensor off the pivot axis at (y, z), the tangential and
    // centripetal terms (0, -α z - ω² y, α y - ω² z) / g.
    ImuTruth truth() const;

    // An ImuSource that advances the rig to the time asked and returns the truth there. A time earlier
    // than the rig's own returns the truth at the rig's time.
    ImuSource& imu() { return imu_; }

  private:
    class Source : public ImuSource {
      public:
        explicit Source(Rig& r) : rig_(r) {}
        ImuTruth truth_at(double t_seconds) override {
            rig_.advance_to(t_seconds);
            return rig_.truth();
        }

      private:
        Rig& rig_;
    };

    Esc& esc_at(int index);

    RigParams params_;
    Esc esc2_, esc4_;
    RigPhysics physics_;
    Source imu_{*this};
};

}  // namespace sim
