// The dashboard of the real tool in headless Chromium: `rig sim --web` (the closed loop, a poke through
// the page's button) and `rig monitor --web` on the pty of `rig sim --pty`. The shown numbers are checked
// against the CSV the tool wrote, and a screenshot of each goes to the test output folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/browser/browser_env.hpp"
#include "tests/browser/chromium.hpp"
#include "tests/e2e/sim_pty.hpp"
#include "tests/host/run_tool.hpp"
#include "tests/support/image.hpp"

namespace {

using nlohmann::json;

// "web: http://127.0.0.1:PORT/", the tool's first line.
std::string first_line_url(rigtest::ToolRun& run) {
    if (!run.wait_for("web: ") || !run.wait_for("/\n")) return "";
    const std::string& out = run.out();
    if (out.rfind("web: http://127.0.0.1:", 0) != 0) return "";
    return out.substr(5, out.find('\n') - 5);
}

struct ScratchDir {
    ScratchDir() {
        char d[] = "/tmp/rig-web-XXXXXX";
        if (::mkdtemp(d)) path = d;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// The event column's marks of the CSV, in order.
std::vector<std::string> csv_events(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> events;
    for (std::string line; std::getline(f, line);) {
        const auto comma = line.rfind(',');
        if (comma != std::string::npos && comma + 1 < line.size() && line.rfind("t_s,", 0) != 0)
            events.push_back(line.substr(comma + 1));
    }
    return events;
}

// The CSV row whose time (first column) shows as `shown` with three decimals.
std::vector<std::string> csv_row_at(const std::string& path, const std::string& shown) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);  // header
    const double t = std::stod(shown);
    while (std::getline(f, line)) {
        std::vector<std::string> cells;
        std::stringstream s(line);
        for (std::string c; std::getline(s, c, ',');) cells.push_back(c);
        if (!cells.empty() && std::fabs(std::stod(cells[0]) - t) <= 0.0005) return cells;
    }
    return {};
}

// The latest-line numbers as the page shows them, all from one frame.
json shown_numbers(rigtest::Chromium& b) {
    return b.evaluate(
        "Object.fromEntries(['t_s','pitch_deg','roll_deg','yaw_deg','ch2_ticks','ch4_ticks','true_roll_deg']"
        ".map((k) => [k, document.getElementById('num-' + k).textContent]))");
}

const char* kRollPoints = "Number(document.getElementById('chart-roll').dataset.points || 0)";

void screenshot(rigtest::Chromium& b, const std::string& name) {
    std::filesystem::create_directories(rigtest::test_output_dir());
    b.screenshot(rigtest::test_output_dir() + "/" + name);
}

TEST(RigSimWeb, PageFollowsTheRunAndAPokeMovesTheTrueRoll) {
    REQUIRE_IMAGE();
    ScratchDir out;
    rigtest::ToolRun sim({"sim", "--image", KEL_ELF_PATH, "--web", "127.0.0.1:0", "--duration", "12",
                          "--no-plot", "--out", out.path});
    const std::string url = first_line_url(sim);
    ASSERT_FALSE(url.empty()) << "first line: " << sim.out() << sim.err();

    rigtest::Chromium b(rigtest::chromium_path());
    b.navigate(url);
    ASSERT_TRUE(b.wait_until("document.getElementById('state').textContent === 'running'", 120)) << sim.err();
    ASSERT_TRUE(b.wait_until(std::string(kRollPoints) + " > 400", 120)) << "the roll plot got no points";
    EXPECT_EQ(b.evaluate("Chart.getChart('chart-roll').data.datasets[1].label"), "true roll");
    EXPECT_GT(b.evaluate("shown.rollTrue.length"), 100);

    // Push the CH4 end up: the detail line names the virtual time the impulse went in.
    b.evaluate("document.getElementById('torque').value = '1'; document.getElementById('poke-ch4').click()");
    ASSERT_TRUE(b.wait_until("document.getElementById('detail').textContent.startsWith('poke +1 ')", 30))
        << b.evaluate("document.getElementById('detail').textContent");
    const std::string detail = b.evaluate("document.getElementById('detail').textContent");
    const double t_poke = std::stod(detail.substr(detail.find(" at ") + 4));
    // Within a second of the poke the true roll has risen well above where it was.
    const std::string rise =
        "(() => { const d = history.rollTrue;"
        "  const before = d.filter((p) => p.x <= " +
        std::to_string(t_poke) +
        ").pop();"
        "  const after = d.filter((p) => p.x > " +
        std::to_string(t_poke) + " && p.x < " + std::to_string(t_poke + 1) +
        ");"
        "  return before && after.length > 50 ? Math.max(...after.map((p) => p.y)) - before.y : null; })()";
    ASSERT_TRUE(b.wait_until(rise + " !== null", 30));
    EXPECT_GT(b.evaluate(rise).get<double>(), 5.0) << "a 1 N·m·s push barely moved the beam";
    screenshot(b, "dashboard-sim.png");

    const json shown = shown_numbers(b);

    // A what-if from the page's form: the CH4 motor dead from now on.
    b.evaluate(
        "const type = document.getElementById('whatif-type'); type.value = 'thrust_scale'; type.onchange();"
        "document.getElementById('whatif-motor').value = 'ch4';"
        "document.getElementById('whatif-scale').value = '0';"
        "document.getElementById('whatif-apply').click()");
    ASSERT_TRUE(b.wait_until(
        "document.getElementById('detail').textContent.startsWith('thrust_scale ch4 x0 at ')", 30))
        << b.evaluate("document.getElementById('detail').textContent") << " / "
        << b.evaluate("document.getElementById('control-msg').textContent");
    // Both reach the page on the lines after them, as marks on the plots.
    EXPECT_TRUE(
        b.wait_until("marks.map((m) => m.label).join('|') === 'impulse 1 Nms|thrust_scale ch4 x0'", 30))
        << b.evaluate("marks.map((m) => m.label).join('|')");
    const auto result = sim.finish();
    EXPECT_EQ(result.code, 0) << result.err;
    ASSERT_TRUE(b.wait_until("document.getElementById('state').textContent === 'stopped'", 30));

    // t_s,pitch_deg,roll_deg,yaw_deg,ch2_ticks,ch4_ticks,true_roll_deg,...,time_s,event
    const auto row = csv_row_at(out.path + "/telemetry.csv", shown.at("t_s"));
    ASSERT_EQ(row.size(), 11u) << "no line at " << shown.at("t_s") << " in telemetry.csv";
    EXPECT_EQ(shown.at("pitch_deg"), row[1]);
    EXPECT_EQ(shown.at("roll_deg"), row[2]);
    EXPECT_EQ(shown.at("yaw_deg"), row[3]);
    EXPECT_EQ(shown.at("ch2_ticks"), row[4]);
    EXPECT_EQ(shown.at("ch4_ticks"), row[5]);
    EXPECT_NEAR(std::stod(shown.at("true_roll_deg").get<std::string>()), std::stod(row[6]), 1e-4);
    // The page's poke and what-if are the run's events, each marked on the line after it.
    EXPECT_EQ(csv_events(out.path + "/telemetry.csv"),
              (std::vector<std::string>{"impulse 1 Nms", "thrust_scale ch4 x0"}));
}

// The ESCs on the page, per motor: the arming countdown during the boot, then a cut wire on CH2 shown
// as no signal and, once plugged back, as not armed; CH4 armed throughout. The changes are marks too.
TEST(RigSimWeb, EscStatesShowPerMotorWithTheArmingCountdown) {
    REQUIRE_IMAGE();
    ScratchDir out;
    const std::string scenario = out.path + "/esc_loss.json";
    std::ofstream(scenario)
        << R"({"events": [{"at_s": 1.5, "type": "esc_signal", "motor": "ch2", "lost": true},
        {"at_s": 3, "type": "esc_signal", "motor": "ch2", "lost": false}]})";
    // A long arming time at a quarter of real time, so that the countdown lasts most of the boot's 16 s
    // of wall time and a page started after the tool, on a loaded machine, still sees it.
    rigtest::ToolRun sim({"sim", "--image", KEL_ELF_PATH, "--web", "127.0.0.1:0", "--duration", "5",
                          "--speed", "0.25", "--param", "esc_arm_hold_s=3.6", "--scenario", scenario,
                          "--no-plot", "--out", out.path + "/run"});
    const std::string url = first_line_url(sim);
    ASSERT_FALSE(url.empty()) << "first line: " << sim.out() << sim.err();
    rigtest::Chromium b(rigtest::chromium_path());
    b.navigate(url);
    const std::string ch2 = "document.getElementById('esc-ch2').textContent";
    const std::string ch4 = "document.getElementById('esc-ch4').textContent";
    ASSERT_TRUE(b.wait_until(ch2 + ".startsWith('arming, ')", 60)) << b.evaluate(ch2) << sim.err();
    const double left_a = std::stod(b.evaluate(ch2).get<std::string>().substr(8));
    ASSERT_TRUE(b.wait_until(ch2 + ".startsWith('arming, ') && parseFloat(" + ch2 + ".substring(8)) < " +
                                 std::to_string(left_a - 0.4),
                             30))
        << "the countdown did not go down from " << left_a << ": " << b.evaluate(ch2);
    screenshot(b, "dashboard-esc-arming.png");
    // Before the first line the time axis spans the window in whole seconds, each tick its own label.
    const json ticks = b.evaluate("Chart.getChart('chart-roll').scales.x.ticks.map((t) => t.label)");
    EXPECT_EQ(ticks.front(), "0 s") << ticks;
    EXPECT_EQ(std::set<std::string>(ticks.begin(), ticks.end()).size(), ticks.size()) << ticks;
    ASSERT_TRUE(b.wait_until(ch2 + " === 'armed' && " + ch4 + " === 'armed'", 60)) << b.evaluate(ch2);
    ASSERT_TRUE(b.wait_until(ch2 + " === 'no signal'", 60)) << b.evaluate(ch2);
    EXPECT_EQ(b.evaluate("document.getElementById('esc-ch2').className"), "v esc no_signal");
    EXPECT_EQ(b.evaluate(ch4), "armed");
    screenshot(b, "dashboard-esc-no-signal.png");
    ASSERT_TRUE(b.wait_until(ch2 + ".startsWith('disarmed') || " + ch2 + ".startsWith('arming')", 60))
        << b.evaluate(ch2);
    EXPECT_TRUE(b.wait_until("marks.some((m) => m.label.includes('esc ch2 no_signal'))", 30))
        << b.evaluate("marks.map((m) => m.label).join('|')");
    const auto result = sim.finish();
    EXPECT_EQ(result.code, 0) << result.err;
}

// The gains panel on the real tool: a refused value shows the tool's message; a try builds the image
// (the page says so meanwhile) and restarts the run from the same tilt, with the first run's roll in
// grey beside the new one; keep writes the options to the run folder.
TEST(RigSimWeb, GainsPanelTriesAGainAndTheFirstRunStaysInGrey) {
    REQUIRE_IMAGE();
    ScratchDir out;
    rigtest::ToolRun sim({"sim", "--image", KEL_ELF_PATH, "--web", "127.0.0.1:0", "--speed", "4", "--no-plot",
                          "--out", out.path});
    const std::string url = first_line_url(sim);
    ASSERT_FALSE(url.empty()) << "first line: " << sim.out() << sim.err();
    rigtest::Chromium b(rigtest::chromium_path());
    b.navigate(url);
    ASSERT_TRUE(b.wait_until("document.getElementById('state').textContent === 'running'", 120)) << sim.err();
    ASSERT_TRUE(b.wait_until("document.getElementById('gain-outer_kp').value === '3'", 30))
        << "the fields show the default image's gains";
    const std::string msg = "document.getElementById('gains-msg')";

    b.evaluate(
        "document.getElementById('gain-outer_kp').value = '-1'; "
        "document.getElementById('gains-try').click()");
    ASSERT_TRUE(b.wait_until(msg + ".className === 'error'", 30));
    EXPECT_EQ(b.evaluate(msg + ".textContent.split(' (POST')[0]"),
              "'outer_kp' -1 is out of range: give a number from 0 to 1e+06");

    ASSERT_TRUE(b.wait_until("shown.rollTrue.length > 200", 60));
    // A poll rate set on the page holds for the try's run too.
    b.evaluate(
        "document.getElementById('rate-mode').value = 'hz'; document.getElementById('rate').value = '120';"
        "document.getElementById('rate-set').click()");
    ASSERT_TRUE(b.wait_until("lastStatus && lastStatus.rate_hz === 120", 30));
    b.evaluate(
        "window.tryTexts = []; const t = document.getElementById('gains-try');"
        "new MutationObserver(() => tryTexts.push(t.textContent)).observe(t, {childList: true});"
        "document.getElementById('gain-outer_kp').value = '3.7'; t.click()");
    ASSERT_TRUE(b.wait_until("previousRun.data.length > 200 && shown.rollTrue.length > 50", 180))
        << b.evaluate(msg + ".textContent") << sim.err();
    EXPECT_EQ(b.evaluate("tryTexts[0]"), "building…") << "the page did not say it was building";
    EXPECT_EQ(b.evaluate("Chart.getChart('chart-roll').data.datasets.map((d) => d.label)"),
              json({"reported roll", "true roll", "the first run (true roll)"}));
    EXPECT_EQ(b.evaluate("previousRun.borderColor"), "#a0aec0");
    // Both runs start from the same tilt: their first true rolls agree.
    EXPECT_NEAR(b.evaluate("previousRun.data[0].y - history.rollTrue[0].y").get<double>(), 0.0, 0.5);
    EXPECT_TRUE(b.wait_until(msg + ".textContent.startsWith('try 1 runs: outer_kp=3.7')", 30))
        << b.evaluate(msg + ".textContent");
    EXPECT_EQ(b.evaluate("document.getElementById('gain-outer_kp').value"), "3.7");
    EXPECT_NE(sim.out().find("from a 10.0 deg tilt, poll 120 Hz"), std::string::npos) << sim.out();
    screenshot(b, "dashboard-gains-try.png");

    b.evaluate("document.getElementById('gains-keep').click()");
    ASSERT_TRUE(b.wait_until(msg + ".textContent.startsWith('kept outer_kp=3.7')", 30))
        << b.evaluate(msg + ".textContent");
    std::ifstream kept(out.path + "/gains.txt");
    std::string gains;
    std::getline(kept, gains);
    EXPECT_EQ(gains,
              "PID_OUTER_KP=3.7 PID_OUTER_KI=1 PID_OUTER_KD=0.3 PID_INNER_KP=1 PID_INNER_KD=0.3 "
              "PID_INTEGRAL_LIMIT=30 PID_CHANNEL_MIN=1620 PID_CHANNEL_MAX=3600");
    sim.interrupt();
    const auto result = sim.finish();
    EXPECT_EQ(result.code, 130) << result.err;
    EXPECT_TRUE(std::filesystem::exists(out.path + "/telemetry.csv"));
    EXPECT_TRUE(std::filesystem::exists(out.path + "/try-1/telemetry.csv")) << "the try's run has its folder";
    EXPECT_TRUE(std::filesystem::exists(out.path + "/kel.elf"));
}

// A page opened seconds into a run shows the run from its release, not only what came after it opened.
TEST(RigSimWeb, LateOpenedPageShowsTheRunSoFar) {
    REQUIRE_IMAGE();
    ScratchDir out;
    // Until Ctrl-C: the run must still be serving when the browser, started late on purpose, connects.
    rigtest::ToolRun sim({"sim", "--image", KEL_ELF_PATH, "--web", "127.0.0.1:0", "--speed", "4", "--no-plot",
                          "--out", out.path});
    const std::string url = first_line_url(sim);
    ASSERT_FALSE(url.empty()) << "first line: " << sim.out() << sim.err();
    ASSERT_TRUE(sim.wait_for("t_s=", 3)) << sim.err();  // every 2 s of the run: 4 s in
    rigtest::Chromium b(rigtest::chromium_path());
    b.navigate(url);
    ASSERT_TRUE(b.wait_until("history.roll.length > 0", 30));
    const json seen =
        b.evaluate("({ first: history.roll[0], note: document.getElementById('history-note').textContent })");
    EXPECT_LT(seen.at("first").at("x").get<double>(), 0.05) << seen;
    EXPECT_EQ(seen.at("note").get<std::string>().rfind("history: this run's ", 0), 0u) << seen;
    sim.interrupt();
    const auto result = sim.finish();
    EXPECT_EQ(result.code, 130) << result.err;
    std::ifstream csv(out.path + "/telemetry.csv");
    std::string header, row;
    std::getline(csv, header);
    std::getline(csv, row);
    std::vector<std::string> cells;
    std::stringstream cut(row);
    for (std::string c; std::getline(cut, c, ',');) cells.push_back(c);
    ASSERT_GE(cells.size(), 3u) << row;
    EXPECT_NEAR(seen.at("first").at("x").get<double>(), std::stod(cells[0]), 1e-6) << "the run's first line";
    EXPECT_NEAR(seen.at("first").at("y").get<double>(), std::stod(cells[2]), 1e-4);
}

TEST(RigMonitorWeb, PageOnThePtyOfTheSimulatedBoard) {
    REQUIRE_IMAGE();
    rigtest::SimPty board;
    ASSERT_FALSE(board.path().empty());
    ASSERT_TRUE(board.wait_for("ready after"));
    ScratchDir out;
    const std::string csv = out.path + "/monitor.csv";
    rigtest::ToolRun mon(
        std::vector<std::string>{"monitor", "--port", board.path(), "--web", "127.0.0.1:0", "--csv", csv});
    const std::string url = first_line_url(mon);
    ASSERT_FALSE(url.empty()) << "first line: " << mon.out() << mon.err();

    rigtest::Chromium b(rigtest::chromium_path());
    b.navigate(url);
    // The 60 s window: the emulated board of an ASan build on a loaded machine answers under 30 lines a
    // second, too few to fill the default 10 s window with 300 points.
    ASSERT_TRUE(b.wait_until("document.getElementById('window') !== null", 30));
    b.evaluate(
        "document.getElementById('window').value = '60'; document.getElementById('window').onchange()");
    ASSERT_TRUE(b.wait_until(std::string(kRollPoints) + " > 300", 120)) << mon.err();
    EXPECT_EQ(b.evaluate("document.getElementById('state').textContent"), "running");
    EXPECT_EQ(b.evaluate("document.getElementById('title').textContent"), "rig monitor dashboard");
    EXPECT_EQ(b.evaluate("document.getElementById('poke-ch4').offsetParent === null"), true)
        << "a real rig has no poke";
    EXPECT_EQ(
        b.evaluate("fetch('/api/poke', {method: 'POST', body: '{\"torque_nms\": 1}'}).then((r) => r.status)"),
        404);

    // The page's rate control reaches the monitor's poller: it reports the new rate, and the lines come
    // no faster than that (slower when the machine is loaded, which the emulated board feels first).
    b.evaluate(
        "document.getElementById('rate-mode').value = 'hz'; document.getElementById('rate').value = '50';"
        "document.getElementById('rate-set').click()");
    ASSERT_TRUE(b.wait_until("lastStatus && lastStatus.rate_hz === 50", 30))
        << b.evaluate("JSON.stringify(lastStatus)");
    const std::string settled =
        "(() => { const t = lastStatus.t_s; return new Promise((done) => setTimeout(() => done(t), 0)); })()";
    const double t_set = b.evaluate(settled).get<double>();
    ASSERT_TRUE(b.wait_until("lastStatus.t_s > " + std::to_string(t_set + 2.0), 60));
    EXPECT_LE(b.evaluate("lastStatus.poll_hz").get<double>(), 52.0)
        << b.evaluate("JSON.stringify(lastStatus)");
    screenshot(b, "dashboard-monitor.png");

    const json shown = shown_numbers(b);
    EXPECT_EQ(shown.at("true_roll_deg"), "–") << "no truth from a real port";
    mon.interrupt();
    const auto result = mon.finish();
    EXPECT_EQ(result.code, 0) << result.err;

    // t_s,pitch_deg,roll_deg,yaw_deg,ch2_ticks,ch4_ticks,host_time_s,event (empty on a line)
    const auto row = csv_row_at(csv, shown.at("t_s"));
    ASSERT_EQ(row.size(), 7u) << "no line at " << shown.at("t_s") << " in " << csv;
    EXPECT_EQ(shown.at("pitch_deg"), row[1]);
    EXPECT_EQ(shown.at("roll_deg"), row[2]);
    EXPECT_EQ(shown.at("yaw_deg"), row[3]);
    EXPECT_EQ(shown.at("ch2_ticks"), row[4]);
    EXPECT_EQ(shown.at("ch4_ticks"), row[5]);
}

}  // namespace
