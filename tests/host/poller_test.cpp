// The host's poller on a scripted clock: when "$" goes out, what ends a poll, and what it counts.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/telemetry/poller.hpp"

using namespace std::string_literals;
using rig::telemetry::DecodeError;
using rig::telemetry::Line;
using rig::telemetry::Poller;
using rig::telemetry::PollerOptions;

namespace {

const std::string kLine = "1.5000\0@-12.2500\0@100.0000\0@01620@03600\n\r"s;

// A poller whose "$" are recorded with the time the test clock stood at.
struct Scripted {
    explicit Scripted(PollerOptions o)
        : poller(
              o,
              [this](std::uint8_t c) {
                  sent.push_back({c, now});
              },
              handlers()) {}

    rig::telemetry::PollerHandlers handlers() {
        rig::telemetry::PollerHandlers h;
        h.line = [this](const Line& l) { lines.push_back(l.time_s); };
        h.malformed = [this](const DecodeError&, bool cut) { cut_flags.push_back(cut); };
        h.missing = [this](std::uint64_t poll) { missing_polls.push_back(poll); };
        return h;
    }
    void feed(const std::string& bytes, double t) {
        now = t;
        poller.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), t);
    }
    void tick(double t) {
        now = t;
        poller.tick(t);
    }
    std::vector<double> sent_times() const {
        std::vector<double> t;
        for (const auto& s : sent) t.push_back(s.second);
        return t;
    }

    double now = 0;
    std::vector<std::pair<std::uint8_t, double>> sent;
    std::vector<double> lines;
    std::vector<bool> cut_flags;
    std::vector<std::uint64_t> missing_polls;
    Poller poller;
};

TEST(Poller, AsFastAsTheLineSendsTheNextDollarWhenTheLineEnds) {
    Scripted r(PollerOptions{std::nullopt, 0.05});
    r.now = 1.0;
    r.poller.start(1.0);
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0].first, '$');
    r.feed(kLine.substr(0, 20), 1.002);
    r.tick(1.003);
    EXPECT_EQ(r.sent.size(), 1u) << "no second \"$\" while the line is still coming";
    r.feed(kLine.substr(20), 1.004);
    EXPECT_EQ(r.sent_times(), (std::vector<double>{1.0, 1.004}));
    EXPECT_EQ(r.lines, (std::vector<double>{1.004}));
    EXPECT_TRUE(r.poller.awaiting());
    EXPECT_DOUBLE_EQ(r.poller.next_deadline_s(), 1.054);
    EXPECT_EQ(r.poller.counts().polls, 2u);
    EXPECT_EQ(r.poller.counts().lines_ok, 1u);
}

TEST(Poller, TimeoutCountsSilenceAsMissingAndAPartialAnswerAsMalformed) {
    Scripted r(PollerOptions{std::nullopt, 0.5});
    r.poller.start(0.0);
    r.tick(0.49);
    EXPECT_EQ(r.sent.size(), 1u);
    r.tick(0.5);  // silence: poll 1 missing, asked again
    EXPECT_EQ(r.missing_polls, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(r.sent_times(), (std::vector<double>{0.0, 0.5}));
    r.feed(kLine.substr(0, 10), 0.6);
    r.tick(1.0);  // half a line, then nothing: flushed as a cut answer
    EXPECT_EQ(r.cut_flags, (std::vector<bool>{true}));
    EXPECT_EQ(r.missing_polls.size(), 1u);
    EXPECT_EQ(r.sent_times(), (std::vector<double>{0.0, 0.5, 1.0}));
    r.feed(kLine, 1.1);  // the decoder starts clean after the flush
    EXPECT_EQ(r.lines.size(), 1u);
    const auto& n = r.poller.counts();
    EXPECT_EQ(n.lines_missing, 1u);
    EXPECT_EQ(n.lines_malformed, 1u);
    EXPECT_EQ(n.lines_bad(), 2u);
    EXPECT_EQ(n.polls, 4u);
}

TEST(Poller, MalformedAnswerEndsThePollAndPollsAgain) {
    Scripted r(PollerOptions{std::nullopt, 1.0});
    r.poller.start(0.0);
    r.feed("1.500\0@-12.2500\0@100.0000\0@01620@03600\n\r"s, 0.01);  // three decimals in pitch
    EXPECT_EQ(r.cut_flags, (std::vector<bool>{false}));
    EXPECT_EQ(r.sent.size(), 2u);
    EXPECT_TRUE(r.poller.awaiting());
}

TEST(Poller, RateWaitsForItsTickAndALateLineDoesNotBunchPollsUp) {
    Scripted r(PollerOptions{10.0, 1.0});
    r.poller.start(0.0);
    r.feed(kLine, 0.02);
    EXPECT_EQ(r.sent.size(), 1u) << "the line is in, but the next tick is at 0.1 s";
    EXPECT_DOUBLE_EQ(r.poller.next_deadline_s(), 0.1);
    r.tick(0.0999);
    EXPECT_EQ(r.sent.size(), 1u);
    r.tick(0.1);
    r.feed(kLine, 0.25);  // late: the tick at 0.2 passed while the poll was open
    r.tick(0.3);
    EXPECT_EQ(r.sent_times(), (std::vector<double>{0.0, 0.1, 0.25}));
    EXPECT_DOUBLE_EQ(r.poller.next_deadline_s(), 1.25) << "the poll sent at 0.25 s times out at 1.25 s";
    r.feed(kLine, 0.27);
    EXPECT_DOUBLE_EQ(r.poller.next_deadline_s(), 0.3) << "one poll for the missed tick, then the rate again";
    r.tick(0.3);
    EXPECT_EQ(r.sent_times(), (std::vector<double>{0.0, 0.1, 0.25, 0.3}));
}

TEST(Poller, NewRateTakesOverWhenTheOpenPollEnds) {
    Scripted r(PollerOptions{std::nullopt, 1.0});
    r.poller.start(0.0);
    r.poller.set_rate(20.0, 0.001);  // a poll is open: nothing more goes out now
    EXPECT_EQ(r.sent.size(), 1u);
    r.feed(kLine, 0.005);
    r.feed(kLine, 0.01);
    r.tick(0.05);
    r.tick(0.051);
    EXPECT_EQ(r.sent_times(), (std::vector<double>{0.0, 0.005, 0.051})) << "then every 50 ms from the change";
    r.feed(kLine, 0.06);
    r.now = 0.07;
    r.poller.set_rate(std::nullopt, 0.07);  // back to max with no poll open: "$" at once
    EXPECT_EQ(r.sent_times(), (std::vector<double>{0.0, 0.005, 0.051, 0.07}));
    EXPECT_THROW(r.poller.set_rate(-1.0, 0.08), std::invalid_argument);
}

TEST(Poller, StopSendsNothingMoreButStillCounts) {
    Scripted r(PollerOptions{std::nullopt, 0.1});
    r.poller.start(0.0);
    r.poller.stop();
    r.feed(kLine, 0.005);
    r.tick(1.0);
    EXPECT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.poller.counts().lines_ok, 1u);
    EXPECT_EQ(r.poller.next_deadline_s(), std::numeric_limits<double>::infinity());
}

TEST(Poller, FinishEndsTheOpenPollWithoutPollingAgain) {
    Scripted silent(PollerOptions{std::nullopt, 0.05});
    silent.poller.start(0.0);
    silent.poller.finish(0.04);  // before its timeout: still a poll that got no line
    EXPECT_EQ(silent.poller.counts().lines_missing, 1u);
    EXPECT_EQ(silent.sent.size(), 1u);

    Scripted cut(PollerOptions{std::nullopt, 0.05});
    cut.poller.start(0.0);
    cut.feed(kLine.substr(0, 20), 0.002);
    cut.poller.finish(0.003);
    EXPECT_EQ(cut.poller.counts().lines_malformed, 1u);
    EXPECT_EQ(cut.poller.counts().lines_missing, 0u);
}

TEST(Poller, ResumeAfterFinishPollsAgainAndTheCountsCarryOn) {
    Scripted r(PollerOptions{std::nullopt, 0.05});
    r.poller.start(0.0);
    r.feed(kLine, 0.005);  // line 1; poll 2 goes out at once and is open when the port goes
    r.poller.finish(0.01);
    r.tick(1.0);
    EXPECT_EQ(r.sent.size(), 2u) << "nothing is sent between finish and resume";
    r.now = 2.0;
    r.poller.resume(2.0);
    r.feed(kLine, 2.005);
    EXPECT_EQ(r.sent_times(), (std::vector<double>{0.0, 0.005, 2.0, 2.005}));
    const auto& n = r.poller.counts();
    EXPECT_EQ(n.polls, 4u);
    EXPECT_EQ(n.lines_ok, 2u);
    EXPECT_EQ(n.lines_missing, 1u);
}

// Every "$" ends in exactly one outcome, whatever the rate and however late the lines come; a line
// after its poll timed out is reported but counted apart.
TEST(Poller, PollsAreGoodPlusMalformedPlusMissingAtEveryRate) {
    for (const std::optional<double> rate : {std::optional<double>{}, std::optional<double>{190.0},
                                             std::optional<double>{1000.0}, std::optional<double>{20.0}}) {
        Scripted r(PollerOptions{rate, 0.005});
        r.poller.start(0.0);
        double t = 0;
        for (int i = 0; i < 300; ++i) {
            // Answers come after 4 ms, after the 5 ms timeout, never, or cut short.
            const int kind = i % 4;
            if (kind == 0) r.feed(kLine, t + 0.004);
            if (kind == 1) {
                r.tick(t + 0.006);
                r.feed(kLine, t + 0.007);
            }
            if (kind == 3) r.feed(kLine.substr(0, 12), t + 0.002);
            t += 0.010;
            r.tick(t);
        }
        r.poller.finish(t);
        const auto& n = r.poller.counts();
        EXPECT_EQ(n.polls, n.lines_ok + n.lines_malformed + n.lines_missing)
            << "rate " << rate.value_or(0) << ": " << n.lines_ok << " + " << n.lines_malformed << " + "
            << n.lines_missing << " + unsolicited " << n.unsolicited;
        EXPECT_GT(n.lines_ok, 0u);
        EXPECT_GT(n.lines_missing, 0u);
    }
}

TEST(Poller, RateWindowIsTheLastSecondAndTheTimeSinceStartBeforeThat) {
    Scripted r(PollerOptions{std::nullopt, 1.0});
    r.poller.start(10.0);
    for (int i = 1; i <= 4; ++i) r.feed(kLine, 10.0 + 0.1 * i);
    EXPECT_DOUBLE_EQ(r.poller.lines_per_second(10.5), 4 / 0.5);
    EXPECT_DOUBLE_EQ(r.poller.lines_per_second(11.25), 2.0);  // the lines at 10.3 and 10.4 s
    EXPECT_EQ(r.poller.lines_per_second(10.0), 0.0);
}

TEST(Poller, RefusesRatesAndTimeoutsThatAreNotPositive) {
    auto send = [](std::uint8_t) {};
    EXPECT_THROW(Poller(PollerOptions{0.0, 1.0}, send), std::invalid_argument);
    EXPECT_THROW(Poller(PollerOptions{std::nullopt, 0.0}, send), std::invalid_argument);
    EXPECT_NO_THROW(Poller(PollerOptions{50.0, 0.5}, send));
}

}  // namespace
