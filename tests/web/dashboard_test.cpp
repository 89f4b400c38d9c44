// The dashboard's HTTP side, through a real client on loopback: the page and its script from memory,
// the event stream, the controls and their errors, the session's CSV.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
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

TEST(Dashboard, ControlsReachTheLoopAndErrorsAreClearJson) {
    Dashboard d(test_dashboard_options(true));
    httplib::Client c("127.0.0.1", d.port());
    auto ok = c.Post("/api/poke", R"({"torque_nms": 0.5})", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(json::parse(ok->body), json::parse(R"({"accepted":{"poke":{"torque_nms":0.5}}})"));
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
    EXPECT_EQ(std::get<rig::web::Poke>(controls[0]).torque_nms, 0.5);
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
