// A sweep's job folder on real batch machinery: submitted to a one-node Slurm cluster (munged,
// slurmctld and slurmd on loopback, made by tests/cluster/with_slurm) and, bundled, run in a mount
// namespace that hides the checkout and the system's copies of the libraries rig ships; both collected
// and compared byte for byte with a local sweep. And a copied build tree finds the same point ids.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/host/run_tool.hpp"

namespace {

namespace fs = std::filesystem;

// sh -c COMMAND with its output in log; returns the exit code.
int shell(const std::string& command, const fs::path& log) {
    const std::string line = "{ " + command + " ; } > '" + log.string() + "' 2>&1";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In a chroot (CI's fresh Debian root is one) the root directory is no mount of its own: unshare cannot
// make a namespace's mounts private there, and slurmd does not start. Those two tests need a machine's
// real root; `make test-cluster` runs them there.
bool root_is_a_mount() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, mount_point;
        if (fields >> id >> parent >> dev >> root >> mount_point && mount_point == "/") return true;
    }
    return false;
}
constexpr const char* kNeedsARealRoot =
    "the root directory is not a mount here (a chroot): this test needs a machine's own root";

std::vector<std::string> run_ids(const fs::path& dir) {
    std::vector<std::string> ids;
    for (const auto& e : fs::directory_iterator(dir / "runs")) {
        if (fs::exists(e.path() / "summary.txt")) ids.push_back(e.path().filename());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// What a local sweep wrote, byte for byte: results.csv, heatmap.png and every run's telemetry.csv.
void expect_same_results(const fs::path& batch, const fs::path& local) {
    EXPECT_EQ(rigtest::read_text(batch / "results.csv"), rigtest::read_text(local / "results.csv"));
    EXPECT_TRUE(rigtest::read_text(batch / "heatmap.png") == rigtest::read_text(local / "heatmap.png"))
        << "heatmap.png differs";
    const auto ids = run_ids(local);
    EXPECT_EQ(run_ids(batch), ids);
    for (const auto& id : ids)
        EXPECT_EQ(rigtest::read_text(batch / "runs" / id / "telemetry.csv"),
                  rigtest::read_text(local / "runs" / id / "telemetry.csv"))
            << id;
}

class Cluster : public ::testing::Test {
  protected:
    // One local sweep of a tiny plan for all the tests to compare with.
    static void SetUpTestSuite() {
        root_ = fs::path(::testing::TempDir()) / ("rig_cluster_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        plan_ = (root_ / "plan.json").string();
        std::ofstream(plan_) << R"({"image": ")" KEL_ELF_PATH R"(", "duration_s": 0.5,
            "axes": {"rate": [50, 100], "seed": [1, 2]},
            "heatmap": {"x": "rate", "y": "seed", "z": "roll_max_deg"}})";
        local_result_ =
            rigtest::run_tool({"sweep", plan_, "--out", (root_ / "local").string(), "--jobs", "4"});
    }
    static void TearDownTestSuite() { fs::remove_all(root_); }
    void SetUp() override { ASSERT_EQ(local_result_.code, 0) << local_result_.out << local_result_.err; }

    static fs::path root_;
    static std::string plan_;
    static rigtest::ToolResult local_result_;
};
fs::path Cluster::root_;
std::string Cluster::plan_;
rigtest::ToolResult Cluster::local_result_;

TEST_F(Cluster, SlurmArrayRunsTheJobFolderAsWritten) {
    const fs::path job = root_ / "slurm-job";
    const auto e =
        rigtest::run_tool({"sweep", plan_, "--emit-slurm", job.string(), "--bundle", "--per-task", "3"});
    ASSERT_EQ(e.code, 0) << e.err;
    EXPECT_NE(e.err.find("2 tasks of up to 3 points"), std::string::npos) << e.err;
    const std::string script = rigtest::read_text(job / "sweep.sbatch");
    EXPECT_EQ(script.rfind("#!/bin/bash\n", 0), 0u) << script;
    for (const char* line : {"#SBATCH --array=1-2\n", "#SBATCH --cpus-per-task=1\n", "#SBATCH --mem=64M\n",
                             "#SBATCH --time=0-00:05:00\n", "set -euo pipefail\n"})
        EXPECT_NE(script.find(line), std::string::npos) << line;

    if (!root_is_a_mount()) GTEST_SKIP() << kNeedsARealRoot;

    // As the folder's README says: submit from the folder. A task past the end of jobs.txt, and a
    // submission from another folder, fail rather than succeed doing nothing.
    const fs::path log = root_ / "slurm.log";
    const std::string steps = "cd '" + job.string() +
                              "' && sbatch --wait sweep.sbatch"
                              " && ! sbatch --wait --array=9 sweep.sbatch"
                              " && cd / && ! sbatch --wait '" +
                              (job / "sweep.sbatch").string() + "'";
    const int rc =
        shell("'" WITH_SLURM "' '" + (root_ / "slurm").string() + "' sh -c \"" + steps + "\"", log);
    ASSERT_EQ(rc, 0) << rigtest::read_text(log);
    std::string task_logs;
    for (const auto& f : fs::directory_iterator(job / "slurm-logs"))
        task_logs += rigtest::read_text(f.path());
    EXPECT_NE(task_logs.find("task 9: jobs.txt has no line 25 (it has 4)"), std::string::npos) << task_logs;
    for (const auto& id : run_ids(root_ / "local"))
        EXPECT_NE(rigtest::read_text(job / "runs" / id / "log.txt").find("summary: "), std::string::npos)
            << id;

    const auto c = rigtest::run_tool({"sweep", "--collect", job.string()});
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    EXPECT_NE(c.out.find("collected=4 failed=0 missing=0"), std::string::npos) << c.out;
    expect_same_results(job, root_ / "local");
}

// The bundled folder in a mount namespace where the checkout is an empty tmpfs and every library the
// bundle ships reads as an empty file at its system path: only what the folder holds can run.
TEST_F(Cluster, BundledFolderRunsWithoutTheCheckoutOrTheSystemLibraries) {
    const fs::path job = root_ / "bundle";
    ASSERT_EQ(rigtest::run_tool({"sweep", plan_, "--emit-jobs", "--out", job.string(), "--bundle"}).code, 0);
    ASSERT_TRUE(fs::exists(job / "bin/lib/libunicorn.so.2")) << "libunicorn is not in the bundle";
    if (!root_is_a_mount()) GTEST_SKIP() << kNeedsARealRoot;
    // unshare makes the new namespace's mounts private: none of these reach the system.
    std::ofstream(root_ / "hidden.sh")
        << "set -e\n"
           "mount -t tmpfs none '" RIG_SOURCE_DIR
           "'\n"
           "for f in bin/lib/*; do\n"
           "  for d in /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu; do\n"
           "    if [ -e \"$d/${f##*/}\" ]; then mount --bind /dev/null "
           "\"$(readlink -f \"$d/${f##*/}\")\"; fi\n"
           "  done\n"
           "done\n"
           "[ ! -e '" RIG_SOURCE_DIR
           "/Makefile' ]\n"
           "[ ! -s /usr/lib/x86_64-linux-gnu/libunicorn.so.2 ]\n"
           // The sanitizers' symbolizer is a system program: it cannot start in there.
           "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}symbolize=0\"\n"
           "sh -e jobs.txt\n"
           "bin/rig sweep --collect .\n";
    const fs::path log = root_ / "bundle.log";
    const int rc = shell(
        "cd '" + job.string() + "' && unshare --mount sh '" + (root_ / "hidden.sh").string() + "'", log);
    ASSERT_EQ(rc, 0) << rigtest::read_text(log);
    EXPECT_NE(rigtest::read_text(log).find("collected=4 failed=0 missing=0"), std::string::npos)
        << rigtest::read_text(log);
    // gnuplot is the system's, and could not run in there: the heatmap is drawn on collecting here.
    ASSERT_EQ(rigtest::run_tool({"sweep", "--collect", job.string()}).code, 0);
    expect_same_results(job, root_ / "local");
}

// A copy of the build tree (the rig tool and its default image, at the same relative places) and of the
// plan's files elsewhere: the same ids, so the copied sweep finds its runs and runs nothing again.
TEST_F(Cluster, CopiedBuildTreeFindsTheSameRuns) {
    const fs::path tool = RIG_TOOL, image = KEL_ELF_PATH;
    const fs::path common = [&] {
        fs::path c;
        auto a = tool.begin(), b = image.begin();
        for (; a != tool.end() && b != image.end() && *a == *b; ++a, ++b) c /= *a;
        return c;
    }();
    const fs::path tree = root_ / "tree", copy = root_ / "copy";
    for (const auto& [from, rel] :
         {std::pair{tool, fs::relative(tool, common)}, std::pair{image, fs::relative(image, common)}}) {
        fs::create_directories((tree / rel).parent_path());
        fs::copy_file(from, tree / rel);
    }
    std::ofstream(tree / "rig.json") << R"({"damping_nms": 1.5})";
    std::ofstream(tree / "poke.json") << R"({"events": [{"at_s": 0.2, "type": "impulse", "nms": 0.05}]})";
    std::ofstream(tree / "plan.json") << R"({"duration_s": 0.3, "params": "rig.json",
        "axes": {"rate": [50, 100], "scenario": ["poke.json"]}})";
    const std::string rig = "./" + fs::relative(tool, common).string();
    const fs::path log = root_ / "copy.log";
    ASSERT_EQ(shell("cd '" + tree.string() + "' && " + rig + " sweep plan.json --out s --jobs 2", log), 0)
        << rigtest::read_text(log);
    ASSERT_EQ(shell("cp -a '" + tree.string() + "' '" + copy.string() + "'", log), 0)
        << rigtest::read_text(log);
    // Another image at the original's path must not matter to the copy: break it.
    std::ofstream(tree / fs::relative(image, common), std::ios::trunc) << "not an image";

    ASSERT_EQ(shell("cd '" + copy.string() + "' && " + rig + " sweep plan.json --out s --jobs 2", log), 0)
        << rigtest::read_text(log);
    EXPECT_NE(rigtest::read_text(log).find("2 points (2 finished before), 0 to run"), std::string::npos)
        << rigtest::read_text(log);
    const auto c = rigtest::run_tool({"sweep", "--collect", (copy / "s").string()});
    EXPECT_EQ(c.code, 0) << c.out << c.err;
    EXPECT_NE(c.out.find("collected=2 failed=0 missing=0"), std::string::npos) << c.out;
    EXPECT_EQ(rigtest::read_text(copy / "s" / "ids.txt"), rigtest::read_text(tree / "s" / "ids.txt"));
}

}  // namespace
