// `rig sim` refuses bad options before it runs anything, naming the option and what it accepts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/e2e/sim_pty.hpp"
#include "tests/host/run_tool.hpp"
#include "tests/support/scratch_dir.hpp"

namespace {

struct BadOption {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // a part of what stderr must say
};

std::string write_temp(const std::string& name, const std::string& text) {
    const auto p = rigtest::scratch_dir() / name;
    std::ofstream(p) << text;
    return p.string();
}

// A sparse file: its size costs no disk, and a reader that reads it whole costs that much memory.
std::string sparse_temp(const std::string& name, std::uintmax_t bytes) {
    const auto p = rigtest::scratch_dir() / name;
    std::ofstream(p).put('{');
    std::filesystem::resize_file(p, bytes);
    return p.string();
}

class SimBadOption : public ::testing::TestWithParam<BadOption> {};

TEST_P(SimBadOption, ExitsWithAMessageNamingIt) {
    std::vector<std::string> args = {"sim"};
    if (GetParam().args.front() != "--out")
        args.insert(args.end(), {"--out", (rigtest::scratch_dir() / "sim_cli_out").string()});
    if (GetParam().args.front() != "--image") args.insert(args.end(), {"--image", KEL_ELF_PATH});
    // "@HUGE": a 1 GB sparse file, made for this case only.
    std::string huge;
    for (const auto& a : GetParam().args) {
        if (a == "@HUGE") huge = sparse_temp("huge_input", 1ull << 30);
        args.push_back(a == "@HUGE" ? huge : a);
    }
    const auto r = rigtest::run_tool(args);
    if (!huge.empty()) std::filesystem::remove(huge);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("summary:"), std::string::npos) << "nothing may run";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimBadOption,
    ::testing::Values(
        BadOption{"ZeroDuration", {"--duration", "0"}, "--duration 0: must be from 0.1 to 3600 seconds"},
        BadOption{"TextDuration", {"--duration", "abc"}, "--duration"},
        BadOption{
            "TiltPastTheStops", {"--tilt", "60"}, "--tilt 60: must lie inside the end stops, (-45, 45)"},
        BadOption{
            "ZeroRate", {"--rate", "0"}, "--rate '0': give polls per second from 0.1 to 1000, or 'max'"},
        // A rate the range once accepted whose poll period no clock can count.
        BadOption{"TinyRate", {"--rate", "1e-300"}, "--rate '1e-300': give polls per second from 0.1"},
        BadOption{"TextRate", {"--rate", "fast"}, "--rate 'fast'"},
        BadOption{"MissingImage",
                  {"--image", "/nonexistent/kel.elf"},
                  "--image '/nonexistent/kel.elf': no such file"},
        BadOption{"ImageIsADirectory", {"--image", "/tmp"}, "--image /tmp: is a directory"},
        BadOption{"HugeImage", {"--image", "@HUGE"}, "is 1.0 GB; a firmware ELF is at most"},
        BadOption{
            "StrippedImage",
            {"--image", KEL_STRIPPED_PATH},
            "the emulated board needs the symbol table of the image; a stripped image can be flashed but not "
            "simulated"},
        BadOption{"MissingParams",
                  {"--params", "/nonexistent/rig.json"},
                  "\"/nonexistent/rig.json\": no such file"},
        BadOption{"ParamsIsADirectory", {"--params", "/tmp"}, "\"/tmp\": is a directory"},
        BadOption{"ParamsIsADevice", {"--params", "/dev/zero"}, "\"/dev/zero\": is a device, not a file"},
        BadOption{"HugeParams", {"--params", "@HUGE"}, "is 1.0 GB; a rig parameter file is at most 64 KB"},
        BadOption{"DeepParams",
                  {"--params", write_temp("deep.json", std::string(30000, '[') + std::string(30000, ']'))},
                  "JSON nested deeper than allowed (at most 1 level"},
        // In range alone, but the integrator cannot follow so light a beam against the default damping.
        BadOption{"InertiaTooSmallForTheStep",
                  {"--params", write_temp("light.json", R"({"inertia_kgm2": 1e-9})")},
                  "\"inertia_kgm2\" = 1e-09: too small for \"damping_nms\" 1.5 at \"step_s\" 0.001"},
        BadOption{"OutIsAFile", {"--out", write_temp("out_file", "x")}, "exists and is not a directory"},
        BadOption{"OutUnderAFile",
                  {"--out", write_temp("out_parent", "x") + "/run"},
                  "cannot create that directory"},
        BadOption{"ParamOutOfRange",
                  {"--params", write_temp("bad_range.json", R"({"inertia_kgm2": -1})")},
                  "rig parameter \"inertia_kgm2\" = -1: must be in (0, 10]"},
        BadOption{"UnknownParam",
                  {"--params", write_temp("bad_name.json", R"({"inertia": 1})")},
                  "rig parameter \"inertia\" is unknown; known fields: inertia_kgm2"},
        BadOption{"SpeedWithoutWeb", {"--speed", "2"}, "--speed paces a run served with --web"},
        BadOption{"SpeedZero",
                  {"--web", "0", "--speed", "0"},
                  "--speed 0: must be from 0.01 to 100 times real time"},
        BadOption{"SpeedTiny", {"--web", "0", "--speed", "1e-6"}, "--speed 1e-06: must be from 0.01 to 100"},
        BadOption{"SpeedDenormal", {"--web", "0", "--speed", "1e-300"}, "--speed 1e-300: must be from 0.01"},
        BadOption{"SpeedHuge", {"--web", "0", "--speed", "101"}, "--speed 101: must be from 0.01 to 100"},
        BadOption{"StepTiny",
                  {"--param", "step_s=1e-300"},
                  "rig parameter \"step_s\" = 1e-300: must be in [1e-06, 0.005]"},
        BadOption{
            "WebPortText", {"--web", "http"}, "--web 'http': 'http' is not a port: give PORT or HOST:PORT"},
        BadOption{"WebPortTooBig", {"--web", "127.0.0.1:70000"}, "'70000' is not a port"},
        BadOption{"WebWithPty", {"--pty", "--web", "0"}, "run `rig monitor --web PORT --port PTY`"},
        BadOption{"RateWithPty", {"--pty", "--rate", "50"}, "behind --pty the client on the pty polls"},
        BadOption{
            "PollRateEventWithPty",
            {"--pty", "--scenario",
             write_temp("pty_rate.json", R"({"events": [{"at_s": 1, "type": "poll_rate", "hz": 20}]})")},
            "event \"poll_rate 20 Hz\": behind --pty the client on the pty sets the poll rate"},
        BadOption{"GdbWaitAlone", {"--gdb-wait"}, "--gdb-wait needs --gdb [HOST:]PORT"},
        BadOption{
            "GdbPortText", {"--gdb", "gdb"}, "--gdb 'gdb': 'gdb' is not a port: give PORT or HOST:PORT"},
        BadOption{"GdbPortTooBig",
                  {"--gdb", "localhost:70000"},
                  "'localhost:70000': '70000' is not a port: give PORT or HOST:PORT"},
        BadOption{"WindowAlone", {"--trace-window", "1:2"}, "--trace-window needs --trace FILE.vcd"},
        BadOption{"WindowBackwards",
                  {"--trace", "/tmp/x.vcd", "--trace-window", "5:4"},
                  "--trace-window '5:4': give START:END in seconds of virtual time"},
        BadOption{"WindowText", {"--trace", "/tmp/x.vcd", "--trace-window", "soon"}, "--trace-window 'soon'"},
        BadOption{"CycleAlone", {"--trace-cycle", "5"}, "--trace-cycle needs --trace FILE.vcd"},
        BadOption{"CycleAndWindow",
                  {"--trace", "/tmp/x.vcd", "--trace-cycle", "5", "--trace-window", "1:2"},
                  "--trace-cycle and --trace-window both choose what the trace keeps: give one"},
        BadOption{"CycleZero", {"--trace", "/tmp/x.vcd", "--trace-cycle", "0"}, "give a control cycle"},
        BadOption{"ParamWithoutValue", {"--param", "damping_nms"}, "--param 'damping_nms': give NAME=NUMBER"},
        BadOption{"ParamUnknown", {"--param", "damping=1"}, "rig parameter \"damping\" is unknown"},
        BadOption{
            "ParamOutOfRange2", {"--param", "damping_nms=11"}, "\"damping_nms\" = 11: must be in [0, 10]"},
        BadOption{"ScenarioMissing", {"--scenario", "/nonexistent/s.json"}, "--scenario: scenario file"},
        BadOption{"ScenarioAfterTheEnd",
                  {"--duration", "5", "--scenario",
                   write_temp("late.json", R"({"events": [{"at_s": 8, "type": "impulse", "nms": 0.3}]})")},
                  "after the run's end at 5 s"},
        BadOption{"ScenarioTiltPastTheStops",
                  {"--scenario",
                   write_temp("tilt.json", R"({"events": [{"at_s": 1, "type": "set_tilt", "deg": 50}]})")},
                  "must lie inside the end stops"}),
    [](const auto& info) { return std::string(info.param.name); });

// Behind the pty, a scenario plays while a client polls: each event a line as it happens and a mark on
// the next line the client got, each stretch's figures when the session ends, --duration after the
// release. The board keeps pace with the wall clock from its release on, and the monitor polls at a
// fixed 50 Hz for 5 s: the events come late enough for it to be polling by then and early enough to be
// inside its polls, and the session outlasts them, however long the monitor takes to start. Without
// --duration the session has no end, so an event past the closed loop's default 20 s is taken.
TEST(SimScenario, PlaysBehindThePtyWhileAClientPolls) {
    const auto out =
        std::filesystem::temp_directory_path() / ("sim_pty_scenario_" + std::to_string(::getpid()));
    const std::string scenario = write_temp("pty_poke.json", R"({"events": [
        {"at_s": 3, "type": "impulse", "nms": 0.3},
        {"at_s": 3.5, "type": "thrust_scale", "motor": "ch4", "scale": 0.6}]})");
    rigtest::SimPty sim({"--scenario", scenario, "--duration", "12", "--out", out.string(), "--no-plot"});
    ASSERT_TRUE(sim.wait_for("ready after")) << sim.err();
    const auto mon = rigtest::run_tool({"monitor", "--port", sim.path(), "--count", "250", "--rate", "50"});
    EXPECT_EQ(mon.code, 0) << mon.err;
    const auto r = sim.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* said :
         {"rig sim: at t=3.000 s: impulse 0.3 Nms", "rig sim: at t=3.500 s: thrust_scale ch4 x0.6",
          "--duration of 12 s reached at t=12.0",
          "3.000 s  impulse 0.3 Nms: peak_deg=", "3.500 s  thrust_scale ch4 x0.6: peak_deg="})
        EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;

    std::ifstream csv(out / "telemetry.csv");
    std::vector<std::pair<double, std::string>> marks;
    std::size_t rows = 0;
    for (std::string line; std::getline(csv, line);) {
        // The header, and the rows of the board's own events (the ESCs arming in the boot).
        if (line.rfind("t_s,", 0) == 0 || line.compare(line.find(','), 2, ",,") == 0) continue;
        ++rows;
        const auto comma = line.rfind(',');
        if (comma + 1 < line.size()) marks.emplace_back(std::stod(line), line.substr(comma + 1));
    }
    EXPECT_EQ(rows, 250u);
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].second, "impulse 0.3 Nms");
    EXPECT_GE(marks[0].first, 3.0);
    EXPECT_EQ(marks[1].second, "thrust_scale ch4 x0.6");
    EXPECT_GE(marks[1].first, 3.5);
    std::filesystem::remove_all(out);

    rigtest::SimPty open_ended(
        {"--scenario",
         write_temp("pty_late.json", R"({"events": [{"at_s": 30, "type": "impulse", "nms": 0.3}]})")});
    EXPECT_TRUE(open_ended.wait_for("ready after")) << open_ended.err();
}

// A scenario's events in a whole run: marked on the line after each, each stretch's figures printed and
// kept in summary.txt with numbered keys, the poke visible in the beam's motion.
TEST(SimScenario, EventsAreMarkedAndEachGetsItsFigures) {
    const auto out = std::filesystem::temp_directory_path() / ("sim_scenario_" + std::to_string(::getpid()));
    const std::string scenario = write_temp("poke_weak.json", R"({"events": [
        {"at_s": 1.5, "type": "impulse", "nms": 0.3},
        {"at_s": 2.5, "type": "thrust_scale", "motor": "ch4", "scale": 0.6},
        {"at_s": 2.5, "type": "poll_rate", "hz": 100}]})");
    const auto r = rigtest::run_tool({"sim", "--image", KEL_ELF_PATH, "--out", out.string(), "--duration",
                                      "4", "--no-plot", "--scenario", scenario});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("release: peak_deg=10.000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1.500 s  impulse 0.3 Nms: peak_deg="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2.500 s  thrust_scale ch4 x0.6; poll_rate 100 Hz: peak_deg="), std::string::npos)
        << r.out;

    std::ifstream csv(out / "telemetry.csv");
    std::string line, header;
    std::getline(csv, header);
    EXPECT_EQ(header.substr(header.rfind(',') + 1), "event");
    std::vector<std::pair<double, std::string>> marks;
    double rate_before_poke = 0, rate_after_poke = 0, first_s = -1, last_s = 0;
    std::size_t rows_after_rate = 0;
    while (std::getline(csv, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
        if (line.back() == ',') f.push_back("");
        ASSERT_EQ(f.size(), 12u) << line;  // the eleventh: time_s, t_s under its earlier name
        const double t = std::stod(f[0]);
        if (first_s < 0) first_s = t;
        last_s = t;
        if (!f[11].empty()) marks.emplace_back(t, f[11]);
        if (marks.empty()) rate_before_poke = std::stod(f[7]);
        if (marks.size() == 1 && rate_after_poke == 0) rate_after_poke = std::stod(f[7]);
        if (marks.size() == 2) ++rows_after_rate;
    }
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].second, "impulse 0.3 Nms");
    EXPECT_EQ(marks[1].second, "thrust_scale ch4 x0.6; poll_rate 100 Hz");
    EXPECT_NEAR(marks[0].first - first_s, 1.5, 0.01);  // the first line after the event
    EXPECT_NEAR(marks[1].first - first_s, 2.5, 0.02);
    // The poke turns the beam toward positive roll by about 0.3 / J = 51 deg/s.
    EXPECT_GT(rate_after_poke - rate_before_poke, 30.0);
    // 100 polls per second for the last 1.5 s.
    EXPECT_NEAR(static_cast<double>(rows_after_rate) / (last_s - marks[1].first), 100.0, 3.0);

    std::ifstream summary(out / "summary.txt");
    std::stringstream text;
    text << summary.rdbuf();
    for (const char* key : {"response: peak_deg=", "w0_at_s=0.000 w0_peak_deg=10.000", "w1_at_s=1.500",
                            "w2_at_s=2.500", "w2_settle_s=", "summary: sim_s=4.000"})
        EXPECT_NE(text.str().find(key), std::string::npos) << key << "\n" << text.str();
    std::filesystem::remove_all(out);
}

// The CH2 ESC's wire cut and plugged back: its state changes in telemetry.csv's event column, in the
// live log (key=value every 2 s when stderr is not a terminal), and as marks in the plot's script.
TEST(SimScenario, EscSignalLossShowsInTheCsvTheLiveLogAndThePlot) {
    const auto out = std::filesystem::temp_directory_path() / ("sim_esc_loss_" + std::to_string(::getpid()));
    const std::string scenario = write_temp("esc_loss.json", R"({"events": [
        {"at_s": 0.5, "type": "esc_signal", "motor": "ch2", "lost": true},
        {"at_s": 1.5, "type": "esc_signal", "motor": "ch2", "lost": false}]})");
    const auto r = rigtest::run_tool(
        {"sim", "--image", KEL_ELF_PATH, "--out", out.string(), "--duration", "4.5", "--scenario", scenario});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    std::ifstream csv(out / "telemetry.csv");
    std::vector<std::string> esc_marks;
    for (std::string line; std::getline(csv, line);) {
        const std::string event = line.substr(line.rfind(',') + 1);
        for (std::size_t from = 0; from < event.size();) {
            const std::size_t end = std::min(event.find("; ", from), event.size());
            if (event.compare(from, 4, "esc ") == 0) esc_marks.push_back(event.substr(from, end - from));
            from = end + 2;
        }
    }
    ASSERT_GE(esc_marks.size(), 2u);
    EXPECT_EQ(esc_marks[0], "esc ch2 no_signal");
    EXPECT_TRUE(esc_marks[1] == "esc ch2 disarmed" || esc_marks[1] == "esc ch2 arming") << esc_marks[1];
    for (const auto& m : esc_marks) EXPECT_EQ(m.rfind("esc ch4", 0), std::string::npos) << m;

    // The log (every 2 s of virtual time) says each ESC's state as the model has it at that moment.
    EXPECT_NE(r.err.find("esc_ch2=arming esc_ch4=arming\n"), std::string::npos)
        << "the boot arms them: " << r.err;
    std::size_t not_armed = 0;
    std::istringstream log(r.err);
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("t_s=", 0) != 0) continue;
        const double t = std::stod(line.substr(4));
        const std::string ch2 = line.substr(
            line.find("esc_ch2=") + 8, line.find(' ', line.find("esc_ch2=")) - line.find("esc_ch2=") - 8);
        EXPECT_NE(line.find("esc_ch4=armed"), std::string::npos) << line;
        if (t < 0.5) {
            EXPECT_EQ(ch2, "armed") << line;
        }
        if (t > 0.65 && t < 1.45) {
            EXPECT_EQ(ch2, "no_signal") << line;
        }
        if (t > 1.55 && t < 3.5) {
            EXPECT_TRUE(ch2 == "disarmed" || ch2 == "arming") << line;
        }
        if (ch2 != "armed") ++not_armed;
    }
    EXPECT_GE(not_armed, 1u) << "no log line saw the CH2 ESC out of service: " << r.err;

    std::ifstream gp(out / "roll.gp");
    std::stringstream script;
    script << gp.rdbuf();
    EXPECT_NE(script.str().find("'esc ch2 no_signal'"), std::string::npos) << script.str();
    std::filesystem::remove_all(out);
}

class SimRunFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("sim_run_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

// Ctrl-C or SIGTERM during a run: the CSV of what ran, the plot, and a summary marked interrupted.
TEST_F(SimRunFolder, SignalEndsTheRunWithItsFilesAndAnInterruptedSummary) {
    for (const int sig : {SIGINT, SIGTERM}) {
        rigtest::ToolRun run({"sim", "--image", KEL_ELF_PATH, "--duration", "600", "--out", dir_.string()});
        // The CSV is flushed as the run goes: once it holds a second's lines or so, interrupt.
        const auto part = dir_ / "telemetry.csv.part";
        for (int i = 0; i < 1200; ++i) {  // a safety net of two minutes, not a measurement
            std::error_code ec;
            if (std::filesystem::file_size(part, ec) > 150 * 60 && !ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        run.send_signal(sig);
        const auto r = run.finish();
        EXPECT_EQ(r.code, 128 + sig) << r.err;
        EXPECT_NE(r.out.find("lines_bad=0 interrupted=1"), std::string::npos) << r.out;
        const std::string csv = rigtest::read_text(dir_ / "telemetry.csv");
        EXPECT_GT(std::count(csv.begin(), csv.end(), '\n'), 100) << "a second of lines at about 190 a second";
        EXPECT_GT(std::filesystem::file_size(dir_ / "roll.png"), 1000u);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "telemetry.csv.part"));
    }
}

// A run that fails leaves nothing of an earlier run that could pass for its own results.
TEST_F(SimRunFolder, FailedRunLeavesNoEarlierFiles) {
    std::filesystem::create_directories(dir_);
    for (const char* name : {"telemetry.csv", "roll.png", "summary.txt"})
        std::ofstream(dir_ / name) << "old run";
    const auto r = rigtest::run_tool({"sim", "--image", "/nonexistent.elf", "--out", dir_.string()});
    EXPECT_EQ(r.code, 2) << r.err;
    for (const char* name : {"telemetry.csv", "roll.png", "summary.txt"})
        EXPECT_FALSE(std::filesystem::exists(dir_ / name)) << name;
}

// An image that never starts TIM3's clock drives no ESC: the run fails at the end of the boot, before
// the first poll, and says why.
TEST_F(SimRunFolder, ImageThatPulsesNoEscFailsSayingSo) {
    const auto r =
        rigtest::run_tool({"sim", "--image", NO_TIM3_CLOCK_ELF, "--duration", "2", "--out", dir_.string()});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("rig sim: the ESCs got no pulse in the "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("neither CH2 (PA7) nor CH4 (PB1)"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("lines: 0 polls"), std::string::npos) << "the beam was never released: " << r.out;
}

}  // namespace

namespace {

// What sigrok-cli's decoder (with its options and -A annotations) finds in a VCD file.
std::string sigrok_decode(const std::string& vcd, const std::string& decoder) {
    std::string out;
    const std::string cmd = std::string(SIGROK_CLI) + " -I vcd -i " + vcd + " -P " + decoder + " 2>&1";
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A closed-loop run with a trace of a few control cycles: the file holds the pins in that window only,
// and sigrok-cli finds the sensor's address on the bus and telemetry bytes on TX.
TEST(SimTrace, WritesTheWindowAsAVcdThatSigrokDecodes) {
    ASSERT_EQ(::access(SIGROK_CLI, X_OK), 0) << "sigrok-cli not found at " SIGROK_CLI;
    const auto dir = std::filesystem::temp_directory_path() / ("sim_trace_" + std::to_string(::getpid()));
    const std::string vcd = (dir / "cycle.vcd").string();
    const auto r = rigtest::run_tool({"sim", "--image", KEL_ELF_PATH, "--duration", "0.1", "--out",
                                      dir.string(), "--trace", vcd, "--trace-window", "4.05:4.07"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("rig sim: wrote " + vcd), std::string::npos) << r.err;
    std::ifstream f(vcd);
    std::string head((std::istreambuf_iterator<char>(f)), {});
    for (const char* sig : {"PB14_SDA", "PB15_SCL", "SDA_mcu_low", "SDA_mpu_low", "PA7_TIM3_CH2",
                            "PB1_TIM3_CH4", "PA9_USART1_TX", "PA10_USART1_RX", "PD2", "USART1_IRQ"})
        EXPECT_NE(head.find(std::string(" ") + sig + " $end"), std::string::npos) << sig;
    EXPECT_NE(head.find("#4050000000\n$dumpvars"), std::string::npos) << "the window's start comes first";

    auto decode = [&](const std::string& decoder) { return sigrok_decode(vcd, decoder); };
    const std::string i2c = decode("i2c:scl=PB15_SCL:sda=PB14_SDA -A i2c=address-read:address-write");
    EXPECT_NE(i2c.find("Address write: 68"), std::string::npos) << i2c.substr(0, 500);
    EXPECT_NE(i2c.find("Address read: 68"), std::string::npos);
    const std::string uart = decode("uart:rx=PA9_USART1_TX:baudrate=115200 -A uart=rx-data");
    EXPECT_NE(uart.find("uart-1: 40"), std::string::npos)
        << "an '@' of a telemetry line: " << uart.substr(0, 500);
    EXPECT_NE(uart.find("uart-1: 0D"), std::string::npos) << "a line's CR";
    std::filesystem::remove_all(dir);
}

// --trace-cycle N keeps the Nth control cycle whole and nothing of another: one "$" on RX, one whole
// telemetry line on TX, the sensor's twelve register reads on the bus; a later N lies later in the run.
TEST(SimTrace, TraceCycleKeepsExactlyThatControlCycle) {
    ASSERT_EQ(::access(SIGROK_CLI, X_OK), 0) << "sigrok-cli not found at " SIGROK_CLI;
    const auto dir = std::filesystem::temp_directory_path() / ("sim_cycle_" + std::to_string(::getpid()));
    const std::string vcd = (dir / "cycle.vcd").string();
    double previous_s = 0;
    for (const char* cycle : {"1", "30"}) {
        const auto r = rigtest::run_tool({"sim", "--image", KEL_ELF_PATH, "--duration", "0.3", "--out",
                                          dir.string(), "--no-plot", "--trace", vcd, "--trace-cycle", cycle});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string said = std::string("rig sim: control cycle ") + cycle + ": \"$\" at ";
        const auto at = r.err.find(said);
        ASSERT_NE(at, std::string::npos) << r.err;
        const double dollar_s = std::stod(r.err.substr(at + said.size()));
        EXPECT_GT(dollar_s, previous_s) << r.err;
        previous_s = dollar_s;

        const std::string rx = sigrok_decode(vcd, "uart:rx=PA10_USART1_RX:baudrate=115200 -A uart=rx-data");
        EXPECT_EQ(occurrences(rx, "uart-1: "), 1u) << "cycle " << cycle << ": " << rx;
        EXPECT_EQ(occurrences(rx, "uart-1: 24"), 1u) << rx;
        std::vector<std::string> tx;
        std::istringstream lines(sigrok_decode(vcd, "uart:rx=PA9_USART1_TX:baudrate=115200 -A uart=rx-data"));
        for (std::string l; std::getline(lines, l);)
            if (l.rfind("uart-1: ", 0) == 0) tx.push_back(l.substr(8));
        ASSERT_GE(tx.size(), 37u) << "a whole line is 37 to 46 bytes";
        EXPECT_LE(tx.size(), 46u);
        EXPECT_TRUE(tx.front() == "2D" || (tx.front() >= "30" && tx.front() <= "39")) << tx.front();
        EXPECT_EQ(tx[tx.size() - 2], "0A");
        EXPECT_EQ(tx.back(), "0D");
        const std::string i2c = sigrok_decode(vcd, "i2c:scl=PB15_SCL:sda=PB14_SDA -A i2c=address-read");
        EXPECT_EQ(occurrences(i2c, "Address read: 68"), 12u) << i2c;
    }
    const auto r = rigtest::run_tool({"sim", "--image", KEL_ELF_PATH, "--duration", "0.1", "--out",
                                      dir.string(), "--no-plot", "--trace", vcd, "--trace-cycle", "1000"});
    EXPECT_NE(r.err.find("--trace-cycle 1000: the run had "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("so the trace holds none"), std::string::npos) << r.err;
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST(SimWeb, ServedRunGoesOnUntilCtrlCThenWritesWhatRan) {
    const auto out = std::filesystem::temp_directory_path() / ("sim_web_" + std::to_string(::getpid()));
    rigtest::ToolRun sim(
        {"sim", "--image", KEL_ELF_PATH, "--web", "127.0.0.1:0", "--no-plot", "--out", out.string()});
    ASSERT_TRUE(sim.wait_for("\n"));
    EXPECT_EQ(sim.out().rfind("web: http://127.0.0.1:", 0), 0u) << "the address comes first: " << sim.out();
    ASSERT_TRUE(sim.wait_for("tilt, poll")) << sim.out();
    EXPECT_NE(sim.out().find("until Ctrl-C (an hour at most) from a 10.0 deg tilt"), std::string::npos)
        << "no length is announced for a run without --duration: " << sim.out();
    // Paced to the wall clock: the boot's 4 s of virtual time, then some of the run.
    ASSERT_TRUE(sim.wait_for("poll_hz=")) << sim.err();  // a status line of the run, after the boot
    sim.interrupt();
    const auto r = sim.finish();
    EXPECT_EQ(r.code, 128 + SIGINT) << r.err;
    const auto at = r.out.find("summary: sim_s=");
    ASSERT_NE(at, std::string::npos) << r.out;
    const double sim_s = std::stod(r.out.substr(at + 15));
    EXPECT_GT(sim_s, 0.0);
    EXPECT_LT(sim_s, 60.0) << "Ctrl-C ends a served run that has no duration";
    const auto wrote = r.out.find("telemetry.csv (");
    ASSERT_NE(wrote, std::string::npos) << r.out;
    const long rows = std::stol(r.out.substr(wrote + 15));
    EXPECT_GT(rows, 0);
    std::ifstream csv(out / "telemetry.csv");
    const long lines = std::count(std::istreambuf_iterator<char>(csv), {}, '\n');
    EXPECT_EQ(lines, rows + 1);
    std::filesystem::remove_all(out);
}

}  // namespace
