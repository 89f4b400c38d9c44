#include "host/report/roll_plot.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/chip/motor_channels.hpp"
#include "host/report/event_labels.hpp"
#include "host/report/gnuplot_text.hpp"
#include "host/report/pulse_axis.hpp"
#include "host/report/run_report.hpp"

extern char** environ;

namespace rig::report {
namespace {

// The picture, in pixels from its top left corner: three panels on one x scale, the roll over the whole
// run, the pulses over the whole run, and the pulses of the last 2 s, in which single steps show (the
// controller runs a limit cycle at about 190 steps a second, a dense band at the scale of the run). Under
// them, when the events are numbered, the list of their texts.
constexpr int kWidthPx = 1200, kPanelsHeightPx = 1000;
constexpr double kLeftPx = 80, kRightPx = 1170;
struct Panel {
    double top, bottom;
};
constexpr Panel kRollPanel{50, 330}, kPulsePanel{385, 635}, kLastPanel{720, 945};
constexpr int kLabelRows = 5, kNumberRows = 8;
constexpr std::size_t kListMaxChars = 64;
constexpr double kListColumnPx = 545;

// The plotted series of telemetry.csv, found by their column names (the older names too).
struct RunSeries {
    struct Row {
        double t, true_roll, roll, ch2_ms, ch4_ms;
    };
    std::vector<Row> rows;
    EventMarks events;  // the event column's, one mark per event
};

std::vector<std::string> split_row(const std::string& line) {
    std::vector<std::string> cells(1);
    for (const char c : line) {
        if (c == ',')
            cells.emplace_back();
        else if (c != '\r')
            cells.back() += c;
    }
    return cells;
}

std::optional<double> number(const std::string& cell) {
    if (cell.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(cell.c_str(), &end);
    if (end == cell.c_str() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Reads the CSV; throws std::runtime_error naming a column it lacks.
RunSeries read_series(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string line;
    std::getline(in, line);
    const auto header = split_row(line);
    auto column = [&](std::initializer_list<const char*> names, bool needed) -> int {
        for (const char* n : names) {
            const auto it = std::find(header.begin(), header.end(), n);
            if (it != header.end()) return static_cast<int>(it - header.begin());
        }
        if (needed) throw std::runtime_error(path + " has no " + *names.begin() + " column");
        return -1;
    };
    const int t = column({"time_s", "t_s"}, true), roll = column({"roll_deg"}, true),
              true_roll = column({"true_roll_deg", "roll_true_deg"}, true), ch2 = column({"ch2_ticks"}, true),
              ch4 = column({"ch4_ticks"}, true), event = column({"event"}, false);
    const bool event_last = event == static_cast<int>(header.size()) - 1;
    RunSeries s;
    while (std::getline(in, line)) {
        auto cells = split_row(line);
        if (cells.size() < header.size()) continue;  // a row cut short
        if (event_last) {
            // The event column is free text: commas in it are its own.
            for (std::size_t i = header.size(); i < cells.size(); ++i) cells[event] += "," + cells[i];
        }
        const auto at = number(cells[t]);
        if (!at) continue;
        if (event >= 0 && !cells[event].empty()) {
            const std::string& text = cells[event];
            for (std::size_t from = 0; from <= text.size();) {
                const std::size_t to = std::min(text.find("; ", from), text.size());
                if (to > from) s.events.emplace_back(*at, text.substr(from, to - from));
                from = to + 2;
            }
        }
        const auto r = number(cells[roll]), tr = number(cells[true_roll]), c2 = number(cells[ch2]),
                   c4 = number(cells[ch4]);
        // A row with an event and no values is a mark, not a line.
        if (r && tr && c2 && c4)
            s.rows.push_back({*at, *tr, *r, *c2 / chip::kPwmTicksPerMs, *c4 / chip::kPwmTicksPerMs});
    }
    return s;
}

// roll.dat: t, true roll, reported roll, CH2 ms, CH4 ms; a blank line where the lines stop for a while.
std::string data_text(const RunSeries& s) {
    std::vector<double> times;
    for (const auto& r : s.rows) times.push_back(r.t);
    const double gap = gap_threshold_s(times);
    std::string text;
    char line[160];
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
        const auto& r = s.rows[i];
        if (i > 0 && r.t - s.rows[i - 1].t > gap) text += "\n";
        std::snprintf(line, sizeof line, "%.6f %.5f %.4f %.4f %.4f\n", r.t, r.true_roll, r.roll, r.ch2_ms,
                      r.ch4_ms);
        text += line;
    }
    return text;
}

double screen_x(double px) {
    return px / kWidthPx;
}

struct Picture {
    double t0, t1;
    int height;
    double x_px(double t) const { return kLeftPx + (t - t0) / (t1 - t0) * (kRightPx - kLeftPx); }
    double screen_y(double px) const { return 1.0 - px / height; }
    std::string margins(const Panel& p) const {
        char text[200];
        std::snprintf(text, sizeof text,
                      "set lmargin at screen %.5f\nset rmargin at screen %.5f\nset tmargin at screen %.5f\n"
                      "set bmargin at screen %.5f\n",
                      screen_x(kLeftPx), screen_x(kRightPx), screen_y(p.top), screen_y(p.bottom));
        return text;
    }
};

// The legend of the roll panel, inside its top right corner: its two entries, with room to spare.
PixelBox roll_legend_box() {
    const double text = std::max(label_width_px("true roll"), label_width_px("reported roll (firmware)"));
    return {kRightPx - text - 65, kRollPanel.top, kRightPx, kRollPanel.top + 2 * kLabelRowPx + 6};
}

std::string event_lines(const EventMarks& marks, double from, double to) {
    std::string s = "unset arrow\n";
    char line[200];
    for (const auto& [t, text] : marks) {
        if (t < from || t > to) continue;
        std::snprintf(line, sizeof line,
                      "set arrow from %.6f, graph 0 to %.6f, graph 1 nohead dt 2 lc rgb \"#555555\"\n", t, t);
        s += line;
    }
    return s;
}

// The events inside the x range, and where their labels go in the roll panel.
struct PlacedEvents {
    EventMarks marks;
    LabelPlacement placement;
};

PlacedEvents place(const EventMarks& all, const Picture& pic) {
    PlacedEvents e;
    std::vector<EventMark> at;
    for (const auto& m : all) {
        if (m.first < pic.t0 || m.first > pic.t1) continue;
        e.marks.push_back(m);
        at.push_back({pic.x_px(m.first), m.second});
    }
    const PixelBox area{kLeftPx, kRollPanel.top + 2, kRightPx, kRollPanel.bottom};
    e.placement = place_event_labels(at, area, {roll_legend_box()}, kLabelRows, kNumberRows);
    return e;
}

// The labels of the roll panel, and the list under the plot when they are numbered.
std::string label_lines(const PlacedEvents& e, const Picture& pic) {
    std::string s;
    char line[200];
    const auto& labels = e.placement.labels;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (!labels[i].drawn) continue;
        const double t = e.marks[i].first;
        std::snprintf(line, sizeof line, "set label %zu ", i + 1);
        s += line + gnuplot_quote(labels[i].text);
        std::snprintf(line, sizeof line,
                      " at %.6f, screen %.5f offset screen %.5f, 0 left front boxed tc rgb \"#555555\"\n", t,
                      pic.screen_y((labels[i].box.y0 + labels[i].box.y1) / 2),
                      screen_x(labels[i].box.x0 - pic.x_px(t)));
        s += line;
    }
    if (!e.placement.numbered) return s;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        std::string text = e.marks[i].second;
        if (text.size() > kListMaxChars) text = text.substr(0, kListMaxChars - 3) + "...";
        std::snprintf(line, sizeof line, "%zu  at %.3f s%s: ", i + 1, e.marks[i].first,
                      labels[i].drawn ? "" : " (no room for its number)");
        s += "set label " + gnuplot_quote(line + text);
        const double x = kLeftPx + static_cast<double>(i % 2) * kListColumnPx;
        const double y = kPanelsHeightPx + static_cast<double>(i / 2) * kLabelRowPx + kLabelRowPx / 2;
        std::snprintf(line, sizeof line, " at screen %.5f, screen %.5f left tc rgb \"#555555\"\n",
                      screen_x(x), pic.screen_y(y));
        s += line;
    }
    return s;
}

std::string script_text(const RunSeries& s, const EventMarks& marks) {
    using namespace rig::chip;
    // The lines, and the events after the release that fall before or after them (a reset while no
    // client polls); the boot before the release is not drawn.
    double t0 = s.rows.front().t, t1 = s.rows.back().t;
    for (const auto& [t, text] : marks) {
        if (t < 0) continue;
        t0 = std::min(t0, t);
        t1 = std::max(t1, t);
    }
    t1 = std::max(t1, t0 + 1e-3);
    Picture pic{t0, t1, kPanelsHeightPx};
    const PlacedEvents events = place(marks, pic);
    if (events.placement.numbered) {
        const auto list_rows = static_cast<int>((events.marks.size() + 1) / 2);
        pic.height = kPanelsHeightPx + list_rows * static_cast<int>(kLabelRowPx) + 10;
    }

    char text[1024];
    std::string gp;
    std::snprintf(text, sizeof text,
                  "set terminal pngcairo size %d,%d noenhanced font \",10\"\nset output \"roll.png.part\"\n"
                  "set multiplot title \"Simulated rig: roll held by the firmware image\"\nset grid\n"
                  "set style textbox opaque noborder margins 0,0\n"
                  "set xlabel \"time since the release of the beam (s)\"\nset xrange [%.6f:%.6f]\n",
                  kWidthPx, pic.height, t0, t1);
    gp += text;
    gp += pic.margins(kRollPanel) + event_lines(events.marks, t0, t1) + label_lines(events, pic);
    gp +=
        "set ylabel \"roll (deg)\"\nset key top right\n"
        "plot \"roll.dat\" using 1:2 with lines lw 2 title \"true roll\", \\\n"
        "     \"\" using 1:3 with lines title \"reported roll (firmware)\"\nunset label\n";
    std::snprintf(text, sizeof text,
                  "set ylabel \"pulse width (ms)\"\n"
                  "plot \"roll.dat\" using 1:4 with lines lw 0.5 title \"%s pulse\", \\\n"
                  "     \"\" using 1:5 with lines lw 0.5 title \"%s pulse\"\n",
                  kCh2Label, kCh4Label);
    gp += pic.margins(kPulsePanel) + pulse_range_command() + text;
    const double last0 = std::max(t0, t1 - 2);
    std::snprintf(text, sizeof text,
                  "set xrange [%.6f:%.6f]\n"
                  "plot \"roll.dat\" using 1:4 with steps title \"%s pulse\", \\\n"
                  "     \"\" using 1:5 with steps title \"%s pulse\"\nunset multiplot\n",
                  last0, t1, kCh2Label, kCh4Label);
    gp += pic.margins(kLastPanel) + "set title \"the last 2 s\"\n" + event_lines(events.marks, last0, t1) +
          text;
    return gp;
}

std::string draw(const std::string& dir, const RunSeries& series, const EventMarks& marks) {
    if (series.rows.empty()) return dir + "/" + kCsvName + " has no telemetry lines to draw";
    const std::string data_path = dir + "/" + kPlotDataName, script_path = dir + "/" + kPlotScriptName;
    for (const auto& [path, text] :
         {std::pair{data_path, data_text(series)}, std::pair{script_path, script_text(series, marks)}}) {
        std::ofstream out(path + kPartSuffix);
        out << text;
        out.close();
        if (!out) return "cannot write " + path + kPartSuffix;
        try {
            commit_part(path);
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    return run_gnuplot(dir, kPlotScriptName, kPlotName);
}

}  // namespace

double gap_threshold_s(const std::vector<double>& times) {
    std::vector<double> steps;
    for (std::size_t i = 1; i < times.size(); ++i) steps.push_back(times[i] - times[i - 1]);
    if (steps.empty()) return kMinGapS;
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2),
                     steps.end());
    return std::max(kMinGapS, 5 * steps[steps.size() / 2]);
}

std::string plot_roll(const std::string& dir) {
    try {
        const RunSeries s = read_series(dir + "/" + kCsvName);
        return draw(dir, s, s.events);
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string plot_roll(const std::string& dir, const EventMarks& markers) {
    try {
        return draw(dir, read_series(dir + "/" + kCsvName), markers);
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string run_gnuplot(const std::string& dir, const std::string& script, const std::string& png) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    char prog[] = "gnuplot";
    std::string arg = script;
    char* argv[] = {prog, arg.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, prog, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return std::string("cannot run gnuplot (") + std::strerror(rc) +
               "); install it with: apt-get install gnuplot-nox";
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string path = dir + "/" + png;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::remove((path + kPartSuffix).c_str());
        return "gnuplot failed drawing " + path;
    }
    try {
        commit_part(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace rig::report
