#include "host/tune/tune_report.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/chip/motor_channels.hpp"
#include "host/report/gnuplot_text.hpp"
#include "host/report/pulse_axis.hpp"
#include "host/sweep/process_pool.hpp"
#include "host/sweep/sweep_plan.hpp"
#include "host/sweep/sweep_results.hpp"

namespace rig::tune {

namespace {

// 1-based column numbers of time_s, true_roll_deg, ch2_ticks and ch4_ticks; 0 when the file lacks one.
struct Columns {
    int t = 0, roll = 0, ch2 = 0, ch4 = 0;
};

Columns columns_of(const std::string& csv) {
    std::ifstream in(csv);
    std::string header;
    Columns c;
    if (!std::getline(in, header)) return c;
    int i = 0;
    std::size_t at = 0;
    for (;;) {
        ++i;
        const std::size_t comma = header.find(',', at);
        const std::string name =
            header.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (name == "time_s") c.t = i;
        if (name == "true_roll_deg") c.roll = i;
        if (name == "ch2_ticks") c.ch2 = i;
        if (name == "ch4_ticks") c.ch4 = i;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return c;
}

// gnuplot runs a backquoted command inside a double-quoted string: run names, labels and paths go in
// single-quoted, as text.
std::string quoted(const std::string& s) {
    return report::gnuplot_quote(s);
}

std::string run_panel(const std::string& csv, const std::string& title) {
    using namespace rig::chip;
    const Columns c = columns_of(csv);
    if (csv.empty() || !c.t || !c.roll || !c.ch2 || !c.ch4)
        return "set title " + quoted(title + ": no run") +
               "\nunset key\nplot [] [0:1] NaN notitle\nset key\n";
    char b[2048];
    // The pulses first, so that the roll is drawn over them.
    const std::string file = quoted(std::filesystem::absolute(csv).string());
    std::snprintf(
        b, sizeof b,
        "set title %s\n"
        "plot %s using %d:($%d/%.1f) axes x1y2 with lines lw 0.5 lc rgb \"#e69f00\" title \"%s (ms)\", \\\n"
        "     \"\" using %d:($%d/%.1f) axes x1y2 with lines lw 0.5 lc rgb \"#009e73\" title \"%s (ms)\", \\\n"
        "     \"\" using %d:%d axes x1y1 with lines lw 2 lc rgb \"black\" title \"true roll (deg)\"\n",
        quoted(title).c_str(), file.c_str(), c.t, c.ch2, kPwmTicksPerMs, kCh2Label, c.t, c.ch4,
        kPwmTicksPerMs, kCh4Label, c.t, c.roll);
    return b;
}

}  // namespace

std::string draw_report(const std::string& dir, const std::vector<ReportRun>& runs,
                        const std::vector<Trial>& trials, const std::string& score_label,
                        const std::string& tuned_title) {
    namespace fs = std::filesystem;
    const fs::path work = fs::path(dir) / "report";
    std::error_code ec;
    fs::create_directories(work, ec);

    std::string scores = "# trial score best_so_far\n";
    double best = 0;
    for (std::size_t i = 0; i < trials.size(); ++i) {
        best = i == 0 ? trials[i].score : std::min(best, trials[i].score);
        char line[96];
        std::snprintf(line, sizeof line, "%u %.6g %.6g\n", trials[i].number, trials[i].score, best);
        scores += line;
    }
    sweep::write_file_atomically((work / "scores.dat").string(), scores);

    const int rows = static_cast<int>(runs.size()) + 1;
    const double h = 1.0 / rows;
    std::string gp =
        "set terminal pngcairo size 1400," + std::to_string(280 * rows) +
        " noenhanced font \",9\"\nset output " +
        quoted(fs::absolute(fs::path(dir) / "report.png.part").string()) +
        "\nset datafile separator \",\"\nset multiplot\nset grid\nset key top right opaque font \",8\"\n"
        "set autoscale xfix\nset xlabel \"time since the release (s)\"\nset ylabel \"roll (deg)\"\n"
        "set y2label \"pulse (ms)\"\nset y2tics\nset ytics nomirror\n" +
        report::pulse_range_command("y2");
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const double y = 1.0 - h * static_cast<double>(r + 1);
        char at[128];
        std::snprintf(at, sizeof at, "set size 0.5,%.4f\nset origin 0,%.4f\n", h, y);
        gp += at + run_panel(runs[r].default_csv, runs[r].name + ": default gains");
        std::snprintf(at, sizeof at, "set size 0.5,%.4f\nset origin 0.5,%.4f\n", h, y);
        gp += at + run_panel(runs[r].tuned_csv, runs[r].name + ": " + tuned_title);
    }
    char last[160];
    std::snprintf(last, sizeof last, "set size 1,%.4f\nset origin 0,0\n", h);
    gp +=
        std::string(last) +
        "set datafile separator whitespace\nunset y2tics\nunset y2label\nset y2range [*:*]\nset autoscale x\n"
        "set title \"score of each trial\"\nset xlabel \"trial\"\nset ylabel " +
        quoted(score_label) + "\nplot " + quoted((fs::absolute(work) / "scores.dat").string()) +
        " using 1:2 with points pt 7 ps 0.6 title \"trial\", \"\" using 1:3 with steps lw 2 title \"best so "
        "far\"\nunset multiplot\n";
    sweep::write_file_atomically((work / "report.gp").string(), gp);

    std::string error;
    const int rc = sweep::run_program(
        sweep::Task{{"gnuplot", (work / "report.gp").string()}, (work / "gnuplot.log").string()}, &error);
    if (rc == 127) return "cannot run gnuplot; install it with: apt-get install gnuplot-nox";
    if (rc != 0) return "gnuplot failed drawing the report (see " + (work / "gnuplot.log").string() + ")";
    fs::rename(fs::path(dir) / "report.png.part", fs::path(dir) / "report.png", ec);
    if (ec) return "cannot write " + dir + "/report.png (" + ec.message() + ")";
    return {};
}

}  // namespace rig::tune
