// `rig sim` refuses bad options before it runs anything, naming the option and what it accepts.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/host/run_tool.hpp"

namespace {

struct BadOption {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // a part of what stderr must say
};

std::string write_temp(const std::string& name, const std::string& text) {
    const auto p = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    std::ofstream(p) << text;
    return p.string();
}

class SimBadOption : public ::testing::TestWithParam<BadOption> {};

TEST_P(SimBadOption, ExitsWithAMessageNamingIt) {
    std::vector<std::string> args = {"sim", "--out",
                                     (std::filesystem::temp_directory_path() / "sim_cli_out").string()};
    if (GetParam().args.front() != "--image") args.insert(args.end(), {"--image", KEL_ELF_PATH});
    for (const auto& a : GetParam().args) args.push_back(a);
    const auto r = rigtest::run_tool(args);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("summary:"), std::string::npos) << "nothing may run";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimBadOption,
    ::testing::Values(
        BadOption{"ZeroDuration", {"--duration", "0"}, "--duration 0: must be in (0, 3600] seconds"},
        BadOption{"TextDuration", {"--duration", "abc"}, "--duration"},
        BadOption{
            "TiltPastTheStops", {"--tilt", "60"}, "--tilt 60: must lie inside the end stops, (-45, 45)"},
        BadOption{"ZeroRate", {"--rate", "0"}, "--rate '0': give polls per second in (0, 1000] or 'max'"},
        BadOption{"TextRate", {"--rate", "fast"}, "--rate 'fast'"},
        BadOption{"MissingImage",
                  {"--image", "/nonexistent/kel.elf"},
                  "--image '/nonexistent/kel.elf': no such file"},
        BadOption{"MissingParams",
                  {"--params", "/nonexistent/rig.json"},
                  "\"/nonexistent/rig.json\": cannot be opened"},
        BadOption{"ParamOutOfRange",
                  {"--params", write_temp("bad_range.json", R"({"inertia_kgm2": -1})")},
                  "rig parameter \"inertia_kgm2\" = -1: must be in (0, 10]"},
        BadOption{"UnknownParam",
                  {"--params", write_temp("bad_name.json", R"({"inertia": 1})")},
                  "rig parameter \"inertia\" is unknown; known fields: inertia_kgm2"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
