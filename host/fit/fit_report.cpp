/*
 * Turns a finished fit into text and files, and takes every figure as the fit left it.
 * write_fit_files draws the recorded side from Target and the fitted side from FitResult. It
 * writes the rig file first, then the text report, which embeds parameter_lines and closes with
 * summary_line, then the series as CSV, and last a gnuplot script that reads that CSV by name and
 * column number. A file that cannot be written ends the run with FitError, while trouble with the
 * plot is only returned as text.
 */
#include "host/fit/fit_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/chip/motor_channels.hpp"
#include "host/report/pulse_axis.hpp"
#include "host/report/roll_plot.hpp"
#include "host/report/run_report.hpp"

namespace rig::fit {

namespace {

// Scatter of the cost under other sensor noise, over the best cost, above which a match is chance.
constexpr double kChanceShare = 0.25;

// Four significant digits, whatever the size: 1234.56 gives 1235 and 0.00001234 gives 1.234e-05.
std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.4g", v);
    return b;
}

// Recorded and fitted series: 1 t_s (since the release), 2 recorded roll, 3 fitted roll, 4-7 the CH2
// and CH4 pulses in ms, recorded then fitted.
constexpr const char* kScript = R"gp(set terminal pngcairo size 1200,1100 noenhanced font ",10"
set output "fit.png.part"
set datafile separator ","
set key autotitle columnhead
set multiplot layout 4,1 title "Recording and fitted simulation (%s)"
set grid
set autoscale xfix
set xlabel "time since the release (s)"
set ylabel "reported roll (deg)"
plot "fit.csv" using 1:2 with lines lw 1.5 title "recorded", "" using 1:3 with lines title "fitted"
set ylabel "pulse width (ms)"
%s
plot "fit.csv" using 1:4 with lines lw 0.5 title "%s recorded", "" using 1:5 with lines lw 0.5 title "%s fitted", \
     "" using 1:6 with lines lw 0.5 title "%s recorded", "" using 1:7 with lines lw 0.5 title "%s fitted"
set title "zoom: a few cycles after the first seconds"
set xrange [%.3f:%.3f]
set yrange [*:*]
set ylabel "reported roll (deg)"
plot "fit.csv" using 1:2 with lines lw 1.5 title "recorded", "" using 1:3 with lines title "fitted"
set ylabel "pulse width (ms)"
%s
plot "fit.csv" using 1:4 with steps title "%s recorded", "" using 1:5 with steps title "%s fitted", \
     "" using 1:6 with steps title "%s recorded", "" using 1:7 with steps title "%s fitted"
unset multiplot
)gp";

}  // namespace

std::string summary_line(const FitResult& r) {
    std::string s = "fit:";
    // Each entry brings its own leading space, so the line stays well formed when no parameter is
    // determined: "fit:" then runs straight into the residuals.
    for (const auto& p : r.parameters)
        if (!p.fixed && p.determined) s += " " + p.name + "=" + num(p.value);
    char b[160];
    // These come from final_match, the replay over the whole record, not from fit_match, which
    // stops at the fit's horizon.
    std::snprintf(b, sizeof b, " residual_roll_rms_deg=%.3f cycle_amp_err_pct=%.1f cycle_period_err_pct=%.1f",
                  r.final_match.roll_rms_deg, r.final_match.amp_err_pct, r.final_match.period_err_pct);
    return s + b;
}

std::string parameter_lines(const FitResult& r) {
    std::string s;
    for (const auto& p : r.parameters) {
        // Tested before determined, so a held value is shown without an interval whatever its
        // determined flag says.
        if (p.fixed) {
            s += "  " + p.name + " = " + num(p.value) + " (fixed)\n";
        } else if (p.determined) {
            s += "  " + p.name + " = " + num(p.value) + " +- " + num(p.half_width) + " (determined)\n";
        } else {
            // The value is still named because the rig file needs a number for it: the one at the
            // best point, which the recording does not support.
            s +=
                "  " + p.name + ": not determined (" + p.why_not + "); rig.json holds " + num(p.value) + "\n";
        }
    }
    return s;
}

std::string write_fit_files(const std::string& dir, const Target& t, const FitResult& r,
                            const std::string& recording) {
    // With an error_code the call reports failure here instead of throwing its own exception type,
    // so callers see only FitError. A directory that already exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw FitError("cannot create the output directory " + dir + ": " + ec.message());
    // The text goes to a name with the part suffix, and commit_part runs only after a good write,
    // so a failed write throws before the commit.
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream f(dir + "/" + name + report::kPartSuffix);
        f << text;
        // Closing before the test matters: buffered text may reach the disk only here, so a full
        // disk would go unnoticed if the stream were tested earlier.
        f.close();
        if (!f) throw FitError("cannot write " + dir + "/" + name);
        report::commit_part(dir + "/" + name);
    };
    write("rig.json", r.rig.to_json());

    std::string txt = "Fit of " + recording + " (" + std::to_string(t.lines()) + " lines, " +
                      num(t.rec.after_release_s()) + " s after the release)\n";
    if (!t.rec.cut.empty()) txt += "Cut: " + t.rec.cut + "\n";
    // release_s is where the plateau ends and the fitted shift is added to it: an end at 3.2 s
    // with a shift of 0.012 s prints as 3.212 s and 12 ms. The held tilt is read only in this
    // branch, where it exists.
    txt += t.rec.held_tilt_deg
               ? "Release from a held tilt of " + num(*t.rec.held_tilt_deg) + " deg at host time " +
                     num(t.rec.release_s + r.release_shift_s) + " s (the roll's plateau ends at " +
                     num(t.rec.release_s) + " s; fitted " + num(r.release_shift_s * 1e3) + " ms from it)\n"
               : "No held stretch before the first line: released at the first poll, tilt fitted: " +
                     num(r.tilt_deg) + " deg\n";
    txt += r.noise.measured
               ? "Sensor noise: the held roll's roughness " + num(r.noise.recorded_deg) + " deg over " +
                     std::to_string(r.noise.lines) + " lines, " + num(r.noise.default_deg) +
                     " deg in a replay with the default noise: every replay ran with " + num(r.noise.scale) +
                     " times the default (gyro and accelerometer)\n"
               : "Sensor noise: no held stretch to measure it on; the replays ran with the default noise (a "
                 "recording that holds the beam still for half a second before the release gives it)\n";
    txt +=
        "\nParameters (determined: the matches within 10 % of the best, or within twice the scatter that "
        "other sensor noise gives the best, lie within 15 % of the value; +- that interval):\n" +
        parameter_lines(r);
    // Shared by the two texts below and by every CSV row, so each must be appended before the next
    // snprintf overwrites it.
    char b[512];
    const auto& m = r.final_match;
    // A period printed as 0.000 means that no cycle period was found on that side. If just one
    // side has a period, compare has set the error to 100, which prints as +100.0 %.
    std::snprintf(
        b, sizeof b,
        "\nMatch over the whole record:\n  reported roll RMS difference over the first %.1f s: %.3f deg\n"
        "  pulse RMS difference there: %.0f ticks\n  limit cycle: amplitude %.3f deg (recorded %.3f, %+.1f "
        "%%), "
        "period %.3f s (recorded %.3f, %+.1f %%)\n  mean pulses CH2 %.0f (recorded %.0f), CH4 %.0f (recorded "
        "%.0f) ticks\n"
        "  %zu simulations in %.1f s\n",
        kSeriesS, m.roll_rms_deg, m.pulse_rms_ticks, m.cycle.amplitude_deg, t.rest.amplitude_deg,
        m.amp_err_pct, m.cycle.period_s.value_or(0), t.rest.period_s.value_or(0), m.period_err_pct,
        m.cycle.ch2_mean_ticks, t.rest.ch2_mean_ticks, m.cycle.ch4_mean_ticks, t.rest.ch4_mean_ticks,
        r.simulations, r.wall_s);
    txt += b;
    // The two costs show how far the profiles improved on the local searches. With 1.00 after
    // those, 0.80 in the end and a rise of 0.10, the gain exceeds the rise, and run_fit then
    // reports no free parameter as determined.
    std::snprintf(
        b, sizeof b,
        "  search: best cost %.4g (%.4g after the local searches, where the sensitivity was taken); "
        "replayed with other sensor noise it scatters by %.3g; a rise of %.3g counts as a worse "
        "match\n",
        r.best_cost, r.first_best_cost, r.noise_scatter, r.rise);
    txt += b;
    // Below the floor the noise is most of the cost whatever the motion: no sign of chaos.
    if (r.noise_scatter > kChanceShare * std::max(r.best_cost, kMinCostFloor))
        txt +=
            "  The match is largely chance: the rig's motion is chaotic (one the firmware does not hold "
            "swings "
            "from stop to stop), so another sensor noise gives another record. Such a record pins little "
            "beyond its first swing: fix what can be measured (the arm, the mass, the thrust, the inertia "
            "from a swing test) and take the rest as not determined.\n";
    txt += summary_line(r) + "\n";
    write("fit.txt", txt);

    // The column order is shared with the row format below and with the column numbers and titles
    // in kScript; change them together.
    std::string csv =
        "t_s,recorded_roll_deg,fitted_roll_deg,recorded_ch2_ms,fitted_ch2_ms,recorded_ch4_ms,fitted_ch4_ms\n";
    const auto& l = t.rec.lines;
    const double tpm = chip::kPwmTicksPerMs;
    // Line i of the replay answers the same poll as line i of the recording, so the index alone
    // pairs them, up to the shorter of the two.
    for (std::size_t i = 0; i < l.size() && i < r.final_lines.size(); ++i) {
        const auto& f = r.final_lines[i];
        // The whole row goes, the recorded values with it, so the plotted curves join across the
        // gap.
        if (!f.answered) continue;
        // Time counts from the recording's estimate of the release, without the fitted shift, so
        // lines from the held stretch get negative times.
        std::snprintf(b, sizeof b, "%.6f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f\n", l[i].t_s - t.rec.release_s,
                      l[i].roll_deg, f.roll_deg, l[i].ch2_ticks / tpm, f.ch2_ticks / tpm,
                      l[i].ch4_ticks / tpm, f.ch4_ticks / tpm);
        csv += b;
    }
    write("fit.csv", csv);
    // The zoom: about three cycles from the end of the time series.
    const double z0 = kSeriesS, z1 = z0 + 3 * t.rest.period_s.value_or(1.0);
    using namespace chip;
    char gp[4096];
    // Must not be empty, since pop_back on an empty string is undefined.
    std::string pulse_range = report::pulse_range_command();
    pulse_range.pop_back();  // the script's own line break follows
    // The arguments fill kScript's fields by position: title, pulse range and four labels for the
    // full plots, then the zoom's two limits, the range and the labels again. A period of 0.4 s
    // zooms from 2.5 to 3.7 s; without a period 1 s stands in, giving 2.5 to 5.5 s.
    std::snprintf(gp, sizeof gp, kScript, "reported roll and both pulses", pulse_range.c_str(), kCh2Label,
                  kCh2Label, kCh4Label, kCh4Label, z0, z1, pulse_range.c_str(), kCh2Label, kCh2Label,
                  kCh4Label, kCh4Label);
    write("fit.gp", gp);
    // Comes last because the script reads fit.csv under its final name.
    return report::run_gnuplot(dir, "fit.gp", "fit.png");
}

}  // namespace rig::fit
