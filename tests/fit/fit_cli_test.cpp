// `rig fit` as a user runs it: what it refuses, before any simulation, with exit code 2.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/cli/monitor.hpp"
#include "tests/host/run_tool.hpp"

namespace {

std::string write_file(const std::string& name, const std::string& text) {
    const auto path = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    std::ofstream(path) << text;
    return path.string();
}

std::string swinging_recording(double seconds) {
    std::string s = std::string(rig::cli::kMonitorCsvHeader) + "\n";
    for (double t = 0; t < seconds; t += 0.0058) {
        char b[96];
        std::snprintf(b, sizeof b, "%.6f,0,%.4f,0,2610,2610,\n", 1 + t, 10 * std::sin(2 * M_PI * t / 0.7));
        s += b;
    }
    return s;
}

TEST(FitCommand, RefusesWhatItCannotFit) {
    const std::string good = write_file("fit_good.csv", swinging_recording(6));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {"not a monitor CSV",
         {write_file("fit_bad.csv", "a,b,c\n1,2,3\n")},
         "is not a recording of `rig monitor --csv`"},
        {"too short", {write_file("fit_short.csv", swinging_recording(1.5))}, "too short to fit"},
        {"a fix given twice",
         {good, "--fix", "arm_m=0.5", "--fix", "arm_m=0.4"},
         "given twice with different values"},
        {"a fix that is no number", {good, "--fix", "arm_m=half"}, "expected NAME=VALUE"},
        {"fixed and freed", {good, "--fix", "mass_kg=2", "--free", "mass_kg"}, "contradict each other"},
        {"out of range", {good, "--fix", "max_thrust_n=500"}, "max_thrust_n"},
        {"no such file", {"/nonexistent/rec.csv"}, "/nonexistent/rec.csv"},
        {"a budget below one simulation of each step", {good, "--budget", "5"}, "takes at least"},
        {"two sizes of search", {good, "--quick", "--budget", "100"}, "both size the search"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"fit"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--image", KEL_ELF_PATH, "--out",
                                 std::filesystem::temp_directory_path() / "fit_refused"});
        const auto r = rigtest::run_tool(args);
        EXPECT_EQ(r.code, 2) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.out.find("fit:"), std::string::npos) << c.what;
    }
}

}  // namespace
