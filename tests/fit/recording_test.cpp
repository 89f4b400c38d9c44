// Reading a monitor recording for a fit: the refusals, the cut at a reset, and where the release is.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "host/cli/monitor.hpp"
#include "host/fit/recording.hpp"

namespace {

using rig::fit::FitError;
using rig::fit::parse_recording;

constexpr double kPollS = 0.0058;

// A monitor CSV of roll(t) sampled every poll for `seconds`, from host time t0; `mark` adds an event row
// at that time.
std::string csv_of(double seconds, const std::function<double(double)>& roll, double t0 = 1.5,
                   double mark_s = -1, const char* mark = "") {
    std::string s = std::string(rig::cli::kMonitorCsvHeader) + "\n";
    bool marked = false;
    for (double t = 0; t < seconds; t += kPollS) {
        char b[128];
        if (!marked && mark_s >= 0 && t >= mark_s) {
            std::snprintf(b, sizeof b, "%.6f,,,,,,%s\n", t0 + t, mark);
            s += b;
            marked = true;
        }
        std::snprintf(b, sizeof b, "%.6f,0.1000,%.4f,-1.2000,%d,%d,\n", t0 + t, roll(t), 2610, 2610);
        s += b;
    }
    return s;
}

double swinging(double t) {
    return 12 * std::sin(2 * M_PI * t / 0.7);
}

// Held at 8 degrees until 0.6 s, then let go: the roll leaves the plateau as a fall from rest does.
constexpr double kRelease = 0.6;
double held_then_free(double t) {
    if (t < kRelease) return 8.0;
    const double u = t - kRelease;
    return u < 0.25 ? 8.0 - 150 * u * u
                    : 8.0 - 150 * 0.0625 + 0 * u + 10 * std::sin(2 * M_PI * (u - 0.25) / 0.7);
}

struct Refusal {
    const char* what;
    std::string text;
    const char* says;
};

TEST(Recording, RefusesWhatCannotBeFitted) {
    const Refusal cases[] = {
        {"a sim telemetry file",
         "time_s,pitch_deg,roll_deg,yaw_deg,ch2_ticks,ch4_ticks,true_roll_deg\n0.1,0,1,0,1,1,1\n",
         "is not a recording of `rig monitor --csv`"},
        {"an empty file", "", "is not a recording"},
        {"a row that is not numbers", std::string(rig::cli::kMonitorCsvHeader) + "\n0.1,a,b,c,d,e,\n",
         "roll_deg is not a number"},
        {"a row of the wrong width", std::string(rig::cli::kMonitorCsvHeader) + "\n0.1,0,1\n", "3 fields"},
        {"too short", csv_of(2.0, swinging), "too short to fit: 2.0"},
        {"never released", csv_of(10.0, [](double) { return 7.0; }), "no release in it"},
        // The estimator settling onto the held tilt after power-up, then nothing.
        {"held to the end", csv_of(10.0, [](double t) { return 7.0 * (1 - std::exp(-t / 0.02)); }),
         "no release in it: the reported roll settles at 7.00"},
        {"reset too early", csv_of(10.0, swinging, 1.5, 2.0, "board reset"), "too short to fit"},
        {"port lost too early", csv_of(10.0, swinging, 1.5, 1.0, "port lost"), "\"port lost\""},
    };
    for (const auto& c : cases) {
        try {
            parse_recording(c.text, "rec.csv");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const FitError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(Recording, AResetLateInTheRecordLeavesThePartBeforeIt) {
    const auto r = parse_recording(csv_of(12.0, swinging, 1.5, 7.0, "board reset"), "rec.csv");
    EXPECT_NE(r.cut.find("board reset"), std::string::npos);
    EXPECT_NEAR(r.lines.back().t_s, 1.5 + 7.0, 2 * kPollS);
    EXPECT_NEAR(r.after_release_s(), 7.0, 2 * kPollS);
}

TEST(Recording, AMarkThatIsNoResetKeepsEveryLine) {
    const auto r = parse_recording(csv_of(6.0, swinging, 1.5, 3.0, "port back"), "rec.csv");
    EXPECT_TRUE(r.cut.empty());
    EXPECT_NEAR(r.lines.back().t_s, 1.5 + 6.0, 2 * kPollS);
}

TEST(Recording, AHeldStretchGivesTheTiltAndTheRelease) {
    // A held beam with a noisy sensor: single lines 0.6 degrees off the plateau, which the release
    // must not be taken for.
    const auto spiky = [](double t) {
        const bool spike = std::fabs(t - 0.2) < kPollS / 2 || std::fabs(t - 0.45) < kPollS / 2;
        return held_then_free(t) + (spike ? 0.6 : 0.0);
    };
    const std::pair<const char*, std::function<double(double)>> cases[] = {{"steady", held_then_free},
                                                                           {"spiky", spiky}};
    for (const auto& [what, roll] : cases) {
        const auto r = parse_recording(csv_of(8.0, roll), "rec.csv");
        ASSERT_TRUE(r.held_tilt_deg.has_value()) << what;
        EXPECT_NEAR(*r.held_tilt_deg, 8.0, 1e-9) << what;
        EXPECT_DOUBLE_EQ(r.tilt_estimate_deg(), *r.held_tilt_deg) << what;
        // Within a poll or two of the true release, not where the roll first leaves the 0.5 degree band
        // (58 ms later here).
        EXPECT_NEAR(r.release_s, 1.5 + kRelease, 2 * kPollS) << what;
        EXPECT_GE(r.lines[r.release].t_s, r.release_s) << what;
        EXPECT_LT(r.lines[r.release - 1].t_s, r.release_s) << what;
    }
}

TEST(Recording, ARollMovingFromTheFirstLineIsReleasedThere) {
    const auto r = parse_recording(csv_of(6.0, swinging), "rec.csv");
    EXPECT_FALSE(r.held_tilt_deg.has_value());
    EXPECT_EQ(r.release, 0u);
    EXPECT_DOUBLE_EQ(r.release_s, 1.5);
    // The largest roll of the first 0.15 s: the swing's 11.7 degrees at 0.145 s.
    EXPECT_NEAR(r.tilt_estimate_deg(), 12 * std::sin(2 * M_PI * 0.145 / 0.7), 0.1);
}

}  // namespace
