// Labels in gnuplot scripts: gnuplot itself reads them back and runs nothing they hold, both through the
// quoting helper alone and in the roll plot, whose labels are the scenario's events.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/report/gnuplot_text.hpp"
#include "host/report/roll_plot.hpp"
#include "host/tune/tune_report.hpp"

namespace {

namespace fs = std::filesystem;

// gnuplot itself reads the quoted label back: it prints what it was given and runs nothing.
TEST(GnuplotQuote, LabelsReachGnuplotAsText) {
    const auto dir = fs::path(::testing::TempDir()) / ("gp_quote_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct Case {
        std::string label, printed;
    };
    const std::vector<Case> cases = {
        {"roll_max_deg`touch PWNED`", "roll_max_deg`touch PWNED`"},
        {"it's \"quoted\" \\n", "it's \"quoted\" \\n"},
        {"@macro $x", "@macro $x"},
        {"line\nbreak; system(\"touch PWNED\")", "line break; system(\"touch PWNED\")"},
    };
    std::string script;
    for (const auto& c : cases) script += "print " + rig::report::gnuplot_quote(c.label) + "\n";
    std::ofstream(dir / "q.gp") << script;
    const std::string cmd = "cd '" + dir.string() + "' && gnuplot q.gp > printed.txt 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
    std::ifstream in(dir / "printed.txt");
    for (const auto& c : cases) {
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, c.printed);
    }
    EXPECT_FALSE(fs::exists(dir / "PWNED"));
    fs::remove_all(dir);
}

TEST(RollPlot, EventLabelsAreTextToGnuplot) {
    const auto dir = fs::path(::testing::TempDir()) / ("roll_plot_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        std::ofstream csv(dir / "telemetry.csv");
        csv << "time_s,pitch_deg,roll_deg,yaw_deg,ch2_ticks,ch4_ticks,true_roll_deg,true_rate_dps,thrust_ch2_"
               "n,"
               "thrust_ch4_n,event\n";
        for (int i = 0; i < 5; ++i) csv << i * 0.1 << ",0,1,0,2000,2000,1,0,1,1,\n";
    }
    const std::string hostile = "poke`touch PWNED`'\"\nsystem(\"touch PWNED\")";
    EXPECT_EQ(rig::report::plot_roll(dir.string(), {{0.2, hostile}}), "");
    EXPECT_TRUE(fs::exists(dir / "roll.png"));
    EXPECT_FALSE(fs::exists(dir / "PWNED"));
    std::stringstream script;
    script << std::ifstream(dir / "roll.gp").rdbuf();
    EXPECT_NE(script.str().find("set label 1 " + rig::report::gnuplot_quote(hostile) + " at 0.2"),
              std::string::npos)
        << script.str();
    fs::remove_all(dir);
}

}  // namespace

// The tune report's titles carry the score's run names and labels: text to gnuplot too (here on the
// panels of runs without a CSV).
TEST(TuneReport, TitlesAreTextToGnuplot) {
    const auto dir = fs::path(::testing::TempDir()) / ("tune_report_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string touch = "touch " + (dir / "PWNED").string();
    const std::string hostile = "scenario`" + touch + "`\"; system(\"" + touch + "\"); \"";
    std::vector<rig::tune::Trial> trials(1);
    trials[0].number = 1;
    trials[0].score = 2.5;
    EXPECT_EQ(rig::tune::draw_report(dir.string(), {{hostile, "", ""}}, trials, hostile, hostile), "");
    EXPECT_TRUE(fs::exists(dir / "report.png"));
    EXPECT_FALSE(fs::exists(dir / "PWNED"));
    fs::remove_all(dir);
}
