// `rig sim` without --pty: a closed-loop run. The image boots (the ESCs arm), the beam is released from
// its tilt, a poller drives the loop for the run's duration, and the run writes telemetry.csv and
// roll.png and ends with the summary line.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/chip/motor_channels.hpp"
#include "host/cli/command_errors.hpp"
#include "host/cli/default_image.hpp"
#include "host/cli/sim_debug.hpp"
#include "host/cli/sim_modes.hpp"
#include "host/cli/text_format.hpp"
#include "host/report/roll_plot.hpp"
#include "host/report/run_report.hpp"
#include "host/terminal/status_line.hpp"
#include "host/web/sim_view.hpp"
#include "sim/board/board.hpp"

namespace rig::cli::sim_command {
namespace {

// "armed", "arming 1.3 s left", "NO SIGNAL", "DISARMED": what is wrong in capitals, to be seen.
std::string esc_text(const sim::EscShown& e) {
    if (e.state == sim::EscState::Arming) return rig::cli::format("arming %.1f s left", e.arming_left_s);
    if (e.state == sim::EscState::Armed) return "armed";
    std::string t = sim::esc_state_name(e.state);
    for (char& c : t) c = c == '_' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
}

// The live view of a closed-loop run. Every time in it is seconds since the release of the beam, as in
// telemetry.csv and the plot; the boot counts up from the reset on its own line before that.
// duration_s is empty for a run that goes on until it is stopped (--web without --duration).
void print_status(const sim::ClosedLoopStatus& s, rig::terminal::StatusLine& view,
                  std::optional<double> duration_s) {
    static double last_plain_s = -1e9;
    using rig::terminal::StatusField;
    std::vector<StatusField> fields;
    if (s.booting) {
        fields = {{"booting: " + rig::cli::format("%.1f s", s.time_s), 0},
                  {"ESC CH2 " + esc_text(s.esc[0]) + ", CH4 " + esc_text(s.esc[1]), 1},
                  {"beam held at " + rig::cli::format("%.1f deg", s.true_roll_deg), 2}};
    } else {
        // At 80 columns the time, the roll, both pulses, the poll rate and the bad lines (about 73
        // characters); at 40 the time and the roll; the reported roll beside the true one from about 90.
        fields = {{"t=" + rig::cli::format("%6.2f", s.run_s) +
                       (duration_s ? rig::cli::format("/%.0f s", *duration_s) : std::string(" s")),
                   0},
                  {"roll true " + rig::cli::format("%7.3f", s.true_roll_deg), 0},
                  {"reported " + rig::cli::format("%7.3f deg", s.reported_roll_deg), 3},
                  {rig::cli::pulses_text(s.ch2_ticks, s.ch4_ticks), 1},
                  {rig::cli::format("%5.1f Hz", s.poll_hz), 2},
                  {"bad " + std::to_string(s.lines_bad), 2}};
        // An ESC that does not drive its motor matters more than most of the line.
        for (int i = 0; i < 2; ++i) {
            const bool armed = s.esc[i].state == sim::EscState::Armed;
            fields.push_back(
                {std::string(i == 0 ? "ESC CH2 " : "ESC CH4 ") + esc_text(s.esc[i]), armed ? 4 : 1});
        }
    }
    if (view.active()) {
        if (rig::terminal::resized()) view.clear();
        view.draw(fields);
    } else if (s.time_s - last_plain_s >= 2.0 - 1e-6) {  // a log, not an animation: key=value every 2 s
        if (s.booting)
            std::fprintf(stderr, "booting: reset_s=%.3f held_roll_deg=%.3f esc_ch2=%s esc_ch4=%s\n", s.time_s,
                         s.true_roll_deg, sim::esc_state_name(s.esc[0].state),
                         sim::esc_state_name(s.esc[1].state));
        else
            std::fprintf(stderr,
                         "t_s=%.3f true_roll_deg=%.3f roll_deg=%.3f ch2_ms=%.3f ch4_ms=%.3f poll_hz=%.1f "
                         "lines_bad=%llu esc_ch2=%s esc_ch4=%s\n",
                         s.run_s, s.true_roll_deg, s.reported_roll_deg, rig::chip::ticks_to_ms(s.ch2_ticks),
                         rig::chip::ticks_to_ms(s.ch4_ticks), s.poll_hz,
                         static_cast<unsigned long long>(s.lines_bad), sim::esc_state_name(s.esc[0].state),
                         sim::esc_state_name(s.esc[1].state));
        last_plain_s = s.time_s;
    }
}

// The tool's own follower of the run: the live line, the CSV, and what stops it.
class RunFollower : public sim::ClosedLoopObserver {
  public:
    RunFollower(rig::terminal::StatusLine& view, rig::report::TelemetryCsvWriter& csv,
                std::optional<double> duration_s, std::function<bool()> stop)
        : view_(view), csv_(csv), duration_s_(duration_s), stop_(std::move(stop)) {}
    void status(const sim::ClosedLoopStatus& s) override {
        if (was_booting_ && !s.booting) view_.keep();  // keep the boot's last line
        was_booting_ = s.booting;
        print_status(s, view_, duration_s_);
        csv_.flush();
    }
    void released(double release_s) override { csv_.set_release_s(release_s); }
    void row(const sim::TelemetryRow& row) override { csv_.add(row); }
    bool takes_rows() const override { return true; }
    // Ctrl-C, SIGTERM, or an output that failed (a full disk stops the run where it is).
    bool stop() override { return stop_(); }

  private:
    rig::terminal::StatusLine& view_;
    rig::report::TelemetryCsvWriter& csv_;
    std::optional<double> duration_s_;
    std::function<bool()> stop_;
    bool was_booting_ = true;
};

// One run into `out`; view_on_web, when served, follows it (and may end it for a try of other gains).
int run_once(const SimOptions& o, sim::ClosedLoopOptions c, const std::string& out,
             rig::web::SimView* view_on_web) {
    std::unique_ptr<SimDebugTools> debug;
    c.attach = [&](sim::Board& board) { debug = std::make_unique<SimDebugTools>(o.debug, board); };
    const std::string csv_path = out + "/" + rig::report::kCsvName;
    rig::report::TelemetryCsvWriter csv(csv_path);
    rig::report::RunOutputs outputs;  // each output fails alone, said at once

    using rig::terminal::print_fitted;
    // --web without --duration runs until Ctrl-C; the hour it is held to is a bound, not its length.
    const std::optional<double> duration_s =
        view_on_web && !o.duration_given ? std::nullopt : std::optional<double>(c.duration_s);
    print_fitted(stdout, "rig sim: image " + c.image + " (" + rig::image_build_id(c.image) + "), " +
                             (duration_s ? rig::cli::format("%.1f s", *duration_s)
                                         : std::string("until Ctrl-C (an hour at most)")) +
                             " from a " + rig::cli::format("%.1f deg", c.tilt_deg) + " tilt, poll " +
                             (c.poll_hz > 0 ? rig::cli::format("%g Hz", c.poll_hz) : std::string("max")) +
                             ", seed " + std::to_string(c.seed) +
                             "; times are seconds since the release of the beam (live line, CSV, plot)");

    sim::ClosedLoopRun run(c);
    rig::terminal::StatusLine view(stderr);
    if (view.active()) rig::terminal::watch_resize();
    RunFollower follower(view, csv, duration_s, [&] {
        outputs.watch(csv.failure(), csv.error());
        if (debug) outputs.watch(debug->trace_failure(), debug->trace_error());
        return g_stop != 0 || outputs.stop_run();
    });
    if (view_on_web) view_on_web->stop_when([&] { return follower.stop(); });
    const auto summary = run.run({&follower, view_on_web});
    // A try of the gains panel ends this run for the next; otherwise the page shows it ended.
    const bool to_try = view_on_web && !g_stop && !outputs.stop_run() && view_on_web->stop();
    if (view_on_web && !to_try) view_on_web->finished(summary);
    view.keep();
    outputs.commit([&] {
        if (debug) debug->finish();
    });
    if (outputs.stop_run())
        std::fprintf(stderr, "rig sim: stopped at %.3f s of the run (%s); writing what ran\n", summary.sim_s,
                     outputs.reason().c_str());
    else if (to_try)
        std::fprintf(stderr,
                     "rig sim: ended at %.3f s of the run for a try of other gains; writing what ran\n",
                     summary.sim_s);
    else if (summary.interrupted)
        std::fprintf(stderr, "rig sim: %s at %.3f s of the run; writing what ran\n",
                     g_stop == SIGTERM ? "terminated" : "interrupted", summary.sim_s);
    if (!summary.failure.empty()) std::fprintf(stderr, "rig sim: %s\n", summary.failure.c_str());

    const bool csv_kept = outputs.commit([&] { csv.commit(); });
    auto markers = summary.events;  // board seconds -> seconds since the release, as in the CSV
    markers.insert(markers.end(), summary.esc_changes.begin(), summary.esc_changes.end());
    std::stable_sort(markers.begin(), markers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& m : markers) m.first -= summary.boot_s;
    const std::string plot_error =
        o.no_plot ? std::string("--no-plot") : rig::report::plot_roll(out, markers);

    print_fitted(stdout, "boot: " + rig::cli::format("%.3f s", summary.boot_s) +
                             " of virtual time from the reset to the release (4 s of it the ESC arming)");
    char lines[200];
    std::snprintf(lines, sizeof lines, "lines: %llu polls, %llu good, %llu malformed, %llu missing",
                  static_cast<unsigned long long>(summary.polls),
                  static_cast<unsigned long long>(summary.lines_ok),
                  static_cast<unsigned long long>(summary.lines_malformed),
                  static_cast<unsigned long long>(summary.lines_missing));
    print_fitted(stdout, lines);
    for (const auto& p : summary.problems) print_fitted(stdout, "  bad line: " + p);
    if (csv_kept) print_fitted(stdout, "wrote " + csv_path + " (" + std::to_string(csv.rows()) + " rows)");
    print_fitted(stdout, plot_error.empty() ? "wrote " + out + "/" + rig::report::kPlotName
                                            : "no plot: " + plot_error);
    print_fitted(stdout, rig::report::response_text(summary, false));
    print_fitted(stdout, rig::report::summary_line(summary, outputs.reason()));
    // summary.txt marks a finished run (a sweep skips its point): none for an interrupted one.
    if (!summary.interrupted && !outputs.failed())
        outputs.commit([&] { rig::report::write_summary_file(out, summary); });
    if (g_stop) return 128 + static_cast<int>(g_stop);
    return summary.failure.empty() && !outputs.failed() ? 0 : 1;
}

}  // namespace

int run_closed_loop(const SimOptions& o) {
    // First of all: whatever stops this run from here on, the folder holds no earlier run's files that
    // could pass for its results.
    try {
        rig::report::prepare_run_folder(o.out);
    } catch (const std::exception& e) {
        throw UsageError{e.what()};
    }
    sim::ClosedLoopOptions c = closed_loop_options(o);
    const auto web = web_address(o);
    std::unique_ptr<rig::web::SimView> view_on_web;
    if (web)  // "web: URL" first
        view_on_web = std::make_unique<rig::web::SimView>(
            *web, o.speed, c,
            rig::web::GainsSetup{rig::checkout_path(), c.image, rig::default_image_path(), o.out});
    catch_stop_signals();
    // Each try of the gains panel is a run of its own, from the same tilt, into OUT/try-N.
    std::string out = o.out, label = "the first run";
    for (;;) {
        const int code = run_once(o, c, out, view_on_web.get());
        auto next = view_on_web && !g_stop ? view_on_web->next_run() : std::nullopt;
        if (!next) return code;
        out = o.out + "/try-" + std::to_string(next->try_number);
        rig::report::prepare_run_folder(out);
        c.image = next->image;
        c.poll_hz = view_on_web->poll_rate().value_or(0);  // as the page left it; 0: max
        view_on_web->begin_run(*next, label);
        label = "try " + std::to_string(next->try_number);
        rig::terminal::print_fitted(stdout, "rig sim: " + label + " of the gains panel: " + c.image +
                                                " from the same tilt, into " + out);
    }
}

}  // namespace rig::cli::sim_command
