// The dashboard's HTTP side, through a real client on loopback: the page and its script from memory,
// the event stream, the controls and their errors, the session's CSV.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "host/web/dashboard.hpp"
#include "tests/web/test_dashboard.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using rig::web::Dashboard;
using rig::web::DashboardOptions;
using rigtest::test_dashboard_options;

rig::web::Sample sample(double t, double roll) {
    rig::web::Sample s;
    s.t_s = t;
    s.roll_deg = roll;
    s.ch2_ticks = 1650;
    s.ch4_ticks = 1700;
    return s;
}

TEST(Dashboard, ServesThePageAndChartJsFromMemoryWithNothingFromOutside) {
    Dashboard d(test_dashboard_options(false));
    httplib::Client c("127.0.0.1", d.port());
    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<script src=\"/chart.js\"></script>"), std::string::npos);
    // Every script, style sheet and image the page loads comes from this server.
    const std::regex external(R"((src|href)\s*=\s*["']?(https?:)?//)", std::regex::icase);
    EXPECT_FALSE(std::regex_search(page->body, external));

    auto chart = c.Get("/chart.js");
    ASSERT_TRUE(chart);
    EXPECT_EQ(chart->status, 200);
    EXPECT_EQ(chart->body.rfind("/*!\n * Chart.js v3.", 0), 0u) << chart->body.substr(0, 40);
    EXPECT_GT(chart->body.size(), 100000u);
    auto js = c.Get("/dashboard.js");
    ASSERT_TRUE(js);
    EXPECT_NE(js->body.find("new EventSource('/events')"), std::string::npos);

    auto missing = c.Get("/favicon.ico");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_NE(json::parse(missing->body).at("error").get<std::string>().find("GET /events"),
              std::string::npos);
}

// Reads /events on its own thread until `want` telemetry lines came, collecting every frame.
struct StreamReader {
    explicit StreamReader(int port, std::size_t want) {
        thread = std::thread([this, port, want] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(30, 0);
            c.Get("/events", [&](const char* data, std::size_t n) {
                std::lock_guard lock(mutex);
                text.append(data, n);
                connected = true;
                std::size_t lines = 0;
                for (auto p = text.find("\ndata: {\"t_s\""); p != std::string::npos;
                     p = text.find("\ndata: {\"t_s\"", p + 1))
                    ++lines;
                return lines < want;
            });
        });
    }
    ~StreamReader() {
        if (thread.joinable()) thread.join();
    }
    std::thread thread;
    std::mutex mutex;
    std::string text;
    std::atomic<bool> connected{false};
};

TEST(Dashboard, EventStreamGreetsThenCarriesEveryLine) {
    Dashboard d(test_dashboard_options(true));
    rig::web::Status st;
    st.state = rig::web::BoardState::Running;
    d.publish(st);  // before any client: kept for the greeting
    StreamReader r(d.port(), 50);
    while (!r.connected || d.viewers() == 0) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 50; ++i) d.publish(sample(i * 0.005, -i * 0.25));
    r.thread.join();

    std::vector<json> lines;
    json info, status;
    std::string event;
    std::istringstream in(r.text);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("event: ", 0) == 0) event = l.substr(7);
        if (l.rfind("data: ", 0) == 0) {
            const json j = json::parse(l.substr(6));
            if (event.empty()) lines.push_back(j);
            if (event == "info") info = j;
            if (event == "status") status = j;
        }
        if (l.empty()) event.clear();
    }
    EXPECT_EQ(r.text.rfind("retry: ", 0), 0u) << "the greeting tells the page to reconnect quickly";
    EXPECT_EQ(info.at("tool"), "rig sim");
    EXPECT_EQ(info.at("controls"), json::array({"rate", "poke", "reset", "event"}));
    EXPECT_EQ(status.at("state"), "running");
    ASSERT_EQ(lines.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_DOUBLE_EQ(lines[i].at("t_s").get<double>(), i * 0.005);
        EXPECT_DOUBLE_EQ(lines[i].at("roll_deg").get<double>(), -i * 0.25);
        EXPECT_EQ(lines[i].at("ch4_ticks"), 1700);
    }
}

// The frames of a stream's text as (event name, data), in order; telemetry lines are named "".
std::vector<std::pair<std::string, json>> frames_of(const std::string& text) {
    std::vector<std::pair<std::string, json>> frames;
    std::string event;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("event: ", 0) == 0) event = l.substr(7);
        if (l.rfind("data: ", 0) == 0) frames.emplace_back(event, json::parse(l.substr(6)));
        if (l.empty()) event.clear();
    }
    return frames;
}

// A page that opens late gets the run so far, up to the last kHistoryS seconds, before the live lines,
// each line once; the history event says how much was kept and whether earlier lines were cut.
TEST(Dashboard, LatePageGetsTheRunSoFarThenTheLiveLines) {
    struct Case {
        int before;  // lines published before the page opens, one every half second
        std::size_t kept;
        bool cut;
    };
    for (const Case c : {Case{30, 30, false}, Case{200, 121, true}}) {
        Dashboard d(test_dashboard_options(true));
        for (int i = 0; i < c.before; ++i) d.publish(sample(i * 0.5, i));
        StreamReader r(d.port(), c.kept + 5);
        while (!r.connected || d.viewers() == 0) std::this_thread::sleep_for(1ms);
        for (int i = c.before; i < c.before + 5; ++i) d.publish(sample(i * 0.5, i));
        r.thread.join();

        const auto frames = frames_of(r.text);
        const auto h =
            std::find_if(frames.begin(), frames.end(), [](auto& f) { return f.first == "history"; });
        ASSERT_NE(h, frames.end()) << c.before;
        EXPECT_EQ(h->second.at("lines"), c.kept);
        EXPECT_EQ(h->second.at("run_lines"), c.before);
        EXPECT_EQ(h->second.at("cut"), c.cut);
        std::vector<double> rolls;
        for (auto f = h; f != frames.end(); ++f)
            if (f->first.empty()) rolls.push_back(f->second.at("roll_deg"));
        ASSERT_EQ(rolls.size(), c.kept + 5) << "a line lost or twice";
        const int first = c.before - static_cast<int>(c.kept);
        for (std::size_t k = 0; k < rolls.size(); ++k) EXPECT_EQ(rolls[k], first + static_cast<int>(k)) << k;
    }
}

// A new run (a try of other gains) starts the history afresh and hands the previous run's true roll
// from its release to the pages, live and to a page that opens later.
TEST(Dashboard, NewRunKeepsThePreviousRunsRollForTheOverlay) {
    Dashboard d(test_dashboard_options(true));
    for (int i = 0; i < 4; ++i) {
        auto s = sample(i * 0.5, i);
        s.truth = rig::web::Truth{10.0 - i, 0, 0, 0};
        d.publish(s);
    }
    StreamReader live(d.port(), 5);  // the history's four, then the new run's first
    while (!live.connected || d.viewers() == 0) std::this_thread::sleep_for(1ms);
    d.new_run("try 1: PID_OUTER_KP=4", "the first run");
    d.publish(sample(0.005, 42));
    live.thread.join();
    const json previous = {{"label", "the first run"},
                           {"true_roll_deg", {{0.0, 10.0}, {0.5, 9.0}, {1.0, 8.0}, {1.5, 7.0}}}};
    const auto frames = frames_of(live.text);
    const auto run = std::find_if(frames.begin(), frames.end(), [](auto& f) { return f.first == "run"; });
    ASSERT_NE(run, frames.end());
    EXPECT_EQ(run->second.at("label"), "try 1: PID_OUTER_KP=4");
    EXPECT_EQ(run->second.at("previous"), previous);

    StreamReader late(d.port(), 1);
    late.thread.join();
    const auto again = frames_of(late.text);
    const auto h = std::find_if(again.begin(), again.end(), [](auto& f) { return f.first == "history"; });
    ASSERT_NE(h, again.end());
    EXPECT_EQ(h->second.at("previous"), previous);
    EXPECT_EQ(h->second.at("lines"), 1) << "the previous run's lines are not this run's history";
}

TEST(Dashboard, ControlsReachTheLoopAndErrorsAreClearJson) {
    Dashboard d(test_dashboard_options(true));
    httplib::Client c("127.0.0.1", d.port());
    auto ok = c.Post("/api/poke", R"({"torque_nms": 0.5})", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    const json answer = {{"accepted", {{"poke", {{"impulse_nms", 0.5}, {"torque_nms", 0.5}}}}},
                         {"said", "poke of +0.5 N·m·s sent (lifts the CH4 end)"}};
    EXPECT_EQ(json::parse(ok->body), answer);
    // curl -d sends a form content type: the body is still read as JSON.
    auto form = c.Post("/api/rate", R"({"hz": "max"})", "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 200);

    auto bad = c.Post("/api/rate", R"({"hz": 0})", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_NE(json::parse(bad->body).at("error").get<std::string>().find("(0, 1000]"), std::string::npos);
    auto huge = c.Post("/api/rate", std::string(10000, ' ') + "{}", "application/json");
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 413);

    // Another site's page in the same browser may not drive the rig; this page may.
    httplib::Headers foreign = {{"Origin", "http://example.invalid"}};
    auto csrf = c.Post("/api/poke", foreign, R"({"torque_nms": 1})", "text/plain");
    ASSERT_TRUE(csrf);
    EXPECT_EQ(csrf->status, 403);
    httplib::Headers own = {{"Origin", "http://127.0.0.1:" + std::to_string(d.port())}};
    auto same = c.Post("/api/reset", own, R"({"tilt_deg": -5})", "application/json");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 200) << same->body;

    const auto controls = d.take_controls();
    ASSERT_EQ(controls.size(), 3u);
    EXPECT_EQ(std::get<rig::web::Poke>(controls[0]).impulse_nms, 0.5);
    EXPECT_FALSE(std::get<rig::web::SetRate>(controls[1]).hz.has_value());
    EXPECT_EQ(std::get<rig::web::ResetTilt>(controls[2]).tilt_deg, -5.0);
    EXPECT_TRUE(d.take_controls().empty());
}

// Each poke, reset and event is one of the run's events with figures of its own: past the run's limit
// they are refused, and the poll rate still goes through.
TEST(Dashboard, RigEventsStopAtTheRunsLimit) {
    auto o = test_dashboard_options(true);
    o.limits.max_rig_events = 2;
    Dashboard d(o);
    httplib::Client c("127.0.0.1", d.port());
    EXPECT_EQ(c.Post("/api/poke", R"({"torque_nms": 0.5})", "application/json")->status, 200);
    EXPECT_EQ(
        c.Post("/api/event", R"({"type": "sensor_fault", "fault": "nack"})", "application/json")->status,
        200);
    auto refused = c.Post("/api/reset", R"({"tilt_deg": 5})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);
    EXPECT_NE(json::parse(refused->body).at("error").get<std::string>().find("taken 2 pokes"),
              std::string::npos)
        << refused->body;
    EXPECT_EQ(c.Post("/api/rate", R"({"hz": 50})", "application/json")->status, 200);
    EXPECT_EQ(d.take_controls().size(), 3u);
}

TEST(Dashboard, SessionCsvHoldsEveryLineSoFar) {
    Dashboard d(test_dashboard_options(false));
    for (int i = 0; i < 1000; ++i) d.publish(sample(i * 0.005, i * 0.01));
    httplib::Client c("127.0.0.1", d.port());
    auto csv = c.Get("/session.csv");
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->status, 200);
    EXPECT_NE(csv->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
    std::istringstream in(csv->body);
    std::string header, row, last;
    std::getline(in, header);
    EXPECT_EQ(header, "t_s,pitch_deg,roll_deg,yaw_deg,ch2_ticks,ch4_ticks");
    int rows = 0;
    while (std::getline(in, row)) {
        ++rows;
        last = row;
    }
    EXPECT_EQ(rows, 1000);
    EXPECT_EQ(last, "4.995000,0.0000,9.9900,0.0000,1650,1700");
    d.publish(sample(5.0, 1.0));  // the file goes on after a download
    auto again = c.Get("/session.csv");
    ASSERT_TRUE(again);
    EXPECT_NE(again->body.find("\n5.000000,"), std::string::npos);
}

TEST(Dashboard, BusyPortIsAClearError) {
    Dashboard first(test_dashboard_options(false));
    DashboardOptions o = test_dashboard_options(false);
    o.address.port = first.port();
    try {
        Dashboard second(o);
        FAIL() << "a second server bound the same port";
    } catch (const rig::web::WebError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("cannot listen on http://127.0.0.1:" + std::to_string(first.port())),
                  std::string::npos)
            << what;
    }
}

}  // namespace
