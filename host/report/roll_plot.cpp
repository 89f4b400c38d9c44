#include "host/report/roll_plot.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/chip/motor_channels.hpp"
#include "host/report/gnuplot_text.hpp"
#include "host/report/run_report.hpp"

extern char** environ;

namespace rig::report {
namespace {

// Columns of telemetry.csv: 1 time_s, 2 pitch_deg, 3 roll_deg, 4 yaw_deg, 5 ch2_ticks, 6 ch4_ticks,
// 7 true_roll_deg, 8 true_rate_dps, 9 thrust_ch2_n, 10 thrust_ch4_n, 11 event. Filled in: ticks per ms and
// the channel names.
// The x axis ends where the data ends (autoscale xfix); the pulses of the whole run are a dense band
// (the controller runs a limit cycle at about 190 steps a second), so the last 2 s get a panel of their
// own in which single steps show.
constexpr const char* kScriptFormat = R"gp(set terminal pngcairo size 1200,1000 noenhanced font ",10"
set output "roll.png.part"
set datafile separator ","
set key autotitle columnhead
stats "telemetry.csv" using 1 nooutput
t_end = STATS_max
set multiplot layout 3,1 title "Simulated rig: roll held by the firmware image"
set grid
set autoscale xfix
set xlabel "time since the release of the beam (s)"
set ylabel "roll (deg)"
plot "telemetry.csv" using 1:7 with lines lw 2 title "true roll", \
     "" using 1:3 with lines title "reported roll (firmware)"
set ylabel "pulse width (ms)"
set yrange [*<%.3f:%.3f<*]
plot "telemetry.csv" using 1:($5/%.1f) with lines lw 0.5 title "%s pulse", \
     "" using 1:($6/%.1f) with lines lw 0.5 title "%s pulse"
set title "the last 2 s"
set xrange [(t_end > 2 ? t_end - 2 : 0):t_end]
plot "telemetry.csv" using 1:($5/%.1f) with steps title "%s pulse", \
     "" using 1:($6/%.1f) with steps title "%s pulse"
unset multiplot
)gp";

std::string script_text() {
    using namespace rig::chip;
    char text[2048];
    std::snprintf(text, sizeof text, kScriptFormat, kPulseAxisMs.lo, kPulseAxisMs.hi, kPwmTicksPerMs,
                  kCh2Label, kPwmTicksPerMs, kCh4Label, kPwmTicksPerMs, kCh2Label, kPwmTicksPerMs, kCh4Label);
    return text;
}

// Event markers in both panels: set before the multiplot, they stay for each plot.
std::string marker_lines(const std::vector<std::pair<double, std::string>>& markers) {
    std::string s;
    char line[256];
    for (std::size_t i = 0; i < markers.size(); ++i) {
        std::snprintf(line, sizeof line,
                      "set arrow from %.6f, graph 0 to %.6f, graph 1 nohead dt 2 lc rgb \"#555555\"\n"
                      "set label %zu ",
                      markers[i].first, markers[i].first, i + 1);
        s += line + gnuplot_quote(markers[i].second);
        std::snprintf(line, sizeof line, " at %.6f, graph %.2f offset 0.5,0 tc rgb \"#555555\"\n",
                      markers[i].first, 0.95 - 0.07 * static_cast<double>(i % 3));
        s += line;
    }
    return s;
}

}  // namespace

std::string plot_roll(const std::string& dir, const std::vector<std::pair<double, std::string>>& markers) {
    const std::string script_path = dir + "/" + kPlotScriptName;
    {
        std::ofstream script(script_path + kPartSuffix);
        std::string text = script_text();
        text.insert(text.find("set multiplot"), marker_lines(markers));
        script << text;
        if (!script) return "cannot write " + script_path + kPartSuffix;
    }
    try {
        commit_part(script_path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return run_gnuplot(dir, kPlotScriptName, kPlotName);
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
