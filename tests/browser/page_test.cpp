// The page itself in headless Chromium, fed by an in-process dashboard: plots fill, the numbers are the
// latest line's fields, pause freezes the plots while lines keep arriving, and the buttons post their
// controls (a refused one shows the server's message).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include "host/web/dashboard.hpp"
#include "sim/session/event_schema.hpp"
#include "tests/browser/browser_env.hpp"
#include "tests/browser/chromium.hpp"
#include "tests/web/test_dashboard.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The simulation's dashboard with the gains panel's fields in its info, as rig sim --web serves it.
rig::web::DashboardOptions with_gains(rig::web::DashboardOptions o) {
    o.more_info = {{"gains", rig::web::GainsPanel::fields_json()}};
    return o;
}

// A dashboard with a feeder thread that publishes a line every 5 ms (200 per second) until stopped;
// with `event_every` > 0, every that many lines carry an event (a poke).
class FedDashboard {
  public:
    explicit FedDashboard(bool simulation, int event_every = 0)
        : FedDashboard(rigtest::test_dashboard_options(simulation), event_every) {}
    FedDashboard(rig::web::DashboardOptions options, int event_every) : dash_(std::move(options)) {
        const bool simulation = options.limits.simulation;
        feeder_ = std::thread([this, simulation, event_every] {
            rig::web::Status st;
            st.state = rig::web::BoardState::Running;
            for (int i = 0; !stop_; ++i) {
                rig::web::Sample s;
                s.t_s = i * 0.005;
                s.pitch_deg = 0.0125 * (i % 7);
                s.roll_deg = std::round(10000 * 5 * std::sin(s.t_s * 3)) / 10000;
                s.yaw_deg = -0.0001 * i;
                s.ch2_ticks = 1620 + i % 1980;
                s.ch4_ticks = 3600 - i % 1980;
                if (simulation) s.truth = rig::web::Truth{s.roll_deg - 0.5, 1.5, 1.25, 2.5};
                if (event_every > 0 && i % event_every == event_every - 1) s.event = "impulse 0.5 Nms";
                dash_.publish(s);
                last_i_ = i;
                st.t_s = s.t_s;
                st.lines_ok = static_cast<std::uint64_t>(i + 1);
                st.poll_hz = 200;
                {
                    std::lock_guard lock(detail_mutex_);
                    st.detail = detail_;
                }
                dash_.publish(st);
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~FedDashboard() {
        stop_ = true;
        feeder_.join();
    }
    rig::web::Dashboard& dash() { return dash_; }
    // The status's sentence from now on, as the tool sets it after a change.
    void set_detail(std::string d) {
        std::lock_guard lock(detail_mutex_);
        detail_ = std::move(d);
    }
    std::string url() const { return dash_.url(); }

  private:
    rig::web::Dashboard dash_;
    std::atomic<bool> stop_{false};
    std::atomic<int> last_i_{0};
    std::mutex detail_mutex_;
    std::string detail_;
    std::thread feeder_;
};

// Points in the roll plot, both lines together.
const char* kPoints = "Number(document.getElementById('chart-roll').dataset.points || 0)";
const char* kPokeShown = "document.getElementById('poke-ch4').offsetParent !== null";

TEST(Page, PlotsFillAndTheNumbersAreTheLatestLine) {
    FedDashboard feed(true);
    rigtest::Chromium browser(rigtest::chromium_path());
    browser.navigate(feed.url());
    ASSERT_TRUE(browser.wait_until(std::string(kPoints) + " > 400")) << "the roll plot got no points";
    EXPECT_EQ(browser.evaluate("document.getElementById('state').textContent"), "running");
    EXPECT_EQ(browser.evaluate("document.getElementById('title').textContent"), "rig sim dashboard");
    EXPECT_EQ(browser.evaluate(kPokeShown), true) << "the simulation's controls are hidden";

    // The shown numbers and the plots, in one task of the page. The numbers are those of the line
    // drawn last; its time says which line of the feed that was.
    const json seen = browser.evaluate(R"(({
        shown: ['t_s','pitch_deg','roll_deg','yaw_deg','ch2_ticks','ch4_ticks','ch2_ms','true_roll_deg']
                 .map((k) => document.getElementById('num-' + k).textContent),
        series: [shown.roll.length, shown.rollTrue.length] }))");
    const int i = static_cast<int>(std::lround(std::stod(seen.at("shown")[0].get<std::string>()) / 0.005));
    // The feed's own values for line i, printed as the board would (four decimals) and as ticks.
    char expect[8][32];
    std::snprintf(expect[0], 32, "%.3f", i * 0.005);
    std::snprintf(expect[1], 32, "%.4f", 0.0125 * (i % 7));
    const double roll = std::round(10000 * 5 * std::sin(i * 0.005 * 3)) / 10000;
    std::snprintf(expect[2], 32, "%.4f", roll);
    std::snprintf(expect[3], 32, "%.4f", -0.0001 * i);
    std::snprintf(expect[4], 32, "%d", 1620 + i % 1980);
    std::snprintf(expect[5], 32, "%d", 3600 - i % 1980);
    std::snprintf(expect[6], 32, "%.3f", (1620 + i % 1980) / 1800.0);
    std::snprintf(expect[7], 32, "%.4f", roll - 0.5);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(seen.at("shown")[k], std::string(expect[k])) << "field " << k;
    EXPECT_GT(seen.at("series")[0], 200) << "reported roll";
    EXPECT_GT(seen.at("series")[1], 200) << "true roll";

    // Every line so far lies inside the window: the plot holds each one, decimated for drawing or not.
    ASSERT_LT(std::stod(seen.at("shown")[0].get<std::string>()), 9.0);
    EXPECT_EQ(browser.evaluate("shown.roll.length + pending.length === received"), true)
        << browser.evaluate("[shown.roll.length, pending.length, received]");

    std::filesystem::create_directories(rigtest::test_output_dir());
    browser.screenshot(rigtest::test_output_dir() + "/page_test_feed.png");
}

TEST(Page, PauseFreezesThePlotsWhileLinesKeepArriving) {
    FedDashboard feed(false);
    rigtest::Chromium browser(rigtest::chromium_path());
    browser.navigate(feed.url());
    ASSERT_TRUE(browser.wait_until(std::string(kPoints) + " > 100"));
    browser.evaluate("document.getElementById('pause').click()");
    const json before = browser.evaluate("[" + std::string(kPoints) + ", received]");
    ASSERT_TRUE(browser.wait_until("received > " + before[1].dump() + " + 100"));
    EXPECT_EQ(browser.evaluate(kPoints), before[0]) << "the plots moved while paused";
    EXPECT_EQ(browser.evaluate("document.getElementById('pause').textContent"), "resume");
    browser.evaluate("document.getElementById('pause').click()");
    ASSERT_TRUE(browser.wait_until(std::string(kPoints) + " > " + before[0].dump() + " + 100"))
        << "the lines that came while paused did not reach the plots";
    // A real rig: no poke or reset, no truth rows.
    EXPECT_EQ(browser.evaluate(kPokeShown), false);
}

TEST(Page, ButtonsPostTheirControlsAndShowARefusal) {
    FedDashboard feed(true);
    rigtest::Chromium browser(rigtest::chromium_path());
    browser.navigate(feed.url());
    ASSERT_TRUE(browser.wait_until("info !== null"));
    const auto msg = [&] { return browser.evaluate("document.getElementById('control-msg').textContent"); };

    browser.evaluate(
        "document.getElementById('torque').value = '0.75'; document.getElementById('poke-ch2').click()");
    ASSERT_TRUE(browser.wait_until("document.getElementById('control-msg').textContent.startsWith('poke')"));
    EXPECT_EQ(msg(), "poke of -0.75 N·m·s sent (lifts the CH2 end)") << "the answer in words";
    browser.evaluate(
        "document.getElementById('rate-mode').value = 'hz'; document.getElementById('rate').value = '50';"
        "document.getElementById('rate-set').click()");
    ASSERT_TRUE(
        browser.wait_until("document.getElementById('control-msg').textContent.startsWith('poll rate')"));
    EXPECT_EQ(msg(), "poll rate set to 50 Hz");
    browser.evaluate(
        "document.getElementById('tilt').value = '90'; document.getElementById('reset').click()");
    ASSERT_TRUE(browser.wait_until("document.getElementById('control-msg').className === 'error'"));
    EXPECT_NE(msg().get<std::string>().find("inside the end stops"), std::string::npos) << msg();
    // A what-if whose type takes a choice: the form shows the faults and posts the one picked.
    browser.evaluate(
        "const type = document.getElementById('whatif-type'); type.value = 'sensor_fault'; type.onchange();"
        "document.getElementById('whatif-fault').value = 'stuck_ff'; "
        "document.getElementById('whatif-apply').click()");
    ASSERT_TRUE(
        browser.wait_until("document.getElementById('control-msg').textContent.startsWith('applied')"));
    EXPECT_EQ(msg(), "applied sensor_fault stuck_ff");

    const auto controls = feed.dash().take_controls();
    ASSERT_EQ(controls.size(), 3u) << "the refused reset must not reach the loop";
    EXPECT_EQ(std::get<rig::web::Poke>(controls[0]).impulse_nms, -0.75) << "the CH2 end lifts: negative";
    EXPECT_EQ(std::get<rig::web::SetRate>(controls[1]).hz, 50.0);
    EXPECT_EQ(std::get<rig::web::WhatIf>(controls[2]).event.label(), "sensor_fault stuck_ff");
}

// The answer to this page's control stays through the change it made itself and while nothing else
// happens, and goes once a change made after it (here: by another page or a program) shows.
TEST(Page, AnAnswerGoesOnceAChangeIsMadeElsewhere) {
    FedDashboard feed(true);
    rigtest::Chromium browser(rigtest::chromium_path());
    browser.navigate(feed.url());
    ASSERT_TRUE(browser.wait_until("info !== null"));
    const std::string msg = "document.getElementById('control-msg').textContent";
    browser.evaluate("document.getElementById('poke-ch4').click()");
    ASSERT_TRUE(browser.wait_until(msg + " === 'poke of +0.5 N·m·s sent (lifts the CH4 end)'"))
        << browser.evaluate(msg);
    feed.set_detail("poke +0.5 N·m·s at 1.250 s");  // the tool's own account of this page's poke
    ASSERT_TRUE(browser.wait_until("document.getElementById('detail').textContent.startsWith('poke +0.5')"));
    EXPECT_NE(browser.evaluate(msg), "") << "this page's own change made its answer go";
    std::this_thread::sleep_for(2s);
    EXPECT_NE(browser.evaluate(msg), "") << "the answer went with nothing changed";
    feed.set_detail("poll rate 20 Hz from 3.100 s");  // someone else's change
    ASSERT_TRUE(browser.wait_until(msg + " === ''")) << "a stale answer stayed: " << browser.evaluate(msg);
}

// The what-if form is the tool's event schema as /api/info serves it: every live kind in the menu, each
// field an input with the schema's range or choices, and nothing of the schema written in the page's
// own script.
TEST(Page, WhatIfFormIsBuiltFromTheServedEventSchema) {
    FedDashboard feed(true);
    rigtest::Chromium browser(rigtest::chromium_path());
    browser.navigate(feed.url());
    ASSERT_TRUE(browser.wait_until("info !== null"));

    std::vector<std::string> live;
    for (const sim::EventKind& k : sim::event_kinds())
        if (k.live) live.push_back(k.name);
    EXPECT_EQ(browser.evaluate("[...document.getElementById('whatif-type').options].map((o) => o.value)"),
              json(live));

    // For each kind, what the form shows against what the server serves; "" when they agree.
    const json mismatches = browser.evaluate(R"js((async () => {
      const served = await (await fetch('/api/info')).json();
      const out = [];
      const type = document.getElementById('whatif-type');
      for (const k of served.events.kinds.filter((k) => k.live)) {
        type.value = k.name; type.onchange();
        const inputs = [...document.getElementById('whatif-fields').querySelectorAll('input, select')];
        if (inputs.length !== k.fields.length) out.push(k.name + ': ' + inputs.length + ' inputs');
        for (const f of k.fields) {
          const el = document.getElementById('whatif-' + f.name);
          if (!el) { out.push(k.name + '.' + f.name + ': no input'); continue; }
          if (f.type === 'number' && (Number(el.min) !== f.min || Number(el.max) !== f.max))
            out.push(k.name + '.' + f.name + ': range ' + el.min + '..' + el.max);
          if (f.choices && f.type !== 'flag' &&
              [...el.options].map((o) => o.value).join() !== f.choices.map((c) => c.text).join())
            out.push(k.name + '.' + f.name + ': choices ' + [...el.options].map((o) => o.value).join());
        }
      }
      return out;
    })())js");
    EXPECT_EQ(mismatches, json::array());

    // Nothing of the form's schema in the script: no what-if field's name, no tick figure.
    const std::string script = browser.evaluate("fetch('/dashboard.js').then((r) => r.text())");
    for (const sim::EventKind& k : sim::event_kinds()) {
        if (!k.live) continue;
        for (const sim::EventField& f : k.fields)
            EXPECT_EQ(script.find("'" + std::string(f.name) + "'"), std::string::npos) << f.name;
    }
    EXPECT_EQ(script.find("1800"), std::string::npos);

    // An optional field left empty is left out of the body: the noise of the rates alone.
    browser.evaluate(
        "const t = document.getElementById('whatif-type'); t.value = 'sensor_noise'; t.onchange();"
        "document.getElementById('whatif-gyro_dps').value = '2.5';"
        "document.getElementById('whatif-accel_g').value = '';"
        "document.getElementById('whatif-apply').click()");
    ASSERT_TRUE(
        browser.wait_until("document.getElementById('control-msg').textContent.startsWith('applied')"));
    EXPECT_EQ(browser.evaluate("document.getElementById('control-msg').textContent"),
              "applied sensor_noise gyro 2.5 dps");
    // A value outside the schema's range reaches the tool, which refuses it naming the field and range.
    browser.evaluate(
        "const u = document.getElementById('whatif-type'); u.value = 'thrust_scale'; u.onchange();"
        "document.getElementById('whatif-scale').value = '7';"
        "document.getElementById('whatif-apply').click()");
    ASSERT_TRUE(browser.wait_until("document.getElementById('control-msg').className === 'error'"));
    const std::string refused = browser.evaluate("document.getElementById('control-msg').textContent");
    EXPECT_NE(refused.find("\"scale\" = 7: must be a number in [0, 2]"), std::string::npos) << refused;
}

// At a phone's width the page wraps into one column: nothing sticks out to the right, so the page never
// scrolls sideways, and the plots and the beam fit the width.
TEST(Page, LayoutAtAPhonesWidthHasNoHorizontalOverflow) {
    FedDashboard feed(with_gains(rigtest::test_dashboard_options(true)), 0);
    rigtest::Chromium browser(rigtest::chromium_path(), 420, 900);
    browser.navigate(feed.url());
    ASSERT_TRUE(browser.wait_until(std::string(kPoints) + " > 100"));
    ASSERT_TRUE(browser.wait_until("!document.getElementById('gains-card').hidden")) << "no gains panel";
    const json layout = browser.evaluate(R"js(({
      page: [document.documentElement.scrollWidth, document.documentElement.clientWidth],
      out: [...document.querySelectorAll('body *')]
        .filter((e) => e.getClientRects().length && e.getBoundingClientRect().right > innerWidth + 0.5)
        .map((e) => e.id || e.tagName + '.' + e.className),
      widest: Math.max(...[...document.querySelectorAll('canvas')].map((c) => c.getBoundingClientRect().right)),
    }))js");
    EXPECT_EQ(layout.at("page")[0], layout.at("page")[1]) << "the page scrolls sideways";
    EXPECT_EQ(layout.at("out"), json::array()) << "these stick out past 420 px";
    EXPECT_LE(layout.at("widest").get<double>(), 420.0);
    std::filesystem::create_directories(rigtest::test_output_dir());
    browser.screenshot(rigtest::test_output_dir() + "/page_test_420px.png");
}

// Marks a tenth of a second apart, each with its label: the labels that are drawn lie neither on each
// other nor on the legend, they take more than one row, and the page says how many it left out.
TEST(Page, EventLabelsDoNotOverlapEachOtherOrTheLegend) {
    FedDashboard feed(true, 20);
    rigtest::Chromium browser(rigtest::chromium_path());
    browser.navigate(feed.url());
    ASSERT_TRUE(browser.wait_until("marks.length > 40")) << "no marks";
    const json placed = browser.evaluate(R"js((() => {
      const c = Chart.getChart('chart-roll'), l = c.legend;
      const boxes = c.$labels || [];
      const meet = (a, b) => a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
      const overlaps = [];
      boxes.forEach((a, i) => boxes.slice(i + 1).forEach((b) => { if (meet(a, b)) overlaps.push([a, b]); }));
      const legend = { x0: l.left, x1: l.right, y0: l.top, y1: l.bottom };
      return { count: boxes.length, rows: new Set(boxes.map((b) => b.y0)).size, overlaps,
               onLegend: boxes.filter((b) => meet(b, legend)).length,
               outside: boxes.filter((b) => b.x0 < c.chartArea.left || b.x1 > c.chartArea.right).length,
               hidden: document.getElementById('labels-hidden').textContent };
    })())js");
    EXPECT_GE(placed.at("count").get<int>(), 4) << placed;
    EXPECT_GE(placed.at("rows").get<int>(), 2) << placed;
    EXPECT_EQ(placed.at("overlaps"), json::array());
    EXPECT_EQ(placed.at("onLegend"), 0);
    EXPECT_EQ(placed.at("outside"), 0);
    EXPECT_NE(placed.at("hidden").get<std::string>().find("event labels left out"), std::string::npos)
        << placed;
    std::filesystem::create_directories(rigtest::test_output_dir());
    browser.screenshot(rigtest::test_output_dir() + "/page_test_labels.png");
}

}  // namespace
