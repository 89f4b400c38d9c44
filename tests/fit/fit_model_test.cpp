// What a fit can determine given what is fixed, and the fixes it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/fit/fit_model.hpp"
#include "host/fit/recording.hpp"

namespace {

using rig::fit::FitChoices;
using rig::fit::FitError;
using rig::fit::FitModel;

struct Case {
    const char* what;
    std::map<std::string, double> fix;
    std::vector<std::string> free;
    std::set<std::string> determined;                   // the free parameters the fit can give
    std::map<std::string, std::string> not_determined;  // and the others, with a word of their message
};

TEST(FitModel, WhatTheRecordingCanDetermine) {
    const Case cases[] = {
        {"ruler, scale and thrust stand",
         {{"arm_m", 0.5}, {"mass_kg", 2.3}, {"max_thrust_n", 2.5}},
         {},
         {"inertia_kgm2", "damping_nms", "com_height_m", "motor_tau_s", "thrust_balance"},
         {}},
        {"ruler and scale only (the defaults)",
         {},
         {},
         {"motor_tau_s", "thrust_balance"},
         {{"inertia_kgm2", "fix max_thrust_n or inertia_kgm2"},
          {"max_thrust_n", "fix max_thrust_n or inertia_kgm2"},
          {"damping_nms", "inertia_kgm2"},
          {"com_height_m", "max_thrust_n"}}},
        {"the inertia known instead of the thrust",
         {{"inertia_kgm2", 0.3}},
         {},
         {"max_thrust_n", "damping_nms", "com_height_m", "motor_tau_s", "thrust_balance"},
         {}},
        {"the damping known: it gives the inertia, the inertia the thrust",
         {{"damping_nms", 1.5}},
         {},
         {"inertia_kgm2", "max_thrust_n", "com_height_m", "motor_tau_s", "thrust_balance"},
         {}},
        {"everything but the inertia and the thrust",
         {{"damping_nms", 1.5}, {"com_height_m", -0.01}, {"motor_tau_s", 0.03}, {"thrust_balance", 0}},
         {},
         {"inertia_kgm2", "max_thrust_n"},
         {}},
        {"the mass freed as well",
         {{"max_thrust_n", 2.5}},
         {"mass_kg"},
         {"inertia_kgm2", "damping_nms", "motor_tau_s", "thrust_balance"},
         {{"mass_kg", "fix com_height_m or mass_kg"}, {"com_height_m", "fix com_height_m or mass_kg"}}},
    };
    for (const auto& c : cases) {
        FitChoices ch;
        ch.fix = c.fix;
        ch.free = c.free;
        const FitModel m(ch, 45, false, 10);
        std::set<std::string> det;
        for (const auto& r : m.roles()) {
            if (r.fixed) {
                EXPECT_TRUE(c.fix.count(r.name) || (r.name != "inertia_kgm2" && r.name != "damping_nms"))
                    << c.what << ": " << r.name;
                continue;
            }
            if (r.determined)
                det.insert(r.name);
            else {
                ASSERT_TRUE(c.not_determined.count(r.name)) << c.what << ": " << r.name << " " << r.why_not;
                EXPECT_NE(r.why_not.find(c.not_determined.at(r.name)), std::string::npos)
                    << c.what << ": " << r.name << ": " << r.why_not;
            }
        }
        EXPECT_EQ(det, c.determined) << c.what;
    }
}

TEST(FitModel, EveryPointOfTheSearchIsTheRatiosItStandsFor) {
    FitChoices ch;
    ch.fix = {{"arm_m", 0.5}, {"mass_kg", 2.3}, {"max_thrust_n", 2.5}};
    const FitModel m(ch, 45, true, 10);
    auto x = m.start_point();
    ASSERT_EQ(x.size(), m.variables().size());
    // thrust ratio, damping ratio, gravity ratio, motor lag, balance, tilt
    ASSERT_EQ(x.size(), 6u);
    x = {std::log(20.0), std::log(4.0), -0.1, std::log(0.05), 0.2, -7};
    const auto r = m.rig_at(x);
    EXPECT_NEAR(r.arm_m * r.max_thrust_n / r.inertia_kgm2, 20.0, 1e-9);
    EXPECT_NEAR(r.damping_nms / r.inertia_kgm2, 4.0, 1e-9);
    EXPECT_NEAR(r.mass_kg * 9.80665 * r.com_height_m / (r.arm_m * r.max_thrust_n), -0.1, 1e-9);
    EXPECT_NEAR(r.motor_tau_s, 0.05, 1e-12);
    EXPECT_NEAR(r.thrust_balance, 0.2, 1e-12);
    EXPECT_NEAR(m.tilt_at(x), -7, 1e-12);
    EXPECT_EQ(r.arm_m, 0.5);

    // The variable a profile moves to hold each parameter: its own, or the ratio it is solved from.
    const std::pair<const char*, std::optional<std::size_t>> owner[] = {
        {"inertia_kgm2", 0},   {"damping_nms", 1},      {"com_height_m", 2},         {"motor_tau_s", 3},
        {"thrust_balance", 4}, {"arm_m", std::nullopt}, {"sensor_z_m", std::nullopt}};
    for (const auto& [name, var] : owner) EXPECT_EQ(m.variable_of(name), var) << name;
    EXPECT_EQ(m.release_shift_at(x), 0);

    // Let go from a held plateau: the tilt is the plateau's and the release's shift is searched instead.
    const FitModel held(ch, 45, false, 12, true);
    ASSERT_EQ(held.variables().size(), 6u);
    EXPECT_EQ(held.variables().back().name, "release_shift_s");
    EXPECT_EQ(held.start_point().back(), 0);
    x.back() = -0.012;
    EXPECT_EQ(held.tilt_at(x), 12);
    EXPECT_EQ(held.release_shift_at(x), -0.012);
    EXPECT_NEAR(held.rig_at(x).motor_tau_s, 0.05, 1e-12);
}

TEST(FitModel, RefusesContradictoryChoices) {
    struct Bad {
        const char* what;
        std::map<std::string, double> fix;
        std::vector<std::string> free;
        const char* says;
    };
    const Bad cases[] = {
        {"fixed and freed", {{"mass_kg", 2}}, {"mass_kg"}, "contradict each other"},
        {"unknown name", {{"weight_kg", 2}}, {}, "no such rig parameter"},
        {"unknown free", {}, {"colour"}, "no such rig parameter"},
        {"out of range", {{"inertia_kgm2", -1}}, {}, "inertia_kgm2"},
        {"the ESC's zero above its full pulse",
         {{"esc_zero_pulse_s", 0.0015}, {"esc_full_pulse_s", 0.0015}},
         {},
         "contradict each other"},
    };
    for (const auto& c : cases) {
        FitChoices ch;
        ch.fix = c.fix;
        ch.free = c.free;
        try {
            FitModel m(ch, 45, false, 10);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const FitError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

}  // namespace
