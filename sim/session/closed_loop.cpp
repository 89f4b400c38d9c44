#include "sim/session/closed_loop.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <variant>

#include "host/telemetry/line_decoder.hpp"
#include "sim/session/rig_board.hpp"

namespace sim {

namespace {

constexpr std::size_t kMaxProblemsKept = 5;

double wall_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ClosedLoopRun::ClosedLoopRun(ClosedLoopOptions options) : options_(std::move(options)) {
    if (!(options_.duration_s > 0)) throw std::invalid_argument("duration must be above 0 s");
    options_.rig.validate();
}

ClosedLoopSummary ClosedLoopRun::run(const std::function<void(const ClosedLoopStatus&)>& status,
                                     double status_every_s) {
    const double wall_start = wall_now();
    ClosedLoopSummary sum;
    rows_.clear();

    RigBoard rb(options_);
    Rig& rig = rb.rig();
    Board& board = rb.board();

    ClosedLoopStatus live;
    auto report = [&] {
        if (status) status(live);
    };

    // Boot, with the beam held at its starting tilt.
    const Cycles status_step = board.cycles_for(status_every_s);
    while (!board.boot_done()) {
        if (board.seconds() > 15.0) throw std::runtime_error("the image did not finish its boot within 15 s");
        board.run_for_seconds(status_every_s);
        rig.advance_to(board.seconds());
        live.time_s = board.seconds();
        live.true_roll_deg = rig.roll_deg();
        report();
    }
    sum.boot_s = board.seconds();
    live.booting = false;
    board.clear_received();

    // The host poller.
    rig::telemetry::LineDecoder decoder;
    const bool as_fast_as_possible = options_.poll_hz <= 0;
    const Cycles line_timeout = board.cycles_for(options_.line_timeout_s);
    Cycles last_poll = 0;
    bool awaiting = false;
    std::deque<double> recent_lines;  // arrival times over the last second, for the live poll rate

    auto poll = [&] {
        last_poll = board.now();
        board.send('$');
        ++sum.polls;
        if (awaiting) ++sum.lines_missing;  // the previous line never came
        awaiting = true;
    };

    board.on_receive = [&](const ReceivedByte& rb) {
        const std::uint8_t b = rb.byte;
        for (auto& ev : decoder.feed(std::span<const std::uint8_t>(&b, 1), rb.seconds)) {
            if (auto* line = std::get_if<rig::telemetry::Line>(&ev)) {
                rig.advance_to(rb.seconds);
                TelemetryRow row;
                row.time_s = rb.seconds;
                row.pitch_deg = line->pitch.deg;
                row.roll_deg = line->roll.deg;
                row.yaw_deg = line->yaw.deg;
                row.ccr2 = line->ch1_ticks.value_or(-1);
                row.ccr4 = line->ch2_ticks.value_or(-1);
                row.true_roll_deg = rig.roll_deg();
                row.true_rate_dps = rig.rate_dps();
                const auto thrust = rig.thrust_n();
                row.thrust_ch2_n = thrust[0];
                row.thrust_ch4_n = thrust[1];
                rows_.push_back(row);
                ++sum.lines_ok;
                awaiting = false;
                live.reported_roll_deg = row.roll_deg;
                live.ccr2 = row.ccr2;
                live.ccr4 = row.ccr4;
                recent_lines.push_back(rb.seconds);
                if (as_fast_as_possible) poll();
            } else if (auto* err = std::get_if<rig::telemetry::DecodeError>(&ev)) {
                ++sum.lines_malformed;
                awaiting = false;
                if (sum.problems.size() < kMaxProblemsKept) sum.problems.push_back(err->describe());
            }
        }
    };

    const double release_s = board.seconds();
    const double end_s = release_s + options_.duration_s;
    const double half_s = release_s + options_.duration_s / 2;
    rig.release_at(release_s);
    poll();

    const Cycles poll_period = as_fast_as_possible ? 0 : board.cycles_for(1.0 / options_.poll_hz);
    Cycles next_poll = last_poll + poll_period;
    Cycles next_status = board.now() + status_step;
    const Cycles sample_step = board.cycles_for(1e-3);  // true roll sampled every 1 ms for the figures
    Cycles next_sample = board.now();
    double sq_sum = 0, max_abs = 0;
    std::uint64_t samples = 0;

    while (board.seconds() < end_s) {
        Cycles until = std::min(next_sample, next_status);
        if (!as_fast_as_possible) until = std::min(until, next_poll);
        if (until > board.now()) board.run_until(until);
        if (board.bootloader()) throw std::runtime_error("the image entered the bootloader during the run");

        if (board.now() >= next_sample) {
            rig.advance_to(board.seconds());
            if (board.seconds() >= half_s) {
                const double r = rig.roll_deg();
                sq_sum += r * r;
                max_abs = std::max(max_abs, std::fabs(r));
                ++samples;
            }
            next_sample += sample_step;
        }
        if (!as_fast_as_possible && board.now() >= next_poll) {
            poll();
            next_poll += poll_period;
        } else if (as_fast_as_possible && awaiting && board.now() - last_poll > line_timeout) {
            decoder.flush(board.seconds());
            poll();  // the line is lost; ask again
        }
        if (board.now() >= next_status) {
            const double t = board.seconds();
            live.time_s = t;
            live.run_s = t - release_s;
            live.true_roll_deg = rig.roll_deg();
            while (!recent_lines.empty() && recent_lines.front() < t - 1.0) recent_lines.pop_front();
            live.poll_hz = static_cast<double>(recent_lines.size()) / std::min(1.0, t - release_s);
            live.lines_bad = sum.lines_bad();
            report();
            next_status += status_step;
            board.clear_received();  // the decoder has them; keep memory flat on long runs
        }
    }
    board.on_receive = nullptr;
    if (awaiting && board.now() - last_poll > line_timeout) ++sum.lines_missing;

    sum.sim_s = board.seconds() - release_s;
    sum.poll_hz = sum.lines_ok / sum.sim_s;
    sum.roll_rms_deg = samples ? std::sqrt(sq_sum / samples) : 0.0;
    sum.roll_max_deg = max_abs;
    sum.wall_s = wall_now() - wall_start;
    return sum;
}

void write_telemetry_csv(const std::string& path, const std::vector<TelemetryRow>& rows) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fprintf(f,
                 "time_s,pitch_deg,roll_deg,yaw_deg,ccr2_ticks,ccr4_ticks,true_roll_deg,true_rate_dps,"
                 "thrust_ch2_n,thrust_ch4_n\n");
    for (const auto& r : rows) {
        std::fprintf(f, "%.6f,%.4f,%.4f,%.4f,%d,%d,%.5f,%.5f,%.5f,%.5f\n", r.time_s, r.pitch_deg, r.roll_deg,
                     r.yaw_deg, r.ccr2, r.ccr4, r.true_roll_deg, r.true_rate_dps, r.thrust_ch2_n,
                     r.thrust_ch4_n);
    }
    const bool ok = std::fflush(f) == 0 && !std::ferror(f);
    std::fclose(f);
    if (!ok) throw std::runtime_error("error writing " + path);
}

std::string summary_line(const ClosedLoopSummary& s) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "summary: sim_s=%.3f wall_s=%.3f poll_hz=%.2f roll_rms_deg=%.3f roll_max_deg=%.3f "
                  "lines_bad=%llu",
                  s.sim_s, s.wall_s, s.poll_hz, s.roll_rms_deg, s.roll_max_deg,
                  static_cast<unsigned long long>(s.lines_bad()));
    return buf;
}

}  // namespace sim
