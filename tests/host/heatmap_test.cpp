// The sweep's heatmap as gnuplot draws it: cells placed by their axis values (0 -> 0.25 narrower than
// 1.5 -> 2.5), axes named with their units, and with a contour a log colour scale centred on it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "host/sweep/sweep_plan.hpp"
#include "host/sweep/sweep_results.hpp"
#include "tests/support/read_text.hpp"

namespace {

namespace fs = std::filesystem;

// What gnuplot settles on for the heatmap.gp in `dir`: x range, colour range, and whether it is a log one.
struct Drawn {
    double x_min = 0, x_max = 0, cb_min = 0, cb_max = 0;
    int cb_log = -1;
};

Drawn drawn(const fs::path& dir) {
    const std::string cmd =
        "cd '" + dir.string() +
        "' && gnuplot -e 'load \"heatmap.gp\"; set print \"-\"; print sprintf(\"%g %g %g %g\", "
        "GPVAL_X_MIN, GPVAL_X_MAX, GPVAL_CB_MIN, GPVAL_CB_MAX); show logscale' 2>&1";
    Drawn d;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return d;
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    std::sscanf(out.c_str(), "%lf %lf %lf %lf", &d.x_min, &d.x_max, &d.cb_min, &d.cb_max);
    const auto on = out.find("logscaling on");
    if (on != std::string::npos) d.cb_log = out.find("cb", on) != std::string::npos ? 1 : 0;
    return d;
}

TEST(Heatmap, CellsSitAtTheirValuesAndTheColoursResolveTheThreshold) {
    const fs::path dir = fs::temp_directory_path() / ("heatmap_" + std::to_string(::getpid()));
    struct Case {
        const char* contour;  // the plan's
        double lowest;        // roll_max_deg of the most damped, fastest point
        bool log;
        double cb_min, cb_max;  // for a log scale
    } cases[] = {{"5", 1.5, true, 1, 25},
                 {"2", 1.5, true, 0.4, 10},
                 {"null", 1.5, false, 0, 0},
                 {"5", 0, false, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contour + std::string(" lowest ") + std::to_string(c.lowest));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const auto plan = rig::sweep::SweepPlan::from_json_text(
            std::string(R"({"axes": {"damping_nms": [0, 0.25, 0.5, 1, 1.5, 2.5], "rate": [25, 50, 100]},
                 "heatmap": {"x": "damping_nms", "y": "rate", "z": "roll_max_deg", "contour": )") +
            c.contour + "}}");
        const auto points = plan.points();
        std::vector<rig::sweep::Row> rows;
        for (const auto& p : points) {
            const double damping = *p.values[0].number, rate = *p.values[1].number;
            const double roll = damping == 2.5 && rate == 100 ? c.lowest : 40 / (1 + damping) * 25 / rate;
            rows.push_back({"id", &p, "ok", {{"roll_max_deg", std::to_string(roll)}}});
        }
        ASSERT_EQ(rig::sweep::draw_heatmap(plan, *plan.heatmap, rows, dir.string()), "");

        // Each cell reaches halfway to its neighbours: 0 spans -0.125..0.125, 2.5 spans 2..3.
        std::istringstream data(rigtest::read_text(dir / "heatmap.dat"));
        int cells = 0;
        for (std::string line; std::getline(data, line);) {
            double x, y, x0, x1, y0, y1;
            if (std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf", &x, &y, &x0, &x1, &y0, &y1) != 6)
                continue;
            ++cells;
            const struct {
                double x, from, to;
            } spans[] = {{0, -0.125, 0.125}, {0.25, 0.125, 0.375}, {0.5, 0.375, 0.75},
                         {1, 0.75, 1.25},    {1.5, 1.25, 2},       {2.5, 2, 3}};
            for (const auto& s : spans) {
                if (s.x != x) continue;
                EXPECT_DOUBLE_EQ(x0, s.from) << line;
                EXPECT_DOUBLE_EQ(x1, s.to) << line;
            }
            EXPECT_TRUE(x0 < x && x < x1 && y0 < y && y < y1) << line;
        }
        EXPECT_EQ(cells, 18);
        const Drawn d = drawn(dir);
        EXPECT_DOUBLE_EQ(d.x_min, -0.125);
        EXPECT_DOUBLE_EQ(d.x_max, 3.0);
        EXPECT_EQ(d.cb_log, c.log ? 1 : 0);
        if (c.log) {
            EXPECT_DOUBLE_EQ(d.cb_min, c.cb_min);
            EXPECT_DOUBLE_EQ(d.cb_max, c.cb_max);
        }
        const std::string script = rigtest::read_text(dir / "heatmap.gp");
        EXPECT_NE(script.find("set xlabel 'damping_nms (N·m·s/rad)'"), std::string::npos) << script;
        EXPECT_NE(script.find("set ylabel 'poll rate (polls per second)'"), std::string::npos) << script;
        EXPECT_NE(script.find("set cblabel 'roll_max_deg (deg)"), std::string::npos) << script;
    }
    fs::remove_all(dir);
}

}  // namespace
