#pragma once
// What `rig sim --pty` shows in its own terminal while a client polls the emulated board: the rig's true
// roll, rate and thrusts beside what the board last reported to the client (its lines decoded on the way
// out), and, with --out, the same pairs as telemetry.csv rows, handed on as each line completes (a
// session can run for hours: nothing is kept here).
#include <cstdint>
#include <functional>
#include <optional>

#include "common/telemetry/line_decoder.hpp"
#include "host/terminal/status_line.hpp"
#include "sim/rig/rig.hpp"
#include "sim/session/closed_loop.hpp"

namespace rig::cli {

class PtyTruthView {
  public:
    using RowSink = std::function<void(const sim::TelemetryRow&)>;
    // `on_row` (may be empty) gets each line the client got, with the rig's truth at its arrival.
    explicit PtyTruthView(RowSink on_row) : on_row_(std::move(on_row)) {}
    // A byte the board sent to the client at board time `seconds`; `rig` is the rig at that time.
    void board_sent(std::uint8_t byte, double seconds, const sim::Rig& rig);
    // Redraws the live line (at most ten times a second); times are seconds since the release.
    void draw(double seconds, double release_s, const sim::Rig& rig);
    // Clears the live line so that a message can take its place.
    void clear() { line_.clear(); }
    void keep() { line_.keep(); }

  private:
    rig::terminal::StatusLine line_{stderr};
    rig::telemetry::LineDecoder decoder_;
    std::optional<rig::telemetry::Line> last_;
    std::uint64_t lines_ = 0;
    RowSink on_row_;
    double last_draw_s_ = -1.0;
};

}  // namespace rig::cli
