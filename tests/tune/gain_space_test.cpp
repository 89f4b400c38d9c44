// The options rig tune searches: the firmware's values, the default and given bounds, the refusals, and
// what a candidate is built with.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "host/tune/gain_space.hpp"

namespace {

using rig::tune::GainError;
using rig::tune::GainSpace;

TEST(GainOptions, MatchTheFirmwaresValues) {
    std::ifstream in(KEL_PID_SOURCE);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string src = ss.str();
    for (const auto& o : rig::tune::gain_options()) {
        std::string macro = "KEL_" + std::string(o.label);
        const std::regex def("#define " + macro + " ([0-9.]+)f?");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(src, m, def)) << macro;
        EXPECT_DOUBLE_EQ(std::stod(m[1]), o.firmware) << macro;
    }
}

TEST(GainSpace, DefaultsAreTheFiveGainsFromZeroToFourTimes) {
    const auto s = GainSpace::from_arguments({}, {});
    ASSERT_EQ(s.free.size(), 5u);
    const char* names[] = {"outer_kp", "outer_ki", "outer_kd", "inner_kp", "inner_kd"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_STREQ(s.free[i].option->name, names[i]);
        EXPECT_EQ(s.free[i].lo, 0);
        EXPECT_DOUBLE_EQ(s.free[i].hi, 4 * s.free[i].option->firmware);
    }
    EXPECT_EQ(s.canonical(s.defaults()), "outer_kp=3 outer_ki=1 outer_kd=0.3 inner_kp=1 inner_kd=0.3");
    EXPECT_TRUE(s.make_options(s.defaults()).empty()) << "the default gains build no variant";
}

TEST(GainSpace, FreeAndBoundsChangeTheBox) {
    const auto s = GainSpace::from_arguments({"channel_max", "integral_limit"},
                                             {"outer_kp=0.5:8", "channel_max=3000:3600"});
    ASSERT_EQ(s.free.size(), 7u);
    EXPECT_EQ(s.free[0].lo, 0.5);
    EXPECT_EQ(s.free[0].hi, 8);
    EXPECT_STREQ(s.free[5].option->name, "integral_limit");
    EXPECT_EQ(s.free[5].hi, 120);
    EXPECT_STREQ(s.free[6].option->name, "channel_max");
    EXPECT_EQ(s.free[6].lo, 3000);
    // Ticks are whole, values outside the box are clamped, gains keep four digits; only what differs from
    // the firmware is passed to make.
    const std::vector<double> x = {3, 1, 0.3, 1.234567, 0.3, 30, 3333.6};
    EXPECT_EQ(s.canonical(x),
              "outer_kp=3 outer_ki=1 outer_kd=0.3 inner_kp=1.235 inner_kd=0.3 "
              "integral_limit=30 channel_max=3334");
    EXPECT_EQ(s.make_options(x), (std::vector<std::string>{"PID_INNER_KP=1.235", "PID_CHANNEL_MAX=3334"}));
    EXPECT_EQ(s.short_text({20, 1, 0.3, 1, 0.3, 30, 9999}).substr(0, 12), "outer_kp:8,o");
    EXPECT_EQ(s.rounded({-1, 1, 0.3, 1, 0.3, 30, 100}).front(), 0.5);
}

TEST(GainSpace, GainsAreSearchedOnALogScaleAndTicksOnAPlainOne) {
    const auto s = GainSpace::from_arguments({"channel_min"}, {"inner_kp=0.5:2"});
    const auto lo = s.search_lo(), hi = s.search_hi();
    EXPECT_NEAR(std::exp(lo[0]), 0.012, 1e-12) << "outer_kp from 12 / 1000 when its bound is 0";
    EXPECT_NEAR(std::exp(hi[0]), 12, 1e-12);
    EXPECT_NEAR(std::exp(lo[3]), 0.5, 1e-12) << "a given lower bound above 0 is the floor";
    EXPECT_EQ(lo[5], 0);
    EXPECT_EQ(hi[5], 6480);
    // Halfway on the log scale is the geometric mean; ticks halfway are the plain middle.
    std::vector<double> mid;
    for (std::size_t i = 0; i < lo.size(); ++i) mid.push_back((lo[i] + hi[i]) / 2);
    const auto x = s.from_search(mid);
    EXPECT_NEAR(x[0], 0.012 * std::sqrt(1000.0), 1e-9);
    EXPECT_NEAR(x[3], 1.0, 1e-9);
    EXPECT_EQ(x[5], 3240);
    EXPECT_EQ(s.canonical(s.from_search(s.to_search(s.defaults()))), s.canonical(s.defaults()));
}

TEST(GainSpace, RefusesWhatCannotBeSearched) {
    struct Case {
        std::vector<std::string> free, bounds;
        const char* says;
    };
    const Case cases[] = {
        {{"outer_kq"}, {}, "--free: 'outer_kq' is not a controller option; known: outer_kp, outer_ki"},
        {{}, {"outer_kp"}, "give NAME=LO:HI"},
        {{}, {"outer_kp=1"}, "give NAME=LO:HI"},
        {{}, {"kp=1:2"}, "'kp' is not a controller option"},
        {{}, {"outer_kp=a:2"}, "LO and HI must be numbers"},
        {{}, {"outer_kp=2:1"}, "need 0 <= LO < HI"},
        {{}, {"outer_kp=-1:1"}, "need 0 <= LO < HI"},
        {{}, {"integral_limit=0:10"}, "integral_limit is not searched; add --free integral_limit"},
        {{"channel_min"}, {"channel_min=0:40000"}, "HI <= 36000 (timer ticks, 1800 per ms)"},
    };
    for (const auto& c : cases) {
        try {
            GainSpace::from_arguments(c.free, c.bounds);
            ADD_FAILURE() << "accepted: " << c.says;
        } catch (const GainError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

}  // namespace
