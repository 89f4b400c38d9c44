// The run's plot keeps a saturated motor in view: a channel held at 2.0 ms (or 0.9 ms) draws inside the
// pulse panels' frame, not on it. Checked on the y range gnuplot itself settles on for the panels.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/chip/motor_channels.hpp"
#include "host/report/gnuplot_text.hpp"
#include "host/report/roll_plot.hpp"
#include "host/report/run_report.hpp"
#include "sim/session/closed_loop.hpp"
#include "tests/support/read_text.hpp"

namespace {

TEST(PulseAxis, SpansTheEscBoundsWithAMargin) {
    using namespace rig::chip;
    // The bounds are the controller's clamps in ticks, 1620 and 3600.
    EXPECT_DOUBLE_EQ(kEscPulseMinMs, ticks_to_ms(1620));
    EXPECT_DOUBLE_EQ(kEscPulseMaxMs, ticks_to_ms(3600));
    // A margin a plot shows: a few per cent of the span, not a hair.
    const double span = kEscPulseMaxMs - kEscPulseMinMs;
    EXPECT_GE(kEscPulseMinMs - kPulseAxisMs.lo, 0.03 * span);
    EXPECT_GE(kPulseAxisMs.hi - kEscPulseMaxMs, 0.03 * span);
}

// What gnuplot prints for the last panel drawn by the run's own script in `dir`.
std::string plotted_y_range(const std::string& dir) {
    const std::string cmd = "cd '" + dir +
                            "' && gnuplot -e 'load \"roll.gp\"; set print \"-\"; print sprintf(\"%.4f "
                            "%.4f\", GPVAL_Y_MIN, GPVAL_Y_MAX)' 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

TEST(RollPlot, AChannelHeldAtEitherBoundStaysInsideThePulsePanel) {
    const auto dir = std::filesystem::temp_directory_path() / ("roll_plot_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        int ch2, ch4;  // held all run long
    } cases[] = {{3600, 3600}, {1620, 1620}, {3600, 1620}};
    for (const Case& c : cases) {
        std::vector<sim::TelemetryRow> rows;
        for (int i = 0; i < 400; ++i) {
            sim::TelemetryRow r;
            r.time_s = 5 + i * 0.005;
            r.ch2_ticks = c.ch2;
            r.ch4_ticks = c.ch4;
            rows.push_back(r);
        }
        rig::report::write_telemetry_csv((dir / rig::report::kCsvName).string(), rows, 5);
        ASSERT_EQ(rig::report::plot_roll(dir.string()), "");
        const std::string range = plotted_y_range(dir.string());
        double lo = 0, hi = 0;
        ASSERT_EQ(std::sscanf(range.c_str(), "%lf %lf", &lo, &hi), 2) << range;
        const double held_lo = rig::chip::ticks_to_ms(std::min(c.ch2, c.ch4));
        const double held_hi = rig::chip::ticks_to_ms(std::max(c.ch2, c.ch4));
        EXPECT_LT(lo, held_lo - 0.01) << c.ch2 << "/" << c.ch4 << ": " << range;
        EXPECT_GT(hi, held_hi + 0.01) << c.ch2 << "/" << c.ch4 << ": " << range;
    }
    std::filesystem::remove_all(dir);
}

// A CSV as the run writers give it: rows at the given times, each with the event text given for it
// (a row with an event and no values is a mark, not a line).
struct CsvRow {
    double t;
    bool line;
    std::string event;
};

void write_csv(const std::filesystem::path& path, const std::vector<CsvRow>& rows) {
    std::ofstream csv(path);
    csv << "time_s,pitch_deg,roll_deg,yaw_deg,ch2_ticks,ch4_ticks,true_roll_deg,true_rate_dps,thrust_ch2_n,"
           "thrust_ch4_n,event\n";
    for (const auto& r : rows) {
        csv << r.t;
        if (r.line)
            csv << ",0,1.5,0,2000,2600,1.2,0,1,1,";
        else
            csv << ",,,,,,,,,,";
        csv << r.event << "\n";
    }
}

std::vector<CsvRow> lines_every(double step, double from, double to) {
    std::vector<CsvRow> rows;
    for (double t = from; t < to - 1e-9; t += step) rows.push_back({t, true, ""});
    return rows;
}

std::vector<CsvRow> joined(std::vector<std::vector<CsvRow>> parts) {
    std::vector<CsvRow> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The times between which the data handed to gnuplot breaks its lines (a blank line).
std::vector<std::pair<double, double>> breaks_in(const std::string& data) {
    std::vector<std::pair<double, double>> breaks;
    std::istringstream in(data);
    double last = 0;
    bool blank = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            blank = true;
            continue;
        }
        const double t = std::stod(line);
        if (blank) breaks.emplace_back(last, t);
        blank = false;
        last = t;
    }
    return breaks;
}

TEST(RollPlot, StretchesWithoutLinesAreGapsInTheDrawnData) {
    const auto dir = std::filesystem::temp_directory_path() / ("roll_gaps_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        const char* name;
        std::vector<CsvRow> rows;
        std::vector<std::pair<double, double>> breaks;
    } cases[] = {
        {"polled throughout", lines_every(0.005, 0, 4), {}},
        {"a slower host for a while",
         joined({lines_every(0.005, 0, 2), lines_every(0.1, 2, 3), lines_every(0.005, 3, 4)}),
         {}},
        {"no client for 4 s", joined({lines_every(0.005, 0, 2), lines_every(0.005, 6, 8)}), {{1.995, 6}}},
        {"a reset's boot and a pause",
         joined({lines_every(0.005, 0, 2),
                 {{2.1, false, "reset (BOOT0 low)"}},
                 lines_every(0.005, 6.5, 8),
                 lines_every(0.005, 9, 10)}),
         {{1.995, 6.5}, {7.995, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_csv(dir / rig::report::kCsvName, c.rows);
        ASSERT_EQ(rig::report::plot_roll(dir.string()), "");
        const auto breaks = breaks_in(rigtest::read_text(dir / rig::report::kPlotDataName));
        ASSERT_EQ(breaks.size(), c.breaks.size());
        for (std::size_t i = 0; i < breaks.size(); ++i) {
            EXPECT_NEAR(breaks[i].first, c.breaks[i].first, 1e-6);
            EXPECT_NEAR(breaks[i].second, c.breaks[i].second, 1e-6);
        }
    }
    std::filesystem::remove_all(dir);
}

// Whatever events the CSV's event column holds are marked at their rows' times, a row's several events
// each on its own, those after the last line too (the boot before the release is not drawn); the given
// markers replace them.
TEST(RollPlot, MarksTheEventsOfTheCsvOrThoseGiven) {
    const auto dir = std::filesystem::temp_directory_path() / ("roll_events_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto rows = joined({{{-1.5, false, "esc ch2 arming"}},
                        lines_every(0.005, 0, 2),
                        {{2.1, false, "reset (BOOT0 high)"}, {2.2, false, "bootloader entered"}},
                        lines_every(0.005, 6.5, 8),
                        {{9.25, false, "reset"}}});
    rows[101].event = "poke 1 N·m; hung weight, 0.1 kg";
    write_csv(dir / rig::report::kCsvName, rows);
    struct Case {
        bool given;
        std::vector<std::pair<double, std::string>> expected;
    } cases[] = {{false,
                  {{0.5, "poke 1 N·m"},
                   {0.5, "hung weight, 0.1 kg"},
                   {2.1, "reset (BOOT0 high)"},
                   {2.2, "bootloader entered"},
                   {9.25, "reset"}}},
                 {true, {{1.25, "esc ch2 no_signal"}}}};
    for (const Case& c : cases) {
        ASSERT_EQ(
            c.given ? rig::report::plot_roll(dir.string(), c.expected) : rig::report::plot_roll(dir.string()),
            "");
        const std::string script = rigtest::read_text(dir / rig::report::kPlotScriptName);
        // The roll and pulse panels' lines, before the panel of the last 2 s.
        const std::string panels = script.substr(0, script.find("the last 2 s"));
        std::size_t lines = 0;
        for (std::size_t at = panels.find("set arrow from"); at != std::string::npos;
             at = panels.find("set arrow from", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.expected.size()) << script;
        for (const auto& [t, text] : c.expected) {
            char at[64];
            std::snprintf(at, sizeof at, "set arrow from %.6f, graph 0", t);
            EXPECT_NE(panels.find(at), std::string::npos) << at << "\n" << script;
            std::snprintf(at, sizeof at, " at %.6f, screen", t);
            EXPECT_NE(panels.find(rig::report::gnuplot_quote(text) + at), std::string::npos) << text << "\n"
                                                                                             << script;
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
