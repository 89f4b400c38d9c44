#include "bench/reliability/board_campaign.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <variant>

#include "common/telemetry/line_decoder.hpp"
#include "common/telemetry/poller.hpp"
#include "sim/board/board.hpp"
#include "sim/core/fault.hpp"
#include "sim/session/closed_loop.hpp"
#include "sim/session/rig_board.hpp"

namespace reliability {

namespace {

using rig::telemetry::Line;
using sim::Board;
using sim::Cycles;

constexpr std::uint32_t kPaint = 0xA5C3A5C3u;
constexpr int kCcrMin = 1620, kCcrMax = 3600;

bool ccr_in_range(const Line& l) {
    for (const auto& v : {l.ch2_ticks, l.ch4_ticks})
        if (!v || *v < kCcrMin || *v > kCcrMax) return false;
    return true;
}

// Free RAM between the end of .bss and the top of the stack, painted before the first instruction.
struct StackPaint {
    std::uint32_t bottom = 0, top = 0;
    void paint(Board& b) {
        bottom = b.symbol("_ebss");
        top = b.symbol("_estack");
        for (std::uint32_t a = bottom; a < top; a += 4) b.cpu().write32(a, kPaint);
    }
    // The stack grows down from the top: its high-water mark is the lowest written word above the first
    // run of 16 untouched words (64 bytes) below the top, so that a frame's unwritten locals do not end
    // the scan early and the ROM bootloader's own stack low in RAM does not count as ours.
    std::uint32_t used(const Board& b) const {
        std::uint32_t lowest = top, untouched = 0;
        for (std::uint32_t a = top; a > bottom;) {
            a -= 4;
            if (b.read_u32(a) == kPaint) {
                if (++untouched == 16) break;
            } else {
                untouched = 0;
                lowest = a;
            }
        }
        return top - lowest;
    }
};

}  // namespace

LineFuzzResult fuzz_line(const std::string& image, std::uint64_t bytes, std::uint64_t seed,
                         const Progress& progress) {
    LineFuzzResult r;
    sim::BoardOptions options;
    options.image = image;
    options.i2c_log.log_transactions = false;
    Board board(options);
    StackPaint stack;
    stack.paint(board);
    r.ram_free_bytes = stack.top - stack.bottom;

    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    rig::telemetry::LineDecoder decoder;
    std::uint64_t dollars_answerable = 0;  // "$" sent after the boot
    const Cycles us = std::max<Cycles>(1, board.cycles_for(1e-6));
    auto take_received = [&] {
        std::vector<std::uint8_t> got;
        for (const auto& rb : board.received()) got.push_back(rb.byte);
        board.clear_received();
        for (const auto& ev : decoder.feed(got, board.seconds())) {
            if (const auto* line = std::get_if<Line>(&ev)) {
                ++r.lines;
                if (!ccr_in_range(*line)) ++r.ccr_out_of_range;
            } else if (std::holds_alternative<rig::telemetry::DecodeError>(ev)) {
                ++r.bad_lines;
            } else {
                ++r.banners;
            }
        }
    };
    auto fault = [&](const std::string& what) {
        ++r.faults;
        if (r.fault_messages.size() < 5) r.fault_messages.push_back(what);
        board.reset();
        ++r.boots;
    };
    auto run_to = [&](Cycles until) {
        try {
            board.run_until(until);
        } catch (const sim::Fault& f) {
            fault(f.what());
            return;
        }
        if (board.locked_up()) fault("core locked up: " + *board.locked_up());
    };

    ++r.boots;
    std::uint64_t next_report = 0;
    while (r.line_bytes < bytes) {
        // Back to back half the time, else a short or a long pause: mid-cycle, between cycles, idle.
        const double g = u(rng);
        const Cycles gap = g < 0.5    ? 0
                           : g < 0.85 ? static_cast<Cycles>(u(rng) * 300) * us
                                      : static_cast<Cycles>(u(rng) * 20000) * us;
        const double c = u(rng);
        std::uint8_t byte;
        if (c < 0.02) {
            byte = '$';
        } else if (c < 0.02002) {
            byte = '>';
        } else {
            do byte = static_cast<std::uint8_t>(rng());
            while (byte == '$' || byte == '>');
        }
        const bool booted = board.boot_done();
        if (byte == '$') ++(booted ? dollars_answerable : r.dollars_in_boot), ++r.dollars;
        if (byte == '>') ++r.bootloader_cmds;
        const Cycles start = std::max(board.host_line_free_at(), board.now() + gap);
        if (start > board.now()) run_to(start);
        const Cycles end = board.send_at(byte, std::max(start, board.host_line_free_at()));
        ++r.line_bytes;
        run_to(end);
        take_received();
        if (byte == '>') {
            // The banner takes 1.8 ms; the ROM then owns the line and would answer the noise.
            run_to(board.now() + board.cycles_for(0.01));
            take_received();
            if (board.bootloader()) {
                ++r.bootloader_entries;
                decoder.flush(board.seconds());
                board.reset();
                ++r.boots;
            }
        }
        if (progress && r.line_bytes >= next_report) {
            progress(static_cast<double>(r.line_bytes) / static_cast<double>(bytes));
            next_report += bytes / 200 + 1;
        }
    }
    run_to(board.now() + board.cycles_for(0.02));  // the last answers
    take_received();
    for (const auto& ev : decoder.flush(board.seconds()))
        if (std::holds_alternative<rig::telemetry::DecodeError>(ev)) ++r.bad_lines;
    if (r.lines > dollars_answerable)
        r.stray_replies += r.lines - dollars_answerable;
    else
        r.dollars_lost = dollars_answerable - r.lines;
    if (r.banners > r.bootloader_cmds) r.stray_replies += r.banners - r.bootloader_cmds;
    r.stack_used_bytes = stack.used(board);
    return r;
}

namespace {

// A board with the rig, booted, and a poller on its line that drives the loop as fast as it allows.
class PolledRig {
  public:
    explicit PolledRig(const std::string& image)
        : options_(make_options(image)),
          rb_(options_),
          board_(rb_.board()),
          poller_(
              rig::telemetry::PollerOptions{std::nullopt, 0.05}, [this](std::uint8_t c) { board_.send(c); },
              handlers()) {
        board_.boot(15.0);
        board_.clear_received();
        board_.on_receive = [this](const sim::ReceivedByte& b) {
            poller_.feed(std::span<const std::uint8_t>(&b.byte, 1), b.seconds);
        };
        rb_.rig().release_at(board_.seconds());
        poller_.start(board_.seconds());
    }

    void run_for(double s) {
        const double end = board_.seconds() + s;
        while (board_.seconds() < end) {
            board_.run_for_seconds(std::min(0.01, end - board_.seconds()));
            rb_.rig().advance_to(board_.seconds());
            poller_.tick(board_.seconds());
            board_.clear_received();
        }
    }
    // Until `lines` more good lines have arrived.
    void run_lines(std::uint64_t lines) {
        const std::uint64_t target = poller_.counts().lines_ok + lines;
        while (poller_.counts().lines_ok < target) {
            board_.run_for_seconds(0.005);
            rb_.rig().advance_to(board_.seconds());
            poller_.tick(board_.seconds());
            board_.clear_received();
        }
    }

    Board& board() { return board_; }
    sim::Rig& rig() { return rb_.rig(); }
    const rig::telemetry::PollCounts& counts() const { return poller_.counts(); }
    const Line& last() const { return last_; }
    int ch2_min = 1 << 30, ch2_max = -1;
    void reset_range() { ch2_min = 1 << 30, ch2_max = -1; }

  private:
    static sim::ClosedLoopOptions make_options(const std::string& image) {
        sim::ClosedLoopOptions o;
        o.image = image;
        return o;
    }
    rig::telemetry::PollerHandlers handlers() {
        rig::telemetry::PollerHandlers h;
        h.line = [this](const Line& l) {
            last_ = l;
            const int ch2 = l.ch2_ticks.value_or(-1);
            ch2_min = std::min(ch2_min, ch2);
            ch2_max = std::max(ch2_max, ch2);
        };
        return h;
    }

    sim::ClosedLoopOptions options_;
    sim::RigBoard rb_;
    Board& board_;
    rig::telemetry::Poller poller_;
    Line last_;
};

}  // namespace

SoakResult soak(const std::string& image, std::uint64_t cycles, const Progress& progress) {
    SoakResult r;
    PolledRig pr(image);
    Board& b = pr.board();
    const double start_s = b.seconds();
    constexpr std::uint64_t kCheckEvery = 500;
    const std::uint32_t pid_i = b.symbol("kel_pid") + 24;  // pid_st::i, the clamped angle integral
    while (r.cycles < cycles) {
        pr.run_lines(kCheckEvery);
        r.cycles += kCheckEvery;
        const std::array<float, 3> e = {b.read_float("g_exInt"), b.read_float("g_eyInt"),
                                        b.read_float("g_ezInt")};
        const std::array<float, 4> q = {b.read_float("g_q0"), b.read_float("g_q1"), b.read_float("g_q2"),
                                        b.read_float("g_q3")};
        const float integral = b.read_float(pid_i);
        bool finite = std::isfinite(integral);
        double norm = 0;
        for (float v : q) {
            finite = finite && std::isfinite(v);
            norm += double(v) * v;
        }
        for (int k = 0; k < 3; ++k) {
            finite = finite && std::isfinite(e[k]);
            r.error_integral_end[k] = e[k];
            r.error_integral_max_abs[k] = std::max(r.error_integral_max_abs[k], std::fabs(double(e[k])));
        }
        for (const float a : {b.read_float("g_Pitch"), b.read_float("g_Roll"), b.read_float("g_Yaw")})
            finite = finite && std::isfinite(a);
        if (!finite) ++r.non_finite;
        r.pid_integral_max_abs = std::max(r.pid_integral_max_abs, std::fabs(double(integral)));
        r.quaternion_norm_error_max = std::max(r.quaternion_norm_error_max, std::fabs(std::sqrt(norm) - 1.0));
        if (progress) progress(static_cast<double>(r.cycles) / static_cast<double>(cycles));
    }
    r.lines_bad = pr.counts().lines_bad();
    r.virtual_s = b.seconds() - start_s;
    return r;
}

namespace {

void set_fault(sim::Mpu6050Faults& f, const std::string& name, bool on) {
    if (name == "absent") f.absent = on;
    if (name == "nack") f.address_nack_always = on;
    if (name == "stuck_ff") f.data_stuck_ff = on;
    if (name == "sda_low") f.sda_held_low = on;
}

}  // namespace

FaultResult inject_sensor_fault(const std::string& image, const std::string& fault) {
    FaultResult r;
    r.name = fault;
    {
        PolledRig pr(image);
        pr.run_for(2.0);
        r.lines_before = pr.counts().lines_ok;
        const auto before = pr.counts();
        pr.reset_range();
        set_fault(pr.board().mpu().faults(), fault, true);
        pr.run_for(3.0);
        r.lines_during = pr.counts().lines_ok - before.lines_ok;
        r.lines_missing = pr.counts().lines_missing - before.lines_missing;
        r.lines_malformed = pr.counts().lines_malformed - before.lines_malformed;
        r.pd2_set = (pr.board().gpiod().odr() & (1u << 2)) != 0;
        r.reported_roll_end_deg = pr.last().roll.deg;
        r.true_roll_end_deg = pr.rig().roll_deg();
        r.ch2_min = pr.ch2_min;
        r.ch2_max = pr.ch2_max;
        set_fault(pr.board().mpu().faults(), fault, false);
        const auto healed = pr.counts().lines_ok;
        pr.run_for(2.0);
        r.lines_after_heal = pr.counts().lines_ok - healed;
        r.true_roll_after_heal_deg = pr.rig().roll_deg();
    }
    {
        sim::BoardOptions bo;
        bo.image = image;
        set_fault(bo.mpu.faults, fault, true);
        Board board(bo);
        board.run_for_seconds(6.0);
        r.boots_with_fault = board.boot_done();
        r.pd2_set_at_boot = (board.gpiod().odr() & (1u << 2)) != 0;
    }
    // The rig tool's own session with the same fault from 2 s on: it must end, with its figures.
    sim::ClosedLoopOptions o;
    o.image = image;
    o.duration_s = 6.0;
    sim::ClosedLoopRun run(o);
    struct FaultAt2s : sim::ClosedLoopObserver {
        explicit FaultAt2s(std::string f) : fault(std::move(f)) {}
        std::string fault;
        void step(Board& b, sim::Rig&, double run_s) override {
            if (run_s >= 2.0) set_fault(b.mpu().faults(), fault, true);
        }
        bool takes_rows() const override { return true; }  // none kept: only the figures count
    } fault_at_2s(fault);
    const auto s = run.run({&fault_at_2s});
    r.tool_ended = true;
    r.tool_result = s.failure.empty() ? "ran to the end, " + std::to_string(s.lines_ok) + " lines, " +
                                            std::to_string(s.lines_bad()) + " bad"
                                      : s.failure;
    return r;
}

}  // namespace reliability
