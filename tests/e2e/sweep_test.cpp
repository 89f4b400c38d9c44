// `rig sweep` end to end on the real image: runs in parallel with progress, an interrupted sweep goes
// on without redoing finished points, and the same sweep through GNU parallel (--emit-jobs, --collect)
// gives the same CSV.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

#include "tests/host/run_tool.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) v.push_back(line);
    std::sort(v.begin(), v.end());
    return v;
}

std::map<std::string, fs::file_time_type> finished_runs(const fs::path& dir) {
    std::map<std::string, fs::file_time_type> m;
    for (const auto& e : fs::directory_iterator(dir / "runs")) {
        if (fs::exists(e.path() / "summary.txt"))
            m[e.path().filename()] = fs::last_write_time(e.path() / "summary.txt");
    }
    return m;
}

class Sweep : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::path(::testing::TempDir()) / ("rig_sweep_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        plan = (root / "grid.json").string();
        std::ofstream(plan) << R"({"image": ")" KEL_ELF_PATH R"(", "duration_s": 0.5,
            "axes": {"damping_nms": [0.5, 1.5, 3], "rate": [50, 100, 150]},
            "heatmap": {"x": "damping_nms", "y": "rate", "z": "roll_max_deg"}})";
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
    std::string plan;
};

TEST_F(Sweep, InterruptedSweepGoesOnWithoutRedoingFinishedPoints) {
    const fs::path out = root / "local";
    {
        rigtest::ToolRun run({"sweep", plan, "--out", out.string(), "--jobs", "2"});
        ASSERT_TRUE(run.wait_for("]  2/9 points")) << run.out() << run.err();
        run.interrupt();
        const auto r = run.finish();
        EXPECT_EQ(r.code, 130) << r.out << r.err;
        EXPECT_NE(r.err.find("rerun the same command to go on"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("ETA"), std::string::npos) << r.err;
    }
    const auto before = finished_runs(out);
    ASSERT_GE(before.size(), 2u);
    ASSERT_LT(before.size(), 9u);
    EXPECT_NE(rigtest::read_text(out / "results.csv").find(",missing"), std::string::npos);

    const auto r = rigtest::run_tool({"sweep", plan, "--out", out.string(), "--jobs", "4"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("9 points (" + std::to_string(before.size()) + " finished before), " +
                         std::to_string(9 - before.size()) + " to run on 4 jobs"),
              std::string::npos)
        << r.out;
    const auto after = finished_runs(out);
    EXPECT_EQ(after.size(), 9u);
    for (const auto& [id, time] : before) EXPECT_EQ(after.at(id), time) << id << " ran again";
    const auto rows = sorted_lines(rigtest::read_text(out / "results.csv"));
    ASSERT_EQ(rows.size(), 10u);
    for (const auto& row : rows) {
        if (row.rfind("id,", 0) == 0) {
            EXPECT_EQ(row.rfind("id,damping_nms,rate,status,", 0), 0u) << row;
        } else {
            EXPECT_NE(row.find(",ok,"), std::string::npos) << row;
        }
    }
    EXPECT_GT(fs::file_size(out / "heatmap.png"), 1000u);
}

TEST_F(Sweep, EmittedJobsThroughGnuParallelGiveTheSameCsv) {
    ASSERT_FALSE(std::string(GNU_PARALLEL).empty())
        << "GNU parallel is not installed (Debian package parallel)";
    const fs::path local = root / "local", batch = root / "batch";
    const auto r = rigtest::run_tool({"sweep", plan, "--out", local.string(), "--jobs", "4"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    const auto jobs = rigtest::run_tool({"sweep", plan, "--out", batch.string(), "--emit-jobs"});
    ASSERT_EQ(jobs.code, 0) << jobs.err;
    EXPECT_EQ(sorted_lines(jobs.out).size(), 9u);
    EXPECT_EQ(rigtest::read_text(batch / "jobs.txt"), jobs.out);
    // As the folder's README says: the lines run from the folder.
    const std::string cmd = "cd '" + batch.string() + "' && " + std::string(GNU_PARALLEL) +
                            " --will-cite -j 4 < jobs.txt > " + (root / "parallel.log").string() + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << rigtest::read_text(root / "parallel.log");
    // Nothing left to emit once they ran.
    EXPECT_EQ(rigtest::run_tool({"sweep", plan, "--out", batch.string(), "--emit-jobs"}).out, "");

    const auto c = rigtest::run_tool({"sweep", "--collect", batch.string()});
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    EXPECT_NE(c.out.find("collected=9 failed=0 missing=0"), std::string::npos) << c.out;
    EXPECT_EQ(rigtest::read_text(batch / "results.csv"), rigtest::read_text(local / "results.csv"));
    for (const auto& [id, time] : finished_runs(local)) {
        EXPECT_EQ(rigtest::read_text(batch / "runs" / id / "telemetry.csv"),
                  rigtest::read_text(local / "runs" / id / "telemetry.csv"))
            << id;
        EXPECT_NE(rigtest::read_text(batch / "runs" / id / "log.txt").find("summary: "), std::string::npos)
            << id;
    }
}

TEST_F(Sweep, CollectNamesWhatIsMissing) {
    const fs::path batch = root / "batch";
    ASSERT_EQ(rigtest::run_tool({"sweep", plan, "--out", batch.string(), "--emit-jobs"}).code, 0);
    const auto c = rigtest::run_tool({"sweep", "--collect", batch.string()});
    EXPECT_EQ(c.code, 1);
    EXPECT_NE(c.err.find("9 points have no finished run yet"), std::string::npos) << c.err;
    const auto none = rigtest::run_tool({"sweep", "--collect", root.string()});
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("no sweep.json there"), std::string::npos) << none.err;
}

// Plans whose axes repeat a point, by value or by a file's contents under another name: each distinct
// point runs once, the repeats are counted, and results.csv has a row per distinct point.
TEST_F(Sweep, RepeatedPointsRunOnce) {
    const std::string a = (root / "a.json").string(), b = (root / "b.json").string();
    for (const auto& f : {a, b})
        std::ofstream(f) << R"({"events": [{"at_s": 0.2, "type": "impulse", "nms": 0.05}]})";
    struct Case {
        std::string axes;
        std::size_t runs, repeats;
    };
    const std::vector<Case> cases = {
        {R"({"rate": [50, 50]})", 1, 1},
        {R"({"seed": {"from": 0, "to": 1, "steps": 4}})", 2, 2},
        {R"({"scenario": [")" + a + R"(", ")" + b + R"("]})", 1, 1},
    };
    int k = 0;
    for (const auto& c : cases) {
        const fs::path out = root / ("dup" + std::to_string(k++));
        const std::string p = (root / "dup.json").string();
        std::ofstream(p) << R"({"image": ")" KEL_ELF_PATH R"(", "duration_s": 0.3, "axes": )" << c.axes
                         << "}";
        const auto r = rigtest::run_tool({"sweep", p, "--out", out.string(), "--jobs", "2"});
        ASSERT_EQ(r.code, 0) << c.axes << r.out << r.err;
        EXPECT_NE(r.out.find(std::to_string(c.repeats) + " repeated points dropped"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("failed=0 missing=0 repeats=" + std::to_string(c.repeats)), std::string::npos)
            << r.out;
        EXPECT_EQ(finished_runs(out).size(), c.runs) << c.axes;
        EXPECT_EQ(sorted_lines(rigtest::read_text(out / "results.csv")).size(), c.runs + 1) << c.axes;
    }
}

// A failed point is counted once, the same way in the summary line, results.csv and --collect.
TEST_F(Sweep, AFailureIsReportedAlikeEverywhere) {
    const fs::path out = root / "fail";
    ASSERT_EQ(rigtest::run_tool({"sweep", plan, "--out", out.string(), "--emit-jobs"}).code, 0);
    std::ifstream ids(out / "ids.txt");
    std::string victim;
    std::getline(ids, victim);
    // A folder in the way of the run's summary.txt: that run cannot finish.
    fs::create_directories(out / "runs" / victim / "summary.txt" / "x");
    const auto r = rigtest::run_tool({"sweep", plan, "--out", out.string(), "--jobs", "4"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("sweep: points=9 ran=8 failed=1 missing=0"), std::string::npos) << r.out;
    const auto rows = sorted_lines(rigtest::read_text(out / "results.csv"));
    std::size_t failed_rows = 0;
    for (const auto& row : rows) failed_rows += row.find(",failed (exit ") != std::string::npos;
    EXPECT_EQ(failed_rows, 1u) << rigtest::read_text(out / "results.csv");
    EXPECT_NE(rigtest::read_text(out / "results.csv").find(victim + ",0.5,50,failed (exit "),
              std::string::npos);
    const auto c = rigtest::run_tool({"sweep", "--collect", out.string()});
    EXPECT_EQ(c.code, 1);
    EXPECT_NE(c.out.find("collected=8 failed=1 missing=0"), std::string::npos) << c.out;
}

// A run's claim keeps its point to it: emitting again leaves live claims out and says so, a stale one
// (its process gone, or its time passed) is emitted again, and a job line on a live claim runs nothing.
TEST_F(Sweep, ClaimedPointsAreLeftToTheirRun) {
    const fs::path out = root / "claims";
    const auto first = rigtest::run_tool({"sweep", plan, "--out", out.string(), "--emit-jobs"});
    ASSERT_EQ(first.code, 0) << first.err;
    std::vector<std::string> ids;
    {
        std::ifstream in(out / "ids.txt");
        for (std::string id; std::getline(in, id);) ids.push_back(id);
    }
    ASSERT_EQ(ids.size(), 9u);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const long now = static_cast<long>(std::time(nullptr));
    auto claim = [&](const std::string& id, const std::string& h, long pid, long until) {
        fs::create_directories(out / "runs" / id);
        std::ofstream(out / "runs" / id / "claim")
            << "host=" << h << " pid=" << pid << " start_unix=" << now - 5 << " until_unix=" << until << "\n";
    };
    claim(ids[0], host, ::getpid(), now + 600);       // this test: alive
    claim(ids[1], "another-node", 12345, now + 600);  // another node, in time
    claim(ids[2], host, 0x7ffffff0, now + 600);       // no such process
    claim(ids[3], "another-node", 12345, now - 1);    // its time has passed
    const auto again = rigtest::run_tool({"sweep", plan, "--out", out.string(), "--emit-jobs"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(sorted_lines(again.out).size(), 7u) << again.out;
    EXPECT_EQ(again.out.find(ids[0]), std::string::npos);
    EXPECT_EQ(again.out.find(ids[1]), std::string::npos);
    EXPECT_NE(again.out.find(ids[2]), std::string::npos);
    EXPECT_NE(again.out.find(ids[3]), std::string::npos);
    EXPECT_NE(again.err.find("2 points are claimed by runs still going"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("2 points hold a stale claim"), std::string::npos) << again.err;

    // The first line, run by hand while its point is claimed: nothing runs.
    const std::string line = sorted_lines(first.out).front();
    const std::string id = line.substr(line.find("runs/") + 5, 16);
    claim(id, host, ::getpid(), now + 600);
    std::ofstream(out / "line.sh") << line << "\n";
    const std::string cmd = "cd '" + out.string() + "' && sh line.sh > line.log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << rigtest::read_text(out / "line.log");
    EXPECT_NE(rigtest::read_text(out / "line.log").find("is claimed by"), std::string::npos)
        << rigtest::read_text(out / "line.log");
    EXPECT_FALSE(fs::exists(out / "runs" / id / "summary.txt"));
}

TEST_F(Sweep, PlanInputsAreCheckedBeforeAnyRun) {
    struct Case {
        std::string plan;
        const char* says;
    };
    const std::vector<Case> cases = {
        {R"({"image": "/nonexistent/kel.elf", "axes": {"seed": [1]}})", "\"image\""},
        {R"({"image": ")" KEL_ELF_PATH R"(", "params": "/nonexistent/rig.json", "axes": {"seed": [1]}})",
         "\"params\""},
        {R"({"image": ")" KEL_ELF_PATH R"(", "tilt_deg": 89, "axes": {"seed": [1]}})",
         "inside the end stops"},
    };
    int k = 0;
    for (const auto& c : cases) {
        const std::string p = (root / ("bad" + std::to_string(k) + ".json")).string();
        const fs::path out = root / ("bad" + std::to_string(k++));
        std::ofstream(p) << c.plan;
        const auto r = rigtest::run_tool({"sweep", p, "--out", out.string()});
        EXPECT_EQ(r.code, 2) << c.plan << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out / "runs") && !fs::is_empty(out / "runs")) << c.plan;
    }
}

TEST_F(Sweep, AHeatmapOfAFigureTheRunsLackIsRefusedByName) {
    const std::string p = (root / "z.json").string();
    std::ofstream(p) << R"({"image": ")" KEL_ELF_PATH R"(", "duration_s": 0.3,
        "axes": {"rate": [50, 100], "seed": [1, 2]}, "heatmap": {"x": "rate", "y": "seed", "z": "no_such_figure"}})";
    const auto r = rigtest::run_tool({"sweep", p, "--out", (root / "z").string(), "--jobs", "4"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(
        r.out.find("no heatmap: \"z\" = \"no_such_figure\" is not a figure of the runs; results.csv has "),
        std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(root / "z" / "heatmap.png"));
}

}  // namespace
