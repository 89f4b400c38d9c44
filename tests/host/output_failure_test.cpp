// A run whose output cannot be written: the other outputs are still written, telemetry.csv holds the
// rows up to the failure in whole lines, the summary line names the failure, and the exit is non-zero.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;

class RunDir {
  public:
    RunDir() {
        char d[] = "/tmp/rig-outputs-XXXXXX";
        if (::mkdtemp(d)) path_ = d;
    }
    ~RunDir() {
        if (mounted_) ::umount2(out().c_str(), MNT_DETACH);
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    std::string out() const { return path_ + "/out"; }
    // `out()` on a file system of `bytes`: a tmpfs where one can be mounted, else the preloaded
    // stand-in that fails writes past that many bytes. Returns the environment the tool needs.
    std::vector<std::string> fill_at(std::size_t bytes) {
        fs::create_directories(out());
        const std::string size = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", out().c_str(), "tmpfs", 0, size.c_str()) == 0) {
            mounted_ = true;
            return {};
        }
        return {"LD_PRELOAD=" FULL_DISK_SHIM, "RIG_FULL_DIR=" + out(),
                "RIG_FULL_BYTES=" + std::to_string(bytes),
                "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    }

  private:
    std::string path_;
    bool mounted_ = false;
};

// The CSV's lines, each checked whole: the header's 11 fields in every line.
std::vector<std::string> whole_csv_lines(const std::string& path, std::string& problem) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    const std::string s = text.str();
    std::vector<std::string> lines;
    if (s.empty() || s.back() != '\n') problem = "does not end with a whole line";
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) {
        if (std::count(line.begin(), line.end(), ',') < 10) problem = "a cut line: '" + line + "'";
        lines.push_back(line);
    }
    return lines;
}

struct OutputFailure {
    const char* name;
    std::function<std::vector<std::string>(RunDir&)> setup;  // the tool's environment
    std::vector<std::string> args;                           // "@OUT": the run folder
    std::function<void(rigtest::ToolRun&)> during;           // what happens while it runs
    std::vector<std::string> says;                           // in stdout and stderr together
    int code;
};

TEST(OutputFailures, EachKeepsTheCsvAndNamesTheFailure) {
    const OutputFailure cases[] = {
        {"--trace /dev/full",
         [](RunDir&) { return std::vector<std::string>{}; },
         {"sim", "--duration", "3", "--trace", "/dev/full", "--out", "@OUT", "--no-plot"},
         nullptr,
         {"cannot write the trace file '/dev/full': No space left on device",
          "interrupted=1 reason=disk full"},
         1},
        {"a full --out",
         [](RunDir& d) { return d.fill_at(32 * 1024); },
         {"sim", "--duration", "10", "--out", "@OUT", "--no-plot"},
         nullptr,
         {"telemetry.csv.part: No space left on device", "interrupted=1 reason=disk full"},
         1},
        {"a second signal while it winds up",
         [](RunDir&) { return std::vector<std::string>{}; },
         {"sim", "--duration", "60", "--out", "@OUT", "--no-plot"},
         [](rigtest::ToolRun& run) {
             ASSERT_TRUE(run.wait_for("true_roll_deg=", 2)) << run.err();  // past the boot, rows written
             run.send_signal(SIGINT);
             run.send_signal(SIGINT);
         },
         {"interrupted at", "interrupted=1"},
         128 + SIGINT},
        {"SIGTERM",
         [](RunDir&) { return std::vector<std::string>{}; },
         {"sim", "--duration", "60", "--out", "@OUT", "--no-plot"},
         [](rigtest::ToolRun& run) {
             ASSERT_TRUE(run.wait_for("true_roll_deg=", 2)) << run.err();
             run.send_signal(SIGTERM);
         },
         {"terminated at", "interrupted=1"},
         128 + SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunDir dir;
        const auto env = c.setup(dir);
        std::vector<std::string> args = c.args;
        for (auto& a : args)
            if (a == "@OUT") a = dir.out();
        rigtest::ToolRun run(args, env);
        if (c.during) c.during(run);
        const auto r = run.finish();
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.code, c.code) << all;
        for (const auto& s : c.says)
            EXPECT_NE(all.find(s), std::string::npos) << "no '" << s << "' in:\n" << all;
        const std::string csv = dir.out() + "/telemetry.csv";
        ASSERT_TRUE(fs::exists(csv)) << all;
        std::string problem;
        const auto lines = whole_csv_lines(csv, problem);
        EXPECT_EQ(problem, "");
        ASSERT_GE(lines.size(), 2u) << "the header and at least one row";
        EXPECT_EQ(lines[0].rfind("t_s,pitch_deg,", 0), 0u);
        EXPECT_NE(all.find("wrote " + csv + " (" + std::to_string(lines.size() - 1) + " rows)"),
                  std::string::npos)
            << all;
        EXPECT_FALSE(fs::exists(csv + ".part"));
        EXPECT_NE(r.out.find("summary: sim_s="), std::string::npos);
    }
}

}  // namespace
