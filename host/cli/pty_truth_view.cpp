#include "host/cli/pty_truth_view.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "host/cli/text_format.hpp"

namespace rig::cli {
namespace {

double wall_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void PtyTruthView::board_sent(std::uint8_t byte, double seconds, const sim::Rig& rig) {
    for (const auto& ev : decoder_.feed(std::span<const std::uint8_t>(&byte, 1), seconds)) {
        const auto* line = std::get_if<rig::telemetry::Line>(&ev);
        if (!line) continue;
        last_ = *line;
        ++lines_;
        if (!on_row_) continue;
        sim::TelemetryRow row;
        row.time_s = seconds;
        row.pitch_deg = line->pitch.deg;
        row.roll_deg = line->roll.deg;
        row.yaw_deg = line->yaw.deg;
        row.ch2_ticks = line->ch2_ticks.value_or(-1);
        row.ch4_ticks = line->ch4_ticks.value_or(-1);
        row.true_roll_deg = rig.roll_deg();
        row.true_rate_dps = rig.rate_dps();
        row.thrust_ch2_n = rig.thrust_n()[0];
        row.thrust_ch4_n = rig.thrust_n()[1];
        on_row_(row);
    }
}

void PtyTruthView::draw(double seconds, double release_s, const sim::Rig& rig) {
    if (!line_.active()) return;
    const double now = wall_s();
    if (now - last_draw_s_ < 0.1 && !rig::terminal::resized()) return;
    last_draw_s_ = now;
    // The true and the reported roll are one field, so that they stay side by side in any width; at
    // 80 columns the pulses of the last line and the roll rate fit beside them (and the time, mostly),
    // at 40 the pair alone; the thrusts and the count of lines where the terminal is wider.
    const auto thrust = rig.thrust_n();
    std::vector<rig::terminal::StatusField> fields = {
        {"t=" + format("%.2f s", seconds - release_s), 3},
        {"roll true " + format("%.2f", rig.roll_deg()) +
             (last_ ? " reported " + format("%.2f", last_->roll.deg) : std::string(" reported -")),
         0},
        {last_ ? pulses_text(last_->ch2_ticks, last_->ch4_ticks) : std::string("CH2 - CH4 - ms"), 1},
        {"rate " + format("%.0f dps", rig.rate_dps()), 2},
        {"thrust " + format("%.2f", thrust[0]) + format("/%.2f N", thrust[1]), 4},
        {"lines " + std::to_string(lines_), 5}};
    line_.draw(fields);
}

}  // namespace rig::cli
