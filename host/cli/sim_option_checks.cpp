// What `rig sim`'s options say, checked before anything runs (host/cli/sim_modes.hpp).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "host/cli/command_errors.hpp"
#include "host/cli/default_image.hpp"
#include "host/cli/poll_rate.hpp"
#include "host/cli/sim_debug.hpp"
#include "host/cli/sim_modes.hpp"
#include "host/terminal/status_line.hpp"
#include "host/web/pacer.hpp"
#include "sim/session/rig_board.hpp"

namespace rig::cli::sim_command {
namespace {

std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

}  // namespace

sim::ClosedLoopOptions closed_loop_options(const SimOptions& o) {
    sim::ClosedLoopOptions c;
    c.image = o.image;
    if (!std::filesystem::exists(o.image)) throw UsageError{rig::missing_image_message(o.image)};
    try {
        sim::RigBoard::check_image(rig::elf::ElfImage::load(o.image));
    } catch (const std::exception& e) {
        throw UsageError{"--image " + std::string(e.what()) +
                         " (give the firmware ELF, e.g. build/firmware/kel.elf; `make` builds it)"};
    }
    if (!(o.duration_s >= sim::kMinDurationS && o.duration_s <= sim::kMaxDurationS))
        throw UsageError{"--duration " + num(o.duration_s) + ": must be from 0.1 to 3600 seconds"};
    c.duration_s = o.duration_s;
    if (!o.params.empty()) {
        try {
            c.rig = sim::RigParams::from_json_file(o.params);
        } catch (const std::exception& e) {
            throw UsageError{std::string("--params: ") + e.what()};
        }
    }
    for (const auto& kv : o.param_overrides) {
        const auto eq = kv.find('=');
        char* end = nullptr;
        const double v = eq == std::string::npos ? 0.0 : std::strtod(kv.c_str() + eq + 1, &end);
        if (eq == std::string::npos || end == kv.c_str() + eq + 1 || *end != '\0')
            throw UsageError{"--param '" + kv + "': give NAME=NUMBER, e.g. damping_nms=0.5"};
        try {
            c.rig.set_field(kv.substr(0, eq), v);
        } catch (const std::exception& e) {
            throw UsageError{std::string("--param: ") + e.what()};
        }
    }
    try {
        c.rig.validate();
    } catch (const std::exception& e) {
        throw UsageError{std::string("--param: ") + e.what()};
    }
    if (!(std::fabs(o.tilt_deg) < c.rig.stop_deg))
        throw UsageError{"--tilt " + num(o.tilt_deg) + ": must lie inside the end stops, (-" +
                         num(c.rig.stop_deg) + ", " + num(c.rig.stop_deg) + ") degrees"};
    c.tilt_deg = o.tilt_deg;
    bool ok = true;
    const auto rate = parse_rate(o.rate, ok);
    if (!ok || (rate && !(*rate >= sim::kMinPollHz && *rate <= sim::kMaxPollHz)))
        throw UsageError{
            "--rate '" + o.rate +
            "': give polls per second from 0.1 to 1000, or 'max' (the next \"$\" as soon as the previous "
            "line has arrived)"};
    if (rate && *rate > kMaxPollsPerSecond)
        rig::terminal::print_fitted(stderr, "rig sim: " + rate_above_line_note(o.rate));
    c.poll_hz = rate.value_or(0.0);
    c.seed = o.seed;
    try {
        check_sim_debug_options(o.debug);
    } catch (const std::invalid_argument& e) {
        throw UsageError{e.what()};
    }
    // Served with --web or behind --pty, a run without --duration goes on until it is stopped (an hour
    // at most with --web): a scenario may fill that time.
    if ((o.pty || !o.web.empty()) && !o.duration_given) c.duration_s = sim::kMaxDurationS;
    if (o.pty && o.rate_given)
        throw UsageError{
            "--rate sets the closed loop's poller; behind --pty the client on the pty polls, at "
            "its own rate (e.g. rig monitor --rate)"};
    if (!o.pty) {
        try {
            // The boot: the ESCs arm for 4 s, the sensor starts.
            check_trace_room(o.debug, 4.0, c.duration_s, o.duration_given || o.web.empty());
        } catch (const std::invalid_argument& e) {
            throw UsageError{e.what()};
        }
    }
    if (!o.scenario.empty()) {
        try {
            c.scenario = sim::Scenario::from_json_file(o.scenario);
            c.scenario.check_against(c.duration_s, c.rig);
        } catch (const std::exception& e) {
            throw UsageError{std::string("--scenario: ") + e.what()};
        }
        for (const auto& e : c.scenario.events)
            if (o.pty && e.kind == sim::ScenarioEvent::Kind::PollRate)
                throw UsageError{"--scenario: event \"" + e.label() +
                                 "\": behind --pty the client on the pty sets the poll rate"};
    }
    return c;
}

std::optional<rig::web::WebAddress> web_address(const SimOptions& o) {
    if (o.web.empty()) {
        if (o.speed != 1.0)
            throw UsageError{
                "--speed paces a run served with --web; without it a run goes as fast as it can"};
        return std::nullopt;
    }
    if (o.pty)
        throw UsageError{
            "--web serves the closed loop; for the board behind --pty, run `rig monitor --web PORT --port "
            "PTY`"};
    try {
        rig::web::WallPacer check(o.speed);
    } catch (const std::invalid_argument& e) {
        throw UsageError{std::string("--speed ") + e.what()};
    }
    std::string error;
    auto a = rig::web::parse_web_address(o.web, error);
    if (!a) throw UsageError{"--web " + error};
    return a;
}

}  // namespace rig::cli::sim_command
