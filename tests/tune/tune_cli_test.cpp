// `rig tune` end to end on the real image, with budgets and runs small enough for CI: what it writes,
// its last line, a rerun that goes on from trials.csv, Ctrl-C, and the options it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/host/run_tool.hpp"

namespace {

namespace fs = std::filesystem;

std::size_t lines_of(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string last_line(const std::string& text) {
    const auto end = text.find_last_not_of('\n');
    const auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

class TuneCli : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::path(::testing::TempDir()) / ("rig_tune_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        scenario = (root / "poke.json").string();
        std::ofstream(scenario) << R"({"events": [{"at_s": 0.5, "type": "impulse", "nms": 0.1}]})";
    }
    void TearDown() override { fs::remove_all(root); }
    std::vector<std::string> tune(const fs::path& out, const std::string& budget) const {
        return {"tune",       "--scenario", scenario,     "--seeds",  "1",
                "--duration", "1",          "--budget",   budget,     "--jobs",
                "4",          "--out",      out.string(), "--bounds", "outer_kp=2:4"};
    }
    fs::path root;
    std::string scenario;
};

TEST_F(TuneCli, WritesTheTunedImageAndReportAndARerunGoesOn) {
    const fs::path out = root / "t";
    const auto r = rigtest::run_tool(tune(out, "3"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string last = last_line(r.out);
    const std::regex form(
        R"(tune: trials=(\d+) runs=2 best_score_deg=([0-9.]+) default_score_deg=([0-9.]+) )"
        R"(gains=outer_kp:[0-9.]+,outer_ki:[0-9.e-]+,outer_kd:[0-9.e-]+,inner_kp:[0-9.e-]+,inner_kd:[0-9.e-]+ holds=[01])");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(last, m, form)) << last;
    EXPECT_LE(std::stod(m[2]), std::stod(m[3])) << "the best is at least as good as the default";
    const std::size_t trials = std::stoul(m[1]);
    EXPECT_GE(trials, 1u);
    EXPECT_LE(trials, 3u);
    EXPECT_EQ(lines_of(rigtest::read_text(out / "trials.csv")), trials + 1);
    EXPECT_EQ(rigtest::read_text(out / "trials.csv")
                  .rfind("trial,outer_kp,outer_ki,outer_kd,inner_kp,inner_kd,score,holds,"
                         "score_release-s1,score_poke-s1\n0,3,1,0.3,1,0.3,",
                         0),
              0u);
    EXPECT_TRUE(std::regex_match(rigtest::read_text(out / "gains.txt"),
                                 std::regex(R"(PID_OUTER_KP=\S+ PID_OUTER_KI=\S+ PID_OUTER_KD=\S+ )"
                                            R"(PID_INNER_KP=\S+ PID_INNER_KD=\S+\n)")))
        << rigtest::read_text(out / "gains.txt");
    EXPECT_EQ(rigtest::read_text(out / "kel.elf").substr(0, 4),
              "\x7f"
              "ELF");
    EXPECT_GT(fs::file_size(out / "report.png"), 10000u);
    EXPECT_NE(rigtest::read_text(out / "tune.txt").find(last), std::string::npos);
    EXPECT_NE(r.out.find("rig flash " + (out / "kel.elf").string()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rig sim --image " + (out / "kel.elf").string() + " --web 0"), std::string::npos);

    // The same command again: every point from trials.csv, nothing run, the same result.
    const auto again = rigtest::run_tool(tune(out, "3"));
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_NE(again.out.find(std::to_string(trials) + " trials already in"), std::string::npos) << again.out;
    EXPECT_EQ(last_line(again.out), last);
    EXPECT_EQ(lines_of(rigtest::read_text(out / "trials.csv")), trials + 1);

    // Another rig is another setup: refused, the folder left as it was.
    const fs::path rig = root / "rig.json";
    std::ofstream(rig) << R"({"damping_nms": 0.5})";
    auto other = tune(out, "3");
    other.insert(other.end(), {"--params", rig.string()});
    const auto refused = rigtest::run_tool(other);
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("holds the trials of another setup"), std::string::npos) << refused.err;
}

TEST_F(TuneCli, CtrlCKeepsTheBestSoFar) {
    const fs::path out = root / "i";
    rigtest::ToolRun run(tune(out, "200"));
    ASSERT_TRUE(run.wait_for("trials  best")) << run.out() << run.err();
    run.interrupt();
    const auto r = run.finish();
    EXPECT_EQ(r.code, 130) << r.out << r.err;
    EXPECT_NE(r.err.find("the same command goes on"), std::string::npos) << r.err;
    EXPECT_EQ(last_line(r.out).rfind("tune: trials=", 0), 0u) << r.out;
    EXPECT_TRUE(fs::exists(out / "kel.elf"));
    EXPECT_TRUE(fs::exists(out / "gains.txt"));
    EXPECT_NE(rigtest::read_text(out / "tune.txt").find("(interrupted)"), std::string::npos);
}

TEST_F(TuneCli, RefusesOptionsThatCannotWork) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--bounds", "outer_kp=3"}, "--bounds 'outer_kp=3': give NAME=LO:HI"},
        {{"--free", "gain"}, "'gain' is not a controller option; known: outer_kp"},
        {{"--bounds", "channel_min=1000:2000"}, "add --free channel_min"},
        {{"--scenario", "/nonexistent.json"}, "--scenario '/nonexistent.json': no such file"},
        {{"--params", "/nonexistent.json"}, "--params '/nonexistent.json': no such file"},
        {{"--objective", "mean"}, "--objective"},
        {{"--budget", "0"}, "--budget"},
        {{"--rate", "0"}, "--rate '0': polls per second in (0, 1000], or 'max'"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"tune", "--out", (root / "x").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = rigtest::run_tool(args);
        EXPECT_EQ(r.code, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(root / "x" / "trials.csv"));
    }
}

}  // namespace
