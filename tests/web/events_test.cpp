// The dashboard's wire formats: the JSON of a telemetry line and of a status, SSE framing, the CSV.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "host/web/events.hpp"

namespace {

using nlohmann::json;
using rig::web::Sample;

Sample line_of_the_protocol_example() {
    // pitch 1.5, roll -12.25, yaw 100.0, compare values 1620 and 3600
    Sample s;
    s.t_s = 12.345678;
    s.pitch_deg = 1.5;
    s.roll_deg = -12.25;
    s.yaw_deg = 100.0;
    s.ch2_ticks = 1620;
    s.ch4_ticks = 3600;
    return s;
}

TEST(SampleJson, CarriesTheLineFieldsAndTheTruthOnlyWhenKnown) {
    Sample s = line_of_the_protocol_example();
    const json real = json::parse(rig::web::sample_json(s));
    EXPECT_EQ(real, json::parse(R"({"t_s":12.345678,"pitch_deg":1.5,"roll_deg":-12.25,"yaw_deg":100.0,
                                    "ch2_ticks":1620,"ch4_ticks":3600})"));

    s.ch4_ticks.reset();  // the board sent "-----"
    s.truth = rig::web::Truth{-2.5, 30.25, 1.75, 2.125};
    const json sim = json::parse(rig::web::sample_json(s));
    EXPECT_TRUE(sim.at("ch4_ticks").is_null());
    EXPECT_EQ(sim.at("roll_true_deg"), -2.5);
    EXPECT_EQ(sim.at("rate_true_dps"), 30.25);
    EXPECT_EQ(sim.at("thrust_ch2_n"), 1.75);
    EXPECT_EQ(sim.at("thrust_ch4_n"), 2.125);
    EXPECT_FALSE(sim.contains("event")) << "only on the line after an event";
    s.event = "impulse 0.5 Nms; thrust_scale ch4 x0";
    EXPECT_EQ(json::parse(rig::web::sample_json(s)).at("event"), s.event);
}

TEST(SampleJson, AnglesPrintAsTheLineSentThem) {
    // The decoder's arithmetic can land an ulp beside the decimal; the event carries the decimal.
    struct Case {
        double decoded;
        const char* json;
    };
    for (const Case& c : {Case{-14.292300000000001, "-14.2923"}, Case{std::nextafter(0.0001, 1.0), "0.0001"},
                          Case{std::nextafter(-255.9999, 0.0), "-255.9999"}, Case{999.9999, "999.9999"},
                          Case{33.3333, "33.3333"}, Case{-12.25, "-12.25"}}) {
        Sample s;
        s.roll_deg = c.decoded;
        const std::string text = rig::web::sample_json(s);
        EXPECT_NE(text.find(std::string("\"roll_deg\":") + c.json + ","), std::string::npos) << text;
    }
}

TEST(StatusJson, NamesTheStateAndTheAskedRate) {
    rig::web::Status st;
    st.state = rig::web::BoardState::NoAnswer;
    st.lines_ok = 7;
    st.lines_missing = 2;
    st.poll_hz = 190.5;
    st.detail = "no answer to \"$\" within 1 s";
    json j = json::parse(rig::web::status_json(st));
    EXPECT_EQ(j.at("state"), "no_answer");
    EXPECT_EQ(j.at("lines_ok"), 7);
    EXPECT_EQ(j.at("lines_malformed"), 0);
    EXPECT_EQ(j.at("lines_missing"), 2);
    EXPECT_EQ(j.at("rate_hz"), "max");
    EXPECT_EQ(j.at("detail"), st.detail);
    st.rate_hz = 50.0;
    st.detail = std::string("bad byte \xff here");  // not UTF-8: replaced, not thrown
    j = json::parse(rig::web::status_json(st));
    EXPECT_EQ(j.at("rate_hz"), 50.0);
    EXPECT_NE(j.at("detail").get<std::string>().find("here"), std::string::npos);
}

TEST(SseFrame, NamedAndDefaultEvents) {
    EXPECT_EQ(rig::web::sse_frame("", "{\"a\":1}"), "data: {\"a\":1}\n\n");
    EXPECT_EQ(rig::web::sse_frame("status", "{}"), "event: status\ndata: {}\n\n");
}

TEST(SessionCsv, RowsFollowTheHeaderWithEmptyCellsForWhatIsUnknown) {
    Sample s = line_of_the_protocol_example();
    EXPECT_EQ(rig::web::csv_header(false), "t_s,pitch_deg,roll_deg,yaw_deg,ch2_ticks,ch4_ticks\n");
    EXPECT_EQ(rig::web::csv_row(s, false), "12.345678,1.5000,-12.2500,100.0000,1620,3600\n");
    s.ch2_ticks.reset();
    EXPECT_EQ(rig::web::csv_header(true),
              "t_s,pitch_deg,roll_deg,yaw_deg,ch2_ticks,ch4_ticks,true_roll_deg,true_rate_dps,thrust_ch2_n,"
              "thrust_ch4_n,roll_true_deg,rate_true_dps,event\n");
    EXPECT_EQ(rig::web::csv_row(s, true), "12.345678,1.5000,-12.2500,100.0000,,3600,,,,,,,\n");
    s.truth = rig::web::Truth{-2.5, 30.25, 1.75, 2.125};
    EXPECT_EQ(
        rig::web::csv_row(s, true),
        "12.345678,1.5000,-12.2500,100.0000,,3600,-2.50000,30.25000,1.75000,2.12500,-2.50000,30.25000,\n");
    s.event = "sensor_fault stuck_ff";
    EXPECT_EQ(rig::web::csv_row(s, true),
              "12.345678,1.5000,-12.2500,100.0000,,3600,-2.50000,30.25000,1.75000,2.12500,-2.50000,30.25000,"
              "sensor_fault stuck_ff\n");
}

}  // namespace
