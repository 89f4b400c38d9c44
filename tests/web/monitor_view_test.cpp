// What `rig monitor --web` shows of the board across a lost port: the states and details the page's
// status carries as the monitor reports lines, a port that went away, its return and the boot after it.
#include <gtest/gtest.h>

#include <string>

#include "host/web/monitor_view.hpp"

namespace {

using rig::web::BoardState;

TEST(MonitorView, PortLostIsItsOwnStateUntilTheBoardAnswersAgain) {
    rig::web::MonitorView view({"127.0.0.1", 0}, "/dev/ttyUSB0", std::nullopt);
    const rig::telemetry::PollCounts counts{};
    rig::telemetry::Line line;
    line.roll.deg = 1.5;

    view.line(line);
    EXPECT_EQ(view.status(counts, 170, 1).state, BoardState::Running);

    view.port_lost("/dev/ttyUSB0: the device went away; waiting for it to come back");
    auto st = view.status(counts, 0, 2);
    EXPECT_EQ(st.state, BoardState::PortLost);
    EXPECT_EQ(rig::web::state_name(st.state), "port_lost");
    EXPECT_NE(st.detail.find("went away"), std::string::npos) << st.detail;

    view.booting("/dev/ttyUSB0 is back: waiting for the board's boot");
    st = view.status(counts, 0, 5);
    EXPECT_EQ(st.state, BoardState::Booting);
    EXPECT_NE(st.detail.find("is back"), std::string::npos) << st.detail;

    view.line(line);
    st = view.status(counts, 170, 9);
    EXPECT_EQ(st.state, BoardState::Running);
    EXPECT_TRUE(st.detail.empty()) << "the loss is over: " << st.detail;
}

// What broke the run rides on the next line to the page, once.
TEST(MonitorView, EventsGoWithTheNextLineOnly) {
    rig::web::MonitorView view({"127.0.0.1", 0}, "/dev/ttyUSB0", std::nullopt);
    rig::telemetry::Line line;
    view.event("port lost");
    view.event("port back");
    EXPECT_EQ(view.take_sample(line).event, "port lost; port back");
    EXPECT_EQ(view.take_sample(line).event, "");
}

}  // namespace
