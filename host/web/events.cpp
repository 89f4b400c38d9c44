#include "host/web/events.hpp"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/fields/fields.hpp"

namespace rig::web {

using Json = nlohmann::ordered_json;

std::string_view state_name(BoardState s) {
    switch (s) {
        case BoardState::Booting:
            return "booting";
        case BoardState::Running:
            return "running";
        case BoardState::Bootloader:
            return "bootloader";
        case BoardState::NoAnswer:
            return "no_answer";
        case BoardState::PortLost:
            return "port_lost";
        case BoardState::LockedUp:
            return "locked_up";
        case BoardState::Stopped:
            return "stopped";
    }
    return "unknown";
}

namespace {

Json ticks(const std::optional<int>& t) {
    return t ? Json(*t) : Json(nullptr);
}

// The nearest double to v at that many decimals, which prints short: an angle of the line has four
// (the decoder's arithmetic may land an ulp beside -14.2923), times are kept to the microsecond and
// the simulation's truth to a millionth.
double decimals(double v, double scale) {
    return std::isfinite(v) ? std::round(v * scale) / scale : v;
}

}  // namespace

std::string sample_json(const Sample& s) {
    Json j = {{"t_s", decimals(s.t_s, 1e6)},           {"pitch_deg", decimals(s.pitch_deg, 1e4)},
              {"roll_deg", decimals(s.roll_deg, 1e4)}, {"yaw_deg", decimals(s.yaw_deg, 1e4)},
              {"ch2_ticks", ticks(s.ch2_ticks)},       {"ch4_ticks", ticks(s.ch4_ticks)}};
    if (s.truth) {
        j["true_roll_deg"] = decimals(s.truth->true_roll_deg, 1e6);
        j["true_rate_dps"] = decimals(s.truth->true_rate_dps, 1e6);
        j["thrust_ch2_n"] = decimals(s.truth->thrust_ch2_n, 1e6);
        j["thrust_ch4_n"] = decimals(s.truth->thrust_ch4_n, 1e6);
        // The earlier names of the true roll and rate, for a page or a script that reads them.
        j["roll_true_deg"] = j["true_roll_deg"];
        j["rate_true_dps"] = j["true_rate_dps"];
    }
    if (!s.event.empty()) j["event"] = s.event;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string status_json(const Status& s) {
    Json j = {{"state", state_name(s.state)},
              {"t_s", decimals(s.t_s, 1e6)},
              {"lines_ok", s.lines_ok},
              {"lines_malformed", s.lines_malformed},
              {"lines_missing", s.lines_missing},
              {"poll_hz", s.poll_hz},
              {"rate_hz", s.rate_hz ? Json(*s.rate_hz) : Json("max")}};
    if (!s.detail.empty()) j["detail"] = s.detail;
    if (s.esc) {
        Json esc = {{"inferred", s.esc_inferred}};
        const char* names[] = {"ch2", "ch4"};
        for (int i = 0; i < 2; ++i) {
            const EscView& e = (*s.esc)[i];
            esc[names[i]] = {{"state", e.state}};
            if (e.state == "arming") esc[names[i]]["left_s"] = decimals(e.arming_left_s, 1e3);
        }
        j["esc"] = esc;
    }
    // A detail from a device may carry any byte; replace what is not UTF-8 rather than throw.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string sse_frame(std::string_view name, std::string_view json) {
    std::string f;
    f.reserve(json.size() + name.size() + 16);
    if (!name.empty()) f.append("event: ").append(name).append("\n");
    f.append("data: ").append(json).append("\n\n");
    return f;
}

std::string csv_header(bool with_truth) {
    static constexpr const char* kLine[] = {"t_s",     "pitch_deg", "roll_deg",
                                            "yaw_deg", "ch2_ticks", "ch4_ticks"};
    // roll_true_deg and rate_true_dps: the earlier names of the true roll and rate, as copies before the
    // event, which stays last.
    static constexpr const char* kWithTruth[] = {
        "t_s",           "pitch_deg",     "roll_deg",      "yaw_deg",      "ch2_ticks",
        "ch4_ticks",     "true_roll_deg", "true_rate_dps", "thrust_ch2_n", "thrust_ch4_n",
        "roll_true_deg", "rate_true_dps", "event"};
    return rig::fields::csv_header(with_truth ? std::span<const char* const>(kWithTruth)
                                              : std::span<const char* const>(kLine)) +
           "\n";
}

std::string csv_row(const Sample& s, bool with_truth) {
    char b[256];
    int n = std::snprintf(b, sizeof b, "%.6f,%.4f,%.4f,%.4f,", s.t_s, s.pitch_deg, s.roll_deg, s.yaw_deg);
    std::string row(b, static_cast<std::size_t>(n));
    if (s.ch2_ticks) row += std::to_string(*s.ch2_ticks);
    row += ',';
    if (s.ch4_ticks) row += std::to_string(*s.ch4_ticks);
    if (with_truth && !s.truth) row += ",,,,,,";
    if (with_truth && s.truth) {
        const Truth& t = *s.truth;
        n = std::snprintf(b, sizeof b, ",%.5f,%.5f,%.5f,%.5f,%.5f,%.5f", t.true_roll_deg, t.true_rate_dps,
                          t.thrust_ch2_n, t.thrust_ch4_n, t.true_roll_deg, t.true_rate_dps);
        row.append(b, static_cast<std::size_t>(n));
    }
    if (with_truth) row += "," + s.event;  // labels carry no comma
    return row + "\n";
}

}  // namespace rig::web
