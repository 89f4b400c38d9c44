#include "sim/session/rig_board.hpp"

#include <stdexcept>

namespace sim {

void RigBoard::check_image(const rig::elf::ElfImage& image) {
    // Without the boot flag nobody can tell when the image is ready for "$".
    if (ImageContract::of(image).boot_flag) return;
    if (image.symbol_count() == 0)
        throw std::runtime_error(image.path() +
                                 ": the emulated board needs the symbol table of the image; a stripped image "
                                 "can be flashed but not simulated");
    throw std::runtime_error(
        image.path() +
        ": the image has no kel_boot_done flag, so the emulated board cannot tell when its "
        "boot has finished (is it this rig's firmware?)");
}

BoardOptions RigBoard::board_options(const ClosedLoopOptions& o, Rig& rig) {
    BoardOptions bo;
    bo.image = o.image;
    bo.imu = &rig.imu();
    bo.mpu.gyro_residual_bias_dps = o.gyro_residual_bias_dps;
    bo.mpu.gyro_noise_dps = o.gyro_noise_dps;
    bo.mpu.accel_noise_g = o.accel_noise_g;
    bo.mpu.seed = o.seed;
    bo.i2c_log.log_transactions = false;  // long runs: keep no per-transaction log
    return bo;
}

RigBoard::RigBoard(const ClosedLoopOptions& o) : rig_(o.rig), board_(board_options(o, rig_)) {
    check_image(board_.image());
    rig_.hold_deg(o.tilt_deg);
    // Each pulse reaches its ESC at its falling edge, before the rig can step past it, so the thrust
    // does not depend on when the board is stopped.
    board_.on_pwm_fall([this](const PwmFall& f) {
        const double hz = board_.clock().hclk_hz();
        rig_.on_pwm_period(f.channel, board_.seconds(f.at - f.high), f.high / hz, f.period / hz);
    });
}

}  // namespace sim
