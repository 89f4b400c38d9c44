#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/rig/rig_params.hpp"

namespace {

using sim::RigParamError;
using sim::RigParams;

std::string error_of(const std::string& json) {
    try {
        RigParams::from_json_text(json);
    } catch (const RigParamError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(RigParams, DefaultsAreValidAndTheShippedFileMatchesThem) {
    const RigParams d;
    EXPECT_NO_THROW(d.validate());
    const RigParams f = RigParams::from_json_file(RIG_DEFAULT_JSON);
    for (const auto& field : RigParams::fields()) {
        EXPECT_EQ(f.*(field.member), d.*(field.member)) << field.name;
    }
}

TEST(RigParams, JsonRoundTripKeepsEveryField) {
    RigParams p;
    // A distinct in-range value per field, so a field written under another's name shows up.
    int n = 0;
    for (const auto& field : RigParams::fields()) {
        const double lo = field.lo, hi = field.hi;
        p.*(field.member) = lo + (hi - lo) * (0.3 + 0.02 * n++);
    }
    p.esc_zero_pulse_s = 1.1e-3;
    p.esc_arm_pulse_s = 0.95e-3;
    p.esc_full_pulse_s = 1.9e-3;
    const RigParams q = RigParams::from_json_text(p.to_json());
    for (const auto& field : RigParams::fields())
        EXPECT_EQ(q.*(field.member), p.*(field.member)) << field.name;
}

TEST(RigParams, PartialObjectOverridesOnlyItsFieldsAndClosedBoundsAreAllowed) {
    const RigParams p =
        RigParams::from_json_text(R"({"mass_kg": 0.5, "stop_restitution": 1, "com_height_m": -0.5})");
    const RigParams d;
    EXPECT_EQ(p.mass_kg, 0.5);
    EXPECT_EQ(p.stop_restitution, 1.0);
    EXPECT_EQ(p.com_height_m, -0.5);
    EXPECT_EQ(p.inertia_kgm2, d.inertia_kgm2);
    EXPECT_EQ(p.max_thrust_n, d.max_thrust_n);
}

struct BadCase {
    const char* json;
    const char* message;  // must appear in the error text
    friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.json; }
};

class RigParamsBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(RigParamsBad, MessageNamesTheFieldAndTheAllowedRange) {
    EXPECT_NE(error_of(GetParam().json).find(GetParam().message), std::string::npos)
        << "got: " << error_of(GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RigParamsBad,
    ::testing::Values(
        BadCase{R"({"inertia_kgm2": -1})", R"(rig parameter "inertia_kgm2" = -1: must be in (0, 10])"},
        BadCase{R"({"inertia_kgm2": 0})", R"("inertia_kgm2" = 0: must be in (0, 10])"},
        BadCase{R"({"stop_restitution": 1.5})", R"("stop_restitution" = 1.5: must be in [0, 1])"},
        BadCase{R"({"com_height_m": -0.6})", R"("com_height_m" = -0.6: must be in [-0.5, 0.5])"},
        BadCase{R"({"esc_loss_timeout_s": 0.04})", R"("esc_loss_timeout_s" = 0.04: must be in [0.05, 2])"},
        BadCase{R"({"motor_tau_s": 40})", R"("motor_tau_s" = 40: must be in (0, 1])"},
        BadCase{R"({"arm_m": "long"})", R"("arm_m" = "long": must be a number in (0, 2])"},
        BadCase{R"({"mass_kg": true})", R"("mass_kg" = true: must be a number in (0, 20])"},
        BadCase{R"({"step_s": null})", R"("step_s" = null: must be a number in [1e-06, 0.005])"},
        BadCase{R"({"step_s": 1e-300})", R"("step_s" = 1e-300: must be in [1e-06, 0.005])"},
        BadCase{R"({"mass": 1})", R"(rig parameter "mass" is unknown; known fields: inertia_kgm2)"},
        BadCase{R"({"esc_zero_pulse_s": 0.0015, "esc_full_pulse_s": 0.0015})",
                R"("esc_full_pulse_s" = 0.0015: must be greater than "esc_zero_pulse_s" (0.0015))"},
        BadCase{R"({"esc_arm_pulse_s": 0.0012})",
                R"("esc_arm_pulse_s" = 0.0012: must not exceed "esc_zero_pulse_s" (0.001))"},
        BadCase{"[1, 2]", "expected a JSON object"}, BadCase{"{", "not valid JSON"}));

TEST(RigParams, FileErrorsNameTheFile) {
    const std::string missing = "/nonexistent/dir/rig.json";
    try {
        RigParams::from_json_file(missing);
        FAIL() << "accepted a missing file";
    } catch (const RigParamError& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
    const std::string path = ::testing::TempDir() + "rig_params_bad.json";
    { std::ofstream(path) << R"({"damping_nms": -0.1})"; }
    try {
        RigParams::from_json_file(path);
        FAIL() << "accepted a negative damping";
    } catch (const RigParamError& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find(path), std::string::npos) << m;
        EXPECT_NE(m.find(R"("damping_nms" = -0.1: must be in [0, 10])"), std::string::npos) << m;
    }
    std::remove(path.c_str());
}

TEST(RigParams, ReadmeTableAndSampleFilesAreCurrent) {
    std::ifstream in(RIG_README);
    std::stringstream readme;
    readme << in.rdbuf();
    EXPECT_NE(readme.str().find(RigParams::markdown_table()), std::string::npos)
        << "sim/rig/README.md: paste the output of RigParams::markdown_table()";
    for (const char* f : {RIG_LIGHT_JSON, RIG_UNSTABLE_JSON})
        EXPECT_NO_THROW(RigParams::from_json_file(f)) << f;
    EXPECT_GT(RigParams::from_json_file(RIG_UNSTABLE_JSON).com_height_m, 0.0);
}

TEST(RigParams, TableAndHelpListEveryFieldWithItsRange) {
    const std::string table = RigParams::markdown_table(), help = RigParams::help_text();
    for (const auto& f : RigParams::fields()) {
        const std::string range = RigParams::range_text(f);
        EXPECT_NE(table.find(std::string("| `") + f.name + "` | " + f.unit), std::string::npos) << f.name;
        EXPECT_NE(table.find(range), std::string::npos) << f.name;
        EXPECT_NE(help.find(f.name), std::string::npos) << f.name;
    }
}

}  // namespace
