#include "host/fit/replay.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <variant>

#include "common/telemetry/line_decoder.hpp"
#include "host/fit/recording.hpp"
#include "sim/core/fault.hpp"
#include "sim/session/rig_board.hpp"

namespace rig::fit {

namespace {
// A poll whose line has not come this long after its "$" is given up (a line takes under 6 ms).
constexpr double kLineTimeoutS = 0.05;
constexpr double kBootTimeoutS = 15.0;
}  // namespace

std::vector<ReplayLine> replay(const ReplayPlan& plan, const sim::RigParams& rig_params, double tilt_deg,
                               std::size_t lines) {
    sim::ClosedLoopOptions o;
    o.image = plan.image;
    o.rig = rig_params;
    o.tilt_deg = tilt_deg;
    o.seed = plan.seed;
    o.gyro_noise_dps *= plan.noise_scale;
    o.accel_noise_g *= plan.noise_scale;
    sim::RigBoard rb(o);
    sim::Board& board = rb.board();
    sim::Rig& rig = rb.rig();
    lines = std::min(lines, plan.line_s.size());
    std::vector<ReplayLine> out;
    out.reserve(lines);
    try {
        board.boot(kBootTimeoutS);
        board.clear_received();
        telemetry::LineDecoder decoder;
        bool got = false;
        ReplayLine answer;
        board.on_receive = [&](const sim::ReceivedByte& b) {
            for (const auto& e : decoder.feed(std::span<const std::uint8_t>(&b.byte, 1), b.seconds)) {
                const auto* l = std::get_if<telemetry::Line>(&e);
                if (!l || got) continue;
                got = true;
                answer.roll_deg = l->roll.deg;
                answer.ch2_ticks = l->ch2_ticks.value_or(-1);
                answer.ch4_ticks = l->ch4_ticks.value_or(-1);
                answer.t_s = b.seconds;
            }
        };
        const double t0 = board.seconds();
        if (plan.release_after_first_line_s <= 0) rig.release_at(t0);
        double first_line = t0, latency = 0;
        for (std::size_t k = 0; k < lines; ++k) {
            const double due = k == 0 ? t0 : first_line + plan.line_s[k] - latency;
            if (due > board.seconds()) board.run_until(board.now() + board.cycles_for(due - board.seconds()));
            got = false;
            const double sent = board.seconds();
            board.send('$');
            board.run_until([&] { return got; }, kLineTimeoutS);
            if (board.bootloader()) throw FitError("the image entered its bootloader during the replay");
            ReplayLine row;
            if (got) {
                row = answer;
                row.answered = true;
                rig.advance_to(answer.t_s);
                row.true_roll_deg = rig.roll_deg();
                row.t_s = answer.t_s - t0;
                latency = answer.t_s - sent;
                if (k == 0) {
                    first_line = answer.t_s;
                    if (plan.release_after_first_line_s > 0)
                        rig.release_at(answer.t_s + plan.release_after_first_line_s);
                }
            } else {
                decoder.flush(board.seconds());
                row.t_s = board.seconds() - t0;
            }
            if (!std::isfinite(rig.roll_deg()))
                throw FitError("the rig's physics left finite numbers during the replay");
            out.push_back(row);
            if (k % 64 == 0) board.clear_received();
        }
    } catch (const sim::Fault& f) {
        throw FitError(std::string("the firmware faulted during the replay: ") + f.what());
    } catch (const std::runtime_error& e) {
        if (dynamic_cast<const FitError*>(&e)) throw;
        throw FitError(std::string("the replay could not run the image: ") + e.what());
    }
    board.on_receive = nullptr;
    return out;
}

}  // namespace rig::fit
