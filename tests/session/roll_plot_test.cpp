// The run's plot keeps a saturated motor in view: a channel held at 2.0 ms (or 0.9 ms) draws inside the
// pulse panels' frame, not on it. Checked on the y range gnuplot itself settles on for the panels.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/chip/motor_channels.hpp"
#include "host/report/roll_plot.hpp"
#include "host/report/run_report.hpp"
#include "sim/session/closed_loop.hpp"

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

}  // namespace
