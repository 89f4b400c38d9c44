// What `rig tune` predicts against what real clients see: its image, flashed with `rig flash` into the
// emulated board behind `rig sim --pty` (through the ROM bootloader), then polled by `rig monitor` at the
// tune's rate, gives the largest |roll| tune.txt names for the release run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/sim_pty.hpp"

namespace {

namespace fs = std::filesystem;

// The rows of a CSV with a header, as numbers by column name; rows whose column is empty are skipped.
struct Csv {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    explicit Csv(const fs::path& p) {
        std::ifstream in(p);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> cells;
            std::stringstream s(line);
            for (std::string c; std::getline(s, c, ',');) cells.push_back(c);
            if (header.empty())
                header = cells;
            else
                rows.push_back(cells);
        }
    }
    std::size_t column(const std::string& name) const {
        const auto at = std::find(header.begin(), header.end(), name);
        EXPECT_NE(at, header.end()) << name;
        return static_cast<std::size_t>(at - header.begin());
    }
    // (time, value) of every row that has both.
    std::vector<std::pair<double, double>> series(const std::string& t, const std::string& v) const {
        const std::size_t tc = column(t), vc = column(v);
        std::vector<std::pair<double, double>> out;
        for (const auto& r : rows) {
            if (r.size() > std::max(tc, vc) && !r[tc].empty() && !r[vc].empty())
                out.emplace_back(std::stod(r[tc]), std::stod(r[vc]));
        }
        return out;
    }
};

double max_abs_between(const std::vector<std::pair<double, double>>& s, double from, double to) {
    double m = 0;
    for (const auto& [t, v] : s) {
        if (t >= from && t <= to) m = std::max(m, std::fabs(v));
    }
    return m;
}

// Polls at 30 a second: not a multiple or a divisor of the ESCs' 50 Hz, so where in the pulse period the
// first poll falls does not decide the run (at 50 or 100 Hz it moves the figures by 10 % and more), and
// few enough for a sanitizer build of the board to keep the wall clock's pace. It runs alone (RUN_SERIAL):
// with other tests beside it, a sanitizer build of the board took up to 40 ms of wall time for a cycle's
// 5.6 ms and the monitor's polls came late.
TEST(TuneOnBoard, MonitorSeesTheRollTheTunePredicted) {
    const fs::path dir = fs::temp_directory_path() / ("rig_tune_board_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path tuned = dir / "tune", session = dir / "session", monitor_csv = dir / "monitor.csv";

    // A tune cut short: the default gains and one other candidate, the release alone.
    const auto tune =
        rigtest::run_tool({"tune", "--scenario", "none", "--seeds", "1", "--budget", "2", "--jobs", "2",
                           "--duration", "12", "--rate", "30", "--out", tuned.string()});
    ASSERT_EQ(tune.code, 0) << tune.out << tune.err;
    const std::string text = rigtest::read_text(tuned / "tune.txt");
    std::smatch command, window;
    ASSERT_TRUE(
        std::regex_search(text, command, std::regex(R"(rig monitor --rate 30 --count (\d+) --csv FILE)")))
        << text;
    ASSERT_TRUE(std::regex_search(
        text, window,
        std::regex(
            R"(release-s1: the largest \|roll\| it reports from t=([0-9.]+) s to t=([0-9.]+) s after the )"
            R"(release: ([0-9.]+) deg \(the rig's true roll: ([0-9.]+) deg\))")))
        << text;
    const double from = std::stod(window[1]), to = std::stod(window[2]);
    const double reported = std::stod(window[3]), truth = std::stod(window[4]);
    EXPECT_DOUBLE_EQ(to, 12.0);

    // The board boots the default image and holds the beam at the tilt; rig flash's ">" hands it to the
    // ROM bootloader, which takes the tuned image and starts it; the monitor's first "$" releases the beam.
    rigtest::SimPty sim({"--out", session.string(), "--no-plot"});
    ASSERT_FALSE(sim.path().empty());
    ASSERT_TRUE(sim.wait_for("ready after")) << sim.err();
    const auto flash = rigtest::run_tool(
        {"flash", "--port", sim.path(), "--stm32flash", STM32FLASH, (tuned / "kel.elf").string()});
    ASSERT_EQ(flash.code, 0) << flash.out << flash.err;
    ASSERT_TRUE(sim.wait_for("ready after", 2)) << sim.err();
    const auto mon = rigtest::run_tool({"monitor", "--port", sim.path(), "--rate", "30", "--count",
                                        command[1], "--csv", monitor_csv.string()});
    ASSERT_EQ(mon.code, 0) << mon.out << mon.err;
    const auto stopped = sim.stop();
    ASSERT_EQ(stopped.code, 0) << stopped.err;
    EXPECT_NE(stopped.err.find("the first \"$\": the beam is released"), std::string::npos) << stopped.err;

    // The run is the tune's only if the board kept the wall clock's pace: 30 polls a second on the
    // monitor's clock and on the board's.
    std::smatch hz;
    ASSERT_TRUE(std::regex_search(mon.out, hz, std::regex(R"(poll_hz=([0-9.]+))"))) << mon.out;
    ASSERT_NEAR(std::stod(hz[1]), 30.0, 0.5) << "the board's lines came too late for the monitor's rate";
    const Csv board(session / "telemetry.csv");
    const auto true_roll = board.series("time_s", "true_roll_deg");
    ASSERT_GT(true_roll.size(), 100u);
    const double board_hz =
        static_cast<double>(true_roll.size() - 1) / (true_roll.back().first - true_roll.front().first);
    ASSERT_NEAR(board_hz, 30.0, 0.5) << "the emulated board fell behind the wall clock";
    EXPECT_LT(true_roll.front().first, 0.01) << "the first line comes one cycle after the release";

    // The monitor's own record, on its clock from the first line (one cycle after the release).
    const Csv seen(monitor_csv);
    auto roll = seen.series("host_time_s", "roll_deg");
    ASSERT_EQ(roll.size(), std::stoul(command[1]));
    const double first = roll.front().first;
    for (auto& [t, v] : roll) t = t - first + true_roll.front().first;
    std::printf(
        "max |roll| from t=%.3f s to t=%.3f s: rig monitor %.3f deg (tune %.3f), true %.3f deg (tune %.3f)\n",
        from, to, max_abs_between(roll, from, to), reported, max_abs_between(true_roll, from, to), truth);
    EXPECT_NEAR(max_abs_between(roll, from, to), reported, 0.1 * reported) << "the roll rig monitor reports";
    EXPECT_NEAR(max_abs_between(true_roll, from, to), truth, 0.1 * truth) << "the rig's true roll";
    fs::remove_all(dir);
}

}  // namespace
