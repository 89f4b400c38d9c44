// trials.csv: rows appended as trials are scored, read back by a rerun, refused for other options.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/tune/trial_log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rig::tune;

class TrialLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::path(::testing::TempDir()) / ("rig_trials_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "trials.csv").string();
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    std::string path;
    GainSpace space = GainSpace::from_arguments({}, {});
    std::vector<std::string> runs = {"release-s1", "poke-s1"};
};

TEST_F(TrialLogTest, ARerunReadsEveryScoredTrial) {
    {
        TrialLog log(path, space, runs);
        log.add({0, space.defaults(), 7.5, false, {7.5, 2}});
        log.add({0, {1.00004, 1, 0.3, 1, 0.3}, 3.25, true, {3.25, 1}});
        log.add({0, {2, 1, 0.3, 1, 0.3}, 4, true, {4, 1}});
    }
    std::ofstream(path, std::ios::app) << "3,5,1,0.3";  // a row cut short by a kill
    TrialLog again(path, space, runs);
    ASSERT_EQ(again.trials().size(), 3u);
    const Trial* t = again.find({1, 1, 0.3, 1, 0.3});
    ASSERT_TRUE(t) << "found by the values the image is built with";
    EXPECT_EQ(t->number, 1u);
    EXPECT_EQ(t->score, 3.25);
    EXPECT_TRUE(t->holds);
    EXPECT_EQ(t->run_scores, (std::vector<double>{3.25, 1}));
    EXPECT_EQ(again.best()->number, 1u);
    EXPECT_FALSE(again.find({1.5, 1, 0.3, 1, 0.3}));
    EXPECT_EQ(again.add({0, {9, 1, 0.3, 1, 0.3}, 1, true, {1, 1}}).number, 3u);
}

TEST_F(TrialLogTest, OtherOptionsAreRefused) {
    TrialLog(path, space, runs).add({0, space.defaults(), 1, true, {1, 1}});
    const auto wider = GainSpace::from_arguments({"integral_limit"}, {});
    EXPECT_THROW(TrialLog(path, wider, runs), std::runtime_error);
    EXPECT_THROW(TrialLog(path, space, std::vector<std::string>{"release-s1"}), std::runtime_error);
}

TEST_F(TrialLogTest, BestIsTheEarlierOnATie) {
    TrialLog log(path, space, runs);
    EXPECT_EQ(log.best(), nullptr);
    log.add({0, space.defaults(), 2, true, {2, 2}});
    log.add({0, {1, 1, 1, 1, 1}, 2, true, {2, 2}});
    EXPECT_EQ(log.best()->number, 0u);
}

}  // namespace
