// The controls a page or a program posts: what is accepted, and the message for what is not.
#include <gtest/gtest.h>

#include "host/web/controls.hpp"
#include "host/web/web_address.hpp"

namespace {

using namespace rig::web;

ControlLimits sim_limits() {
    ControlLimits l;
    l.simulation = true;
    l.max_tilt_deg = 45.0;
    return l;
}

struct Accepted {
    const char* name;
    const char* body;
    Control want;
    const char* said;  // the answer in words, for the page
};

TEST(Controls, AcceptedBodiesGiveTheirControl) {
    const Accepted cases[] = {
        {"rate", R"({"hz": 100})", SetRate{100.0}, "poll rate set to 100 Hz"},
        {"rate", R"({"hz": 0.5})", SetRate{0.5}, "poll rate set to 0.5 Hz"},
        {"rate", R"({"hz": 1000})", SetRate{1000.0}, "poll rate set to 1000 Hz"},
        {"rate", R"({"hz": "max"})", SetRate{std::nullopt},
         "poll rate set to max: the next \"$\" as soon as each line has ended"},
        {"poke", R"({"impulse_nms": 0.5})", Poke{0.5}, "poke of +0.5 N·m·s sent (lifts the CH4 end)"},
        {"poke", R"({"impulse_nms": -10})", Poke{-10.0}, "poke of -10 N·m·s sent (lifts the CH2 end)"},
        // The field's earlier name.
        {"poke", R"({"torque_nms": -2})", Poke{-2.0}, "poke of -2 N·m·s sent (lifts the CH2 end)"},
        {"reset", R"({"tilt_deg": -44.5})", ResetTilt{-44.5}, "beam set to -44.5° at rest"},
        {"reset", R"({"tilt_deg": 0})", ResetTilt{0.0}, "beam set to 0° at rest"},
        {"event", R"({"type": "thrust_scale", "motor": "ch4", "scale": 0.6})", WhatIf{},
         "applied thrust_scale ch4 x0.6"},
        {"event", R"({"type": "esc_signal", "motor": "ch2", "lost": true})", WhatIf{},
         "applied esc_signal ch2 lost"},
        {"event", R"({"type": "sensor_noise", "gyro_dps": 2})", WhatIf{}, "applied sensor_noise gyro 2 dps"},
        {"event", R"({"type": "set_tilt", "deg": -44})", WhatIf{}, "applied set_tilt -44 deg"},
    };
    // What a what-if became, as the CSV and the plot will name it.
    const char* what_if_labels[] = {"thrust_scale ch4 x0.6", "esc_signal ch2 lost", "sensor_noise gyro 2 dps",
                                    "set_tilt -44 deg"};
    std::size_t what_ifs = 0;
    for (const auto& c : cases) {
        auto r = parse_control(c.name, c.body, sim_limits());
        ASSERT_TRUE(std::holds_alternative<Control>(r))
            << c.name << " " << c.body << ": " << std::get<ApiError>(r).message;
        const Control& got = std::get<Control>(r);
        ASSERT_EQ(got.index(), c.want.index()) << c.body;
        EXPECT_EQ(control_said(got), c.said) << c.body;
        if (auto* w = std::get_if<SetRate>(&c.want)) {
            EXPECT_EQ(std::get<SetRate>(got).hz, w->hz) << c.body;
        } else if (auto* p = std::get_if<Poke>(&c.want)) {
            EXPECT_EQ(std::get<Poke>(got).impulse_nms, p->impulse_nms) << c.body;
        } else if (std::holds_alternative<WhatIf>(c.want)) {
            EXPECT_EQ(std::get<WhatIf>(got).event.label(), what_if_labels[what_ifs++]) << c.body;
        } else {
            EXPECT_EQ(std::get<ResetTilt>(got).tilt_deg, std::get<ResetTilt>(c.want).tilt_deg) << c.body;
        }
    }
}

struct Refused {
    const char* name;
    const char* body;
    bool simulation;
    int status;
    std::vector<std::string> says;
};

TEST(Controls, RefusedBodiesNameTheFieldAndWhatIsAccepted) {
    const Refused cases[] = {
        {"rate", "", false, 400, {"not JSON"}},
        {"rate", "hz=100", false, 400, {"not JSON"}},
        {"rate", "[100]", false, 400, {"JSON object"}},
        {"rate", "{}", false, 400, {"missing field \"hz\"", "(0, 1000]", "\"max\""}},
        {"rate", R"({"hz": 0})", false, 400, {"\"hz\" = 0: must be", "(0, 1000]"}},
        {"rate", R"({"hz": 1001})", false, 400, {"\"hz\" = 1001: must be"}},
        {"rate", R"({"hz": -5})", false, 400, {"\"hz\" = -5: must be"}},
        {"rate", R"({"hz": "fast"})", false, 400, {"\"hz\" = \"fast\": must be"}},
        {"rate", R"({"hz": 100, "burst": 1})", false, 400, {"unknown field \"burst\"", "takes \"hz\""}},
        // A poke is a scenario's impulse: one name, unit, range and style of message in both.
        {"poke", R"({"impulse_nms": 0})", true, 400, {"\"impulse_nms\" = 0", "not 0"}},
        {"poke", R"({"impulse_nms": 10.5})", true, 400, {"\"impulse_nms\" = 10.5", "[-10, 10] N·m·s"}},
        {"poke", R"({"impulse_nms": "0.5"})", true, 400, {"must be"}},
        {"poke", R"({"torque": 0.5})", true, 400, {"unknown field \"torque\"", "impulse_nms"}},
        {"poke", R"({"impulse_nms": 0.5, "torque_nms": 0.5})", true, 400, {"unknown field \"torque_nms\""}},
        {"reset", R"({"tilt_deg": 45})", true, 400, {"inside the end stops", "(-45, 45)"}},
        {"reset", R"({"tilt_deg": null})", true, 400, {"must be", "null"}},
        {"poke", R"({"torque_nms": 0.5})", false, 404, {"/api/rate", "rig sim --web"}},
        {"reset", R"({"tilt_deg": 5})", false, 404, {"rig sim --web"}},
        {"jump", "{}", true, 404, {"no control 'jump'", "/api/rate, /api/poke, /api/reset, /api/event"}},
        // A what-if is read as a scenario file's event is, with its messages, but applies now.
        {"event",
         R"({"type": "thrust_scale", "motor": "ch3", "scale": 0.6})",
         true,
         400,
         {"\"motor\" = \"ch3\"", "\"ch2\" (PA7) or \"ch4\" (PB1)", "without at_s"}},
        {"event", R"({"type": "impulse", "nms": 0.3, "at_s": 8})", true, 400, {"at_s", "applies now"}},
        {"event", R"({"type": "warp"})", true, 400, {"\"warp\"", "impulse, step_torque"}},
        {"event", R"({"type": "set_tilt", "deg": 50})", true, 400, {"inside the end stops", "(-45, 45)"}},
        {"event", R"({"type": "poll_rate", "hz": 50})", true, 400, {"POST /api/rate"}},
        {"event",
         R"({"type": "impulse", "nms": 0.3, "nmss": 1})",
         true,
         400,
         {"unknown field \"nmss\"", "impulse takes \"type\", \"impulse_nms\""}},
        {"event", R"({"type": "impulse", "nms": 0.3})", false, 404, {"rig sim --web"}},
    };
    for (const auto& c : cases) {
        ControlLimits l = c.simulation ? sim_limits() : ControlLimits{};
        auto r = parse_control(c.name, c.body, l);
        ASSERT_TRUE(std::holds_alternative<ApiError>(r)) << c.name << " " << c.body;
        const ApiError& e = std::get<ApiError>(r);
        EXPECT_EQ(e.status, c.status) << c.name << " " << c.body;
        for (const auto& s : c.says) EXPECT_NE(e.message.find(s), std::string::npos) << e.message;
    }
}

// An IPv6 host goes in brackets in a URL.
TEST(WebAddress, UrlOfHostAndPort) {
    EXPECT_EQ(web_url("::1", 80), "http://[::1]:80/");
    EXPECT_EQ(web_url("127.0.0.1", 8080), "http://127.0.0.1:8080/");
}

}  // namespace
