// The sweep plan: what it accepts and refuses, the points it expands to (grid order, a seeded sample),
// the `rig sim` command of a point, and the CSV built from the runs' summaries.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <ostream>

#include <unistd.h>

#include "host/sweep/sweep_results.hpp"
#include "host/sweep/sweep_plan.hpp"

namespace {

using rig::sweep::PlanError;
using rig::sweep::SweepPlan;

std::vector<std::string> shown(const rig::sweep::Point& p) {
    std::vector<std::string> v;
    for (const auto& x : p.values) v.push_back(x.shown());
    return v;
}

TEST(SweepPlan, GridVariesTheLastAxisFastest) {
    const auto s = SweepPlan::from_json_text(R"({"duration_s": 5,
        "axes": {"damping_nms": [0.5, 1.5], "rate": {"from": 50, "to": 150, "steps": 3}, "seed": [1]}})");
    EXPECT_EQ(s.duration_s, 5.0);
    const auto p = s.points();
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(shown(p[0]), (std::vector<std::string>{"0.5", "50", "1"}));
    EXPECT_EQ(shown(p[1]), (std::vector<std::string>{"0.5", "100", "1"}));
    EXPECT_EQ(shown(p[5]), (std::vector<std::string>{"1.5", "150", "1"}));
}

TEST(SweepPlan, SampleIsFixedByItsSeedAndStaysInsideTheRanges) {
    const std::string text = R"({"axes": {"damping_nms": {"from": 0.2, "to": 2}, "rate": [50, "max"],
                                 "seed": {"from": 1, "to": 1000}}, "sample": {"count": 40, "seed": 7}})";
    const auto a = SweepPlan::from_json_text(text).points();
    const auto b = SweepPlan::from_json_text(text).points();
    ASSERT_EQ(a.size(), 40u);
    bool both_rates = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(shown(a[i]), shown(b[i]));
        EXPECT_GE(*a[i].values[0].number, 0.2);
        EXPECT_LE(*a[i].values[0].number, 2.0);
        EXPECT_EQ(*a[i].values[2].number, std::round(*a[i].values[2].number));
        both_rates = both_rates || a[i].values[1].text == "max";
    }
    EXPECT_TRUE(both_rates);
    const auto other =
        SweepPlan::from_json_text(
            R"({"axes": {"damping_nms": {"from": 0.2, "to": 2}}, "sample": {"count": 3, "seed": 8}})")
            .points();
    EXPECT_NE(shown(other[0]), shown(a[0]));
}

TEST(SweepPlan, PointCommandCarriesEveryInput) {
    const auto s = SweepPlan::from_json_text(R"({"duration_s": 8, "tilt_deg": 5, "params": "rig.json",
        "axes": {"inertia_kgm2": [0.2], "rate": ["max"], "seed": [3], "gains": [{"outer_kp": 2, "inner_kd": 0.25}]}})");
    const auto p = s.points();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].values[3].text, "inner_kd=0.25 outer_kp=2");
    EXPECT_EQ(rig::sweep::gain_make_options(p[0].values[3].text),
              (std::vector<std::string>{"PID_INNER_KD=0.25", "PID_OUTER_KP=2"}));
    const std::map<std::string, std::string> images = {{"inner_kd=0.25 outer_kp=2", "build/v/kel.elf"}};
    EXPECT_EQ(
        rig::sweep::shell_join(rig::sweep::sim_arguments(s, p[0], "out/runs/x", images)),
        "sim --out out/runs/x --no-plot --image build/v/kel.elf --duration 8 --tilt 5 --params rig.json "
        "--param inertia_kgm2=0.2 --rate max --seed 3");
    EXPECT_EQ(rig::sweep::shell_join({"a b", "it's", "plain"}), "'a b' 'it'\\''s' plain");
}

TEST(SweepPlan, PointIdFollowsTheInputsAndTheFilesContents) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "sweep_id";
    std::filesystem::create_directories(dir);
    const std::string rig = (dir / "rig.json").string();
    std::ofstream(rig) << R"({"damping_nms": 1})";
    const auto s = SweepPlan::from_json_text(R"({"params": ")" + rig + R"(", "axes": {"seed": [1, 2]}})");
    const auto p = s.points();
    const std::string a = rig::sweep::point_id(s, p[0], {}), b = rig::sweep::point_id(s, p[1], {});
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, rig::sweep::point_id(s, p[0], {}));
    std::ofstream(rig) << R"({"damping_nms": 2})";  // the rig file changed: the run is not reused
    EXPECT_NE(a, rig::sweep::point_id(s, p[0], {}));
}

struct Refusal {
    const char* json;
    const char* says;
    friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.json; }
};
class SweepPlanRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(SweepPlanRefusal, NamesWhatWasWrong) {
    try {
        SweepPlan::from_json_text(GetParam().json);
        FAIL() << "accepted";
    } catch (const PlanError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().says), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, SweepPlanRefusal,
    ::testing::Values(
        Refusal{"{}", "\"axes\" is missing"}, Refusal{"[]", "expected a JSON object"},
        Refusal{R"({"axes": {"dampng": [1]}})", "\"dampng\" is not an axis; axes: rate, seed"},
        Refusal{R"({"axes": {"damping_nms": [20]}})", "axis \"damping_nms\": value 20: must be in [0, 10]"},
        Refusal{R"({"axes": {"damping_nms": []}})", "no values"},
        Refusal{R"({"axes": {"rate": [0]}})", "from 0.1 to 1000, or \"max\""},
        Refusal{R"({"axes": {"rate": [0.05]}})", "from 0.1 to 1000, or \"max\""},
        Refusal{R"({"axes": {"seed": [1]}, "heatmap": {"x": "seed", "y": "seed", "z": "roll`touch PWNED`"}})",
                "\"z\" = \"roll`touch PWNED`\": the name of a figure"},
        Refusal{R"({"axes": {"rate": ["fast"]}})", "\"fast\""},
        Refusal{R"({"axes": {"seed": [1.5]}})", "a whole number"},
        Refusal{R"({"axes": {"damping_nms": {"from": 0, "to": 2, "steps": 0}}})", "\"steps\" = 0"},
        Refusal{R"({"axes": {"damping_nms": {"from": 0}}})", "needs numbers \"from\" and \"to\""},
        Refusal{R"({"axes": {"gains": [{"outer_kq": 2}]}})", "\"outer_kq\" is not a controller option"},
        Refusal{R"({"axes": {"scenario": ["/nonexistent.json"]}})", "no such file"},
        Refusal{R"({"axes": {"seed": [1]}, "heatmap": {"x": "seed", "y": "rate"}})",
                "\"rate\" is not one of the sweep's axes"},
        Refusal{R"({"axes": {"seed": [1], "rate": ["max"]}, "heatmap": {"x": "seed", "y": "rate"}})",
                "not a number (max)"},
        Refusal{R"({"axes": {"seed": [1]}, "sample": {"count": 0}})", "\"sample\""},
        Refusal{R"({"axes": {"seed": [1]}, "duration_s": 0})", "\"duration_s\" = 0"},
        Refusal{R"({"axes": {"seed": [1]}, "extra": 1})", "\"extra\" is unknown"}));

TEST(SweepResults, SummaryFiguresWithoutWallTimeAndOnlyWhenComplete) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "sweep_summary";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& text) { std::ofstream(dir / "summary.txt") << text; };
    EXPECT_FALSE(rig::sweep::read_run_summary(dir.string()));
    write("boot: boot_s=4.011\n");  // cut off before the summary
    EXPECT_FALSE(rig::sweep::read_run_summary(dir.string()));
    write("boot: boot_s=4.011\nsummary: sim_s=3.000 wall_s=1.2 poll_hz=50.00 interrupted=1\n");
    EXPECT_FALSE(rig::sweep::read_run_summary(dir.string()));
    write("boot: boot_s=4.011\nresponse: settle_s=never\nsummary: sim_s=3.000 wall_s=1.2 poll_hz=50.00\n");
    const auto f = rig::sweep::read_run_summary(dir.string());
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, (rig::sweep::Figures{
                      {"boot_s", "4.011"}, {"settle_s", "never"}, {"sim_s", "3.000"}, {"poll_hz", "50.00"}}));

    const auto s = SweepPlan::from_json_text(R"({"axes": {"seed": [1, 2]}})");
    const auto points = s.points();
    const std::vector<rig::sweep::Row> rows = {{"aa", &points[0], "ok", *f},
                                               {"bb", &points[1], "missing", {}}};
    EXPECT_EQ(
        rig::sweep::results_csv(s, rows),
        "id,seed,status,boot_s,settle_s,sim_s,poll_hz\naa,1,ok,4.011,never,3.000,50.00\nbb,2,missing,,,,\n");
}

}  // namespace

namespace {

namespace fs = std::filesystem;

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "|";
    return s;
}

// Words through shell_join and back through a real sh: what the job line's command receives.
std::vector<std::string> through_sh(const std::vector<std::string>& words) {
    const auto dir = fs::path(::testing::TempDir()) / ("sweep_sh_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto out = dir / "argv";
    const std::string line = "printf '%s\\0' " + rig::sweep::shell_join(words) + " > '" + out.string() + "'";
    std::ofstream(dir / "line.sh") << line << "\n";
    EXPECT_EQ(std::system(("sh " + (dir / "line.sh").string()).c_str()), 0) << line;
    std::ifstream in(out, std::ios::binary);
    std::vector<std::string> back;
    for (std::string w; std::getline(in, w, '\0');) back.push_back(w);
    fs::remove_all(dir);
    return back;
}

TEST(SweepJobLine, WordsComeBackFromShUnchanged) {
    const std::vector<std::string> words = {
        "plain",          "two words", "it's",  "\"dq\"",      "`touch PWNED`",
        "$(touch PWNED)", "a;b&&c|d",  "$HOME", "back\\slash", "*",
        "~user",          "",          "-n"};
    const auto cwd = fs::current_path();
    EXPECT_EQ(joined(through_sh(words)), joined(words));
    EXPECT_FALSE(fs::exists(cwd / "PWNED"));
}

TEST(SweepJobLine, ALineBreakOrControlCharacterIsRefused) {
    for (const std::string bad : {"a\nb", "a\rb", "tab\there", "ctl\x01"}) {
        EXPECT_THROW(rig::sweep::shell_join({"sim", bad}), PlanError) << bad;
    }
    // and a plan naming such a file is refused before anything is written
    EXPECT_THROW(SweepPlan::from_json_text(R"({"params": "rig\njson", "axes": {"seed": [1]}})"), PlanError);
    EXPECT_THROW(SweepPlan::from_json_text(R"({"axes": {"scenario": ["a\nb.json"]}})"), PlanError);
}

TEST(SweepResults, NonFiniteOrHugeSummariesAreNoResult) {
    const auto dir = fs::path(::testing::TempDir()) / "sweep_nonfinite";
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct Case {
        const char* summary;
        bool finished;
    };
    const Case cases[] = {
        {"summary: sim_s=1.000 roll_max_deg=3.1 settle_s=never\n", true},
        {"summary: sim_s=1.000 roll_max_deg=nan\n", false},
        {"summary: sim_s=1.000 roll_max_deg=-nan\n", false},
        {"summary: sim_s=1.000 roll_max_deg=1e999\n", false},
        {"summary: sim_s=1.000 roll_max_deg=inf\n", false},
        {"response: settle_s=NaN\nsummary: sim_s=1.000\n", false},
    };
    for (const auto& c : cases) {
        std::ofstream(dir / "summary.txt", std::ios::trunc) << c.summary;
        EXPECT_EQ(rig::sweep::read_run_summary(dir.string()).has_value(), c.finished) << c.summary;
        EXPECT_EQ(rig::sweep::point_state(dir.string()).status, c.finished ? "ok" : "missing") << c.summary;
    }
    // A sparse summary far above the limit is refused by its size, not read.
    fs::resize_file(dir / "summary.txt", 2ull << 30);
    EXPECT_FALSE(rig::sweep::read_run_summary(dir.string()));
    // A failure marked by whoever ran the point wins over a summary it left.
    std::ofstream(dir / "summary.txt", std::ios::trunc) << "summary: sim_s=1.000\n";
    rig::sweep::mark_failed(dir.string(), 3);
    EXPECT_EQ(rig::sweep::point_state(dir.string()).status, "failed (exit 3)");
    rig::sweep::clear_failed(dir.string());
    EXPECT_EQ(rig::sweep::point_state(dir.string()).status, "ok");
    fs::remove_all(dir);
}

TEST(SweepPlan, SeedsAreReadExactlyUpTo64Bits) {
    const auto s =
        SweepPlan::from_json_text(R"({"axes": {"seed": [0, 9007199254740993, 18446744073709551615, 1e3]}})");
    EXPECT_EQ(joined(shown(s.points()[0])) + joined(shown(s.points()[1])) + joined(shown(s.points()[2])) +
                  joined(shown(s.points()[3])),
              "0|9007199254740993|18446744073709551615|1000|");
    const auto range = SweepPlan::from_json_text(
        R"({"axes": {"seed": {"from": 18446744073709551613, "to": 18446744073709551615, "steps": 3}}})");
    const auto p = range.points();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].values[0].shown(), "18446744073709551613");
    EXPECT_EQ(p[2].values[0].shown(), "18446744073709551615");
    for (const char* bad : {R"({"axes": {"seed": [18446744073709551616]}})", R"({"axes": {"seed": [-1]}})",
                            R"({"axes": {"seed": [2.5]}})"}) {
        EXPECT_THROW(SweepPlan::from_json_text(bad), PlanError) << bad;
    }
}

// Each plan's grid, and how many distinct points it leaves.
TEST(SweepPlan, RepeatedPointsAreDroppedAndCounted) {
    struct Case {
        const char* axes;
        std::size_t points, repeats;
    };
    const Case cases[] = {
        {R"({"rate": [50, 50]})", 1, 1},
        {R"({"rate": [50, 50.0, 100]})", 2, 1},
        {R"({"seed": {"from": 0, "to": 1, "steps": 4}})", 2, 2},
        {R"({"rate": [50, 50], "seed": [1, 1, 2]})", 2, 4},
        {R"({"gains": [{}, {}, {"outer_kp": 2}, {"outer_kp": 2.0}]})", 2, 2},
        {R"({"rate": ["max", "max"], "damping_nms": [0.5, 1]})", 2, 2},
        {R"({"rate": [50, 100]})", 2, 0},
    };
    for (const auto& c : cases) {
        std::size_t repeats = 99;
        const auto p = SweepPlan::from_json_text(std::string(R"({"axes": )") + c.axes + "}").points(&repeats);
        EXPECT_EQ(p.size(), c.points) << c.axes;
        EXPECT_EQ(repeats, c.repeats) << c.axes;
    }
}

TEST(SweepPlan, PointsRigSimWouldRefuseFailTheCheck) {
    const auto dir = fs::path(::testing::TempDir()) / ("sweep_check_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string narrow = (dir / "narrow.json").string();
    std::ofstream(narrow) << R"({"stop_deg": 20})";
    struct Case {
        std::string plan;
        const char* says;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {R"({"tilt_deg": 89, "axes": {"seed": [1]}})", "must lie inside the end stops, (-45, 45)"},
        {R"({"axes": {"tilt_deg": [10, 50]}})", "tilt_deg 50"},
        {R"({"tilt_deg": 30, "axes": {"stop_deg": [40, 25]}})", "tilt_deg 30 at stop_deg=25"},
        {R"({"tilt_deg": 25, "params": ")" + narrow + R"(", "axes": {"seed": [1]}})", "(-20, 20)"},
        {R"({"params": "/nonexistent/rig.json", "axes": {"seed": [1]}})", "\"params\""},
        {R"({"axes": {"inertia_kgm2": [1e-9], "damping_nms": [1.5]}})", "inertia_kgm2=1e-09 damping_nms=1.5"},
        {R"({"tilt_deg": 30, "axes": {"stop_deg": [40, 35]}})", ""},
    };
    for (const auto& c : cases) {
        const auto s = SweepPlan::from_json_text(c.plan);
        if (!*c.says) {
            EXPECT_NO_THROW(s.check_points(s.points())) << c.plan;
            continue;
        }
        try {
            s.check_points(s.points());
            ADD_FAILURE() << "accepted: " << c.plan;
        } catch (const PlanError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    fs::remove_all(dir);
}

TEST(SweepPlan, PointIdsHashContentsNotPaths) {
    const auto dir = fs::path(::testing::TempDir()) / ("sweep_ids_" + std::to_string(::getpid()));
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    for (const char* sub : {"a", "b"}) std::ofstream(dir / sub / "rig.json") << R"({"damping_nms": 1})";
    auto id_at = [&](const char* sub) {
        const auto s = SweepPlan::from_json_text(R"({"params": ")" + (dir / sub / "rig.json").string() +
                                                 R"(", "axes": {"seed": [1]}})");
        return rig::sweep::point_id(s, s.points()[0], {});
    };
    EXPECT_EQ(id_at("a"), id_at("b"));
    std::ofstream(dir / "b" / "rig.json") << R"({"damping_nms": 1.5})";
    EXPECT_NE(id_at("a"), id_at("b"));
    fs::remove_all(dir);
}

}  // namespace
