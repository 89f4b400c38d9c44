// One run's figures from its summary.txt and telemetry.csv, and its score under each objective.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "host/tune/run_score.hpp"

namespace {

using namespace rig::tune;

std::string summary(const char* w0_settle, const char* longest, int end_stop) {
    return std::string("boot: boot_s=4.008\nresponse: peak_deg=10.000 settle_s=") + longest +
           " cycle_amp_deg=1 cycle_period_s=0.7 end_stop=" + std::to_string(end_stop) +
           "\nwindow: w0_at_s=0.000 w0_peak_deg=10.000 w0_settle_s=" + w0_settle +
           " w0_cycle_amp_deg=1 w0_cycle_period_s=0.7 w0_end_stop=0 w1_at_s=3.000 w1_settle_s=0.5\n"
           "summary: sim_s=6.000 wall_s=1 poll_hz=100 roll_rms_deg=1 roll_max_deg=1 lines_bad=0\n";
}

// Rows every 0.5 s: true roll given per row; an event row in the middle.
std::string telemetry(const std::vector<double>& roll) {
    std::string csv =
        "time_s,pitch_deg,roll_deg,yaw_deg,ch2_ticks,ch4_ticks,true_roll_deg,true_rate_dps,"
        "thrust_ch2_n,thrust_ch4_n,event\n";
    for (std::size_t i = 0; i < roll.size(); ++i) {
        // The firmware reports a roll 1 deg above the truth after the first two lines.
        csv += std::to_string(0.5 * static_cast<double>(i)) + ",0," +
               std::to_string(i < 2 ? 99 : roll[i] + 1) + ",0,2000,2000," + std::to_string(roll[i]) +
               ",0,1,1,\n";
        if (i == 3) csv += "1.6,,,,,,,,,,poke\n";
    }
    return csv;
}

// Settles at 1.0 s: the samples from 2.0 s on count (the 99 of reported roll before it never does).
const std::vector<double> kRoll = {10, 7, 4.9, 4, -3, 2, -2.5, 1, 0.5, -1, 3, 0.2, 0};

TEST(RunFigures, CountFromOneSecondAfterTheFirstSettling) {
    const auto f = run_figures_from(summary("1.000", "1.000", 0), telemetry(kRoll));
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->end_stop);
    EXPECT_DOUBLE_EQ(*f->first_settle_s, 1.0);
    EXPECT_DOUBLE_EQ(f->max_after_deg, 3.0);           // -3 at 2.0 s is the first counted sample
    EXPECT_DOUBLE_EQ(f->max_after_reported_deg, 4.0);  // 3 + 1 at 5.0 s
    double sum = 0;
    for (std::size_t i = 4; i < kRoll.size(); ++i) sum += kRoll[i] * kRoll[i];
    EXPECT_NEAR(f->rms_after_deg, std::sqrt(sum / 9), 1e-9);
    EXPECT_DOUBLE_EQ(f->duration_s, 6.0);
    EXPECT_DOUBLE_EQ(f->poll_hz, 100.0);
    EXPECT_TRUE(holds(*f));
}

TEST(RunFigures, MissingPartsAreSaid) {
    std::string why;
    EXPECT_FALSE(run_figures_from("summary: sim_s=1\n", telemetry(kRoll), &why));
    EXPECT_NE(why.find("summary.txt"), std::string::npos);
    EXPECT_FALSE(run_figures_from(summary("1.0", "1.0", 0), "time_s,roll_deg\n0,1\n", &why));
    EXPECT_NE(why.find("roll_deg and true_roll_deg"), std::string::npos);
    EXPECT_FALSE(run_figures_from(summary("1.0", "1.0", 0), telemetry({}), &why));
}

TEST(RunScore, ByObjectiveAndForRunsThatFail) {
    const double rms_all = [] {
        double s = 0;
        for (double r : kRoll) s += r * r;
        return std::sqrt(s / static_cast<double>(kRoll.size()));
    }();
    const auto held = *run_figures_from(summary("1.000", "2.500", 0), telemetry(kRoll));
    const auto stop = *run_figures_from(summary("1.000", "2.500", 1), telemetry(kRoll));
    const auto never = *run_figures_from(summary("never", "never", 0), telemetry(kRoll));
    const auto late_window = *run_figures_from(summary("1.000", "never", 0), telemetry(kRoll));
    struct Case {
        const char* what;
        const RunFigures& f;
        Objective o;
        double score;
        bool holds;
    };
    const Case cases[] = {
        {"held, max", held, Objective::max, 3.0, true},
        {"held, rms", held, Objective::rms, held.rms_after_deg, true},
        {"held, settle", held, Objective::settle, 2.5, true},
        {"end stop, max", stop, Objective::max, 45 + rms_all, false},
        {"end stop, rms", stop, Objective::rms, 45 + rms_all, false},
        {"end stop, settle", stop, Objective::settle, 6.0 * (1 + rms_all / 45), false},
        {"never settles, max", never, Objective::max, 45 + rms_all, false},
        {"a later window never settles, max", late_window, Objective::max, 3.0, true},
        {"a later window never settles, settle", late_window, Objective::settle, 6.0 * (1 + rms_all / 45),
         true},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(run_score(c.f, c.o, 45), c.score, 1e-9) << c.what;
        EXPECT_EQ(holds(c.f), c.holds) << c.what;
    }
    EXPECT_GT(run_score(stop, Objective::max, 45), 45) << "a failed run ranks below any run that holds";
}

TEST(RunScore, AnExcursionPastTheBandAfterSettlingDoesNotHold) {
    std::vector<double> roll = kRoll;
    roll[9] = -6.5;  // the poke at 4.5 s
    const auto f = *run_figures_from(summary("1.000", "1.000", 0), telemetry(roll));
    EXPECT_DOUBLE_EQ(run_score(f, Objective::max, 45), 6.5);
    EXPECT_FALSE(holds(f));
}

TEST(Objectives, NamesAndUnits) {
    EXPECT_EQ(objective_named("max"), Objective::max);
    EXPECT_EQ(objective_named("settle"), Objective::settle);
    EXPECT_FALSE(objective_named("mean"));
    EXPECT_STREQ(objective_unit(Objective::rms), "deg");
    EXPECT_STREQ(objective_unit(Objective::settle), "s");
}

}  // namespace
