// The ESC states the monitor infers from the reported compare values: a boot arms, a high pulse before
// the arming time is over leaves the ESC waiting for low throttle, and a port that goes forgets all.
#include <gtest/gtest.h>

#include <optional>

#include "host/cli/esc_inference.hpp"

namespace {

using rig::monitor::EscInference;
using S = EscInference::State;

TEST(EscInference, FollowsTheArmingRuleFromThePulses) {
    struct Step {
        const char* what;
        double t_s;
        enum { Boot, Line, Quiet, PortGone } kind;
        std::optional<int> ch2, ch4;
        S want2, want4;
        double left2_s;
    } steps[] = {
        {"monitor starts on a running board", 0.0, Step::Line, 1650, 1650, S::Unknown, S::Unknown, 0},
        {"the board resets and boots", 1.0, Step::Boot, {}, {}, S::Arming, S::Arming, 2.0},
        {"half way through the arming time", 2.0, Step::Quiet, {}, {}, S::Arming, S::Arming, 1.0},
        {"the boot's arming time passed", 3.0, Step::Quiet, {}, {}, S::Armed, S::Armed, 0},
        {"first lines: idle and full", 5.0, Step::Line, 1650, 3600, S::Armed, S::Armed, 0},
        {"another reset", 6.0, Step::Boot, {}, {}, S::Arming, S::Arming, 2.0},
        {"a line at full throttle too early", 6.5, Step::Line, 3600, 1620, S::Disarmed, S::Arming, 0},
        {"a '-----' changes nothing", 6.6, Step::Line, std::nullopt, 1620, S::Disarmed, S::Arming, 0},
        {"CH4 armed; CH2 low again", 8.1, Step::Line, 1700, 1620, S::Arming, S::Armed, 2.0},
        {"CH2 low for its arming time", 10.1, Step::Line, 1800, 1650, S::Armed, S::Armed, 0},
        {"the port goes", 11.0, Step::PortGone, {}, {}, S::Unknown, S::Unknown, 0},
    };
    EscInference inf;
    for (const Step& st : steps) {
        switch (st.kind) {
            case Step::Boot:
                inf.power_up(st.t_s);
                break;
            case Step::Line:
                inf.line(st.ch2, st.ch4, st.t_s);
                break;
            case Step::Quiet:
                inf.advance(st.t_s);
                break;
            case Step::PortGone:
                inf.forget();
                break;
        }
        EXPECT_EQ(inf.state(0), st.want2) << st.what << ": " << rig::monitor::esc_inferred_name(inf.state(0));
        EXPECT_EQ(inf.state(1), st.want4) << st.what << ": " << rig::monitor::esc_inferred_name(inf.state(1));
        EXPECT_NEAR(inf.arming_left_s(0, st.t_s), st.left2_s, 1e-9) << st.what;
    }
}

TEST(EscInference, SaysOnceThatSomethingChanged) {
    EscInference inf;
    EXPECT_FALSE(inf.take_changed());
    inf.line(1650, 1650, 0.0);
    EXPECT_FALSE(inf.take_changed()) << "unknown stays unknown";
    inf.power_up(1.0);
    EXPECT_TRUE(inf.take_changed());
    EXPECT_FALSE(inf.take_changed());
    inf.advance(2.0);
    EXPECT_FALSE(inf.take_changed());
    inf.advance(3.0);
    EXPECT_TRUE(inf.take_changed());
}

}  // namespace
