// What the board's answers and silences mean in a monitor run (host/cli/board_watch.hpp reads the
// silences), and how lines, bad lines and misses are shown: messages, the live line, the CSV, the page.
#include <string>

#include "common/chip/motor_channels.hpp"
#include "host/cli/monitor_run.hpp"
#include "host/cli/text_format.hpp"
#include "host/serial/board_probe.hpp"

namespace rig::cli {
namespace {

using rig::monitor::BoardWatch;
using rig::telemetry::DecodeError;
using rig::telemetry::Line;

constexpr unsigned kSaturationWarningsShown = 5;

std::string angle_text(const rig::telemetry::Angle& a) {
    char b[32];
    std::snprintf(b, sizeof b, "%.4f", a.deg);
    return std::string(b) + (a.out_of_range ? "(sat)" : "");
}

std::string ticks_text(const std::optional<int>& t) {
    return t ? std::to_string(*t) : "-----";
}

}  // namespace

// "ESCs (inferred): CH2 armed, CH4 arming 1.2 s left".
std::string Monitor::escs_text() {
    std::string t = "ESCs (inferred):";
    for (int i = 0; i < 2; ++i) {
        t += i == 0 ? " CH2 " : ", CH4 ";
        t += rig::monitor::esc_inferred_name(escs_.state(i));
        if (escs_.state(i) == rig::monitor::EscInference::State::Arming)
            t += format(" %.1f s left", escs_.arming_left_s(i, since_start()));
    }
    return t;
}

// The ESCs' inferred states to the page, and a message at each change.
void Monitor::note_escs() {
    // The CSV's rows of the ESCs' inferred states, one per change of a channel's: before the advance
    // too, so that a power-up's arming that the advance already completes still shows.
    const auto mark = [this] {
        for (int i = 0; i < 2; ++i) {
            if (escs_.state(i) == escs_marked_[i]) continue;
            escs_marked_[i] = escs_.state(i);
            csv_event((std::string(i == 0 ? "esc ch2 " : "esc ch4 ") +
                       rig::monitor::esc_inferred_name(escs_marked_[i]) + " (inferred)")
                          .c_str());
        }
    };
    mark();
    escs_.advance(since_start());
    mark();
    if (web_) {
        std::array<rig::web::EscView, 2> v;
        for (int i = 0; i < 2; ++i)
            v[i] = {rig::monitor::esc_inferred_name(escs_.state(i)), escs_.arming_left_s(i, since_start())};
        web_->show_escs(v);
    }
    if (escs_.take_changed()) {
        const auto& r = escs_.rule();
        say(escs_text() + format(" (an ESC arms after %.1f s at or below %.3f ms from power-up)",
                                 r.arm_hold_s, rig::chip::ticks_to_ms(r.arm_ticks)));
    }
}

void Monitor::draw(bool force) {
    if (!view_ || !view_->active() || !last_ || paused_) return;
    const auto now = std::chrono::steady_clock::now();
    if (rig::terminal::resized()) force = true;
    if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    const Line& l = *last_;
    const auto n = counts();
    // Roll is what the rig is about; the pulses, the poll rate and the counts next (all of them in
    // about 70 columns); pitch and yaw go first. An ESC that is not armed matters more than the rate.
    // "unknown" (a board already running when the monitor started) is no trouble either.
    bool armed = true;
    for (int i = 0; i < 2; ++i) {
        const auto st = escs_.state(i);
        armed = armed && (st == rig::monitor::EscInference::State::Armed ||
                          st == rig::monitor::EscInference::State::Unknown);
    }
    view_->draw(
        {{"roll " + angle_text(l.roll), 0},
         {pulses_text(l.ch2_ticks, l.ch4_ticks), 1},
         {format("%.1f Hz", poller_->lines_per_second(since_start())), 2},
         {format("ok %llu bad %llu lost %llu", ull(n.lines_ok), ull(n.lines_malformed), ull(n.lines_missing)),
          2},
         {"pitch " + angle_text(l.pitch), 4},
         {"yaw " + angle_text(l.yaw), 4},
         {escs_text(), armed ? 3 : 1}});
}

// A line or a bad line came back: what the silence before it was.
void Monitor::on_answer() {
    const double silent_since_s = watch_.silent_since_s(), silent_s = since_start() - silent_since_s;
    const std::uint64_t pending = watch_.pending_polls();
    switch (watch_.answered(since_start())) {
        case BoardWatch::Answer::Booted:
            say("the board has booted");
            break;
        case BoardWatch::Answer::BootedAgain:
            say(
                format("the board has booted again after %.1f s of silence (it was reset): %s without an "
                       "answer, not lost lines",
                       silent_s, polls_text(pending).c_str()));
            csv_event("board reset");
            escs_.power_up(silent_since_s);
            note_escs();  // the arming since the silence began, before this line ends it
            break;
        case BoardWatch::Answer::GapLost:  // one lost line, already said
        case BoardWatch::Answer::Running:
            break;
    }
}

void Monitor::on_line(const Line& l) {
    on_answer();
    const auto& n = poller_->counts();
    if (l.out_of_range() && n.out_of_range <= kSaturationWarningsShown)
        say("warning: line " + std::to_string(n.lines_ok) +
            " carries a saturated angle (999.9999: 256 degrees or more, or infinite, on the board)");
    if (csv_) {
        std::fprintf(csv_, "%.6f,%.4f,%.4f,%.4f,%s,%s,%.6f,\n", l.time_s, l.pitch.deg, l.roll.deg, l.yaw.deg,
                     l.ch2_ticks ? std::to_string(*l.ch2_ticks).c_str() : "",
                     l.ch4_ticks ? std::to_string(*l.ch4_ticks).c_str() : "", l.time_s);
    }
    if (plain_lines_) {
        std::printf("t_s=%.6f pitch=%s roll=%s yaw=%s ch2=%s ch4=%s\n", l.time_s, angle_text(l.pitch).c_str(),
                    angle_text(l.roll).c_str(), angle_text(l.yaw).c_str(), ticks_text(l.ch2_ticks).c_str(),
                    ticks_text(l.ch4_ticks).c_str());
    }
    last_ = l;
    escs_.line(l.ch2_ticks, l.ch4_ticks, since_start());
    note_escs();
    if (web_) web_->line(l);
    draw(false);
    if (done()) poller_->stop();  // not one "$" more than the lines asked for
}

// The ROM bootloader answers its sync byte where silence could be a reset with BOOT0 high.
bool Monitor::found_rom(BoardWatch::Miss miss) {
    if (!rig::serial::rom_bootloader_answers(*port_)) return false;
    // The silence is the ROM's; a miss the watch already counted as lost is too.
    const bool counted = miss == BoardWatch::Miss::NoAnswerAtStart ||
                         miss == BoardWatch::Miss::SilenceTooLong || miss == BoardWatch::Miss::Lost;
    watch_.in_rom(counted ? 1 : 0);
    in_rom_ = true;
    if (web_) web_->bootloader();
    say("board is in its ROM bootloader (it answered the sync byte 0x7F): it runs no firmware and answers no "
        "\"$\". Get it out with `rig flash --port " +
        opt_.port + " build/firmware/kel.elf` (writes and starts the image), or reset it with BOOT0 low");
    poller_->stop();
    return true;
}

void Monitor::say_no_answer(std::uint64_t poll) {
    const std::string what = format("no answer to \"$\" (poll %llu) within %g s on %s; polling again",
                                    ull(poll), opt_.timeout_s, opt_.port.c_str());
    say(what);
    if (web_) web_->missing(what);
}

void Monitor::on_missing(std::uint64_t poll) {
    if (port_gone_) return;
    // The miss is the watch's before the probe, so that a port that goes during the probe leaves it to
    // the gap rather than to the lost lines.
    const bool rom_possible = watch_.rom_possible();
    const BoardWatch::Miss miss = watch_.missed(since_start());
    if (rom_possible && found_rom(miss)) return;
    const char* neither =
        "neither the firmware (\"$\") nor the ROM bootloader (0x7F) answers; check the port, RX/TX and the "
        "board's power";
    switch (miss) {
        case BoardWatch::Miss::FirstOfBoot: {
            const std::string what = "board is booting (ESCs arming, about 4 s): waiting for its first line";
            escs_.power_up(watch_.silent_since_s());
            say(what);
            note_escs();
            if (web_) web_->booting(what);
            return;
        }
        case BoardWatch::Miss::BootingAgain: {
            const std::string what = format(
                "no line for %.1f s (%s without an answer): the board seems to be booting again, as after a "
                "reset (ESCs arming, about 4 s); waiting up to %g s from its last line",
                since_start() - watch_.silent_since_s(), polls_text(watch_.pending_polls()).c_str(),
                opt_.boot_wait_s);
            escs_.power_up(watch_.silent_since_s());
            say(what);
            note_escs();
            if (web_) web_->booting(what);
            return;
        }
        case BoardWatch::Miss::Boot:
        case BoardWatch::Miss::Gap:
            return;
        case BoardWatch::Miss::NoAnswerAtStart:
            say(format("no answer on %s for %g s (poll %llu): %s", opt_.port.c_str(), opt_.boot_wait_s,
                       ull(poll), neither));
            break;
        case BoardWatch::Miss::SilenceTooLong:
            say(
                format("no answer on %s for %g s since the last line (poll %llu): %s; the polls of that "
                       "silence are lost lines",
                       opt_.port.c_str(), opt_.boot_wait_s, ull(poll), neither));
            break;
        case BoardWatch::Miss::GapStarts:
        case BoardWatch::Miss::Lost:
            break;
    }
    say_no_answer(poll);
}

rig::telemetry::PollerHandlers Monitor::handlers() {
    rig::telemetry::PollerHandlers h;
    h.line = [this](const Line& l) { on_line(l); };
    h.malformed = [this](const DecodeError& e, bool answer_cut) {
        if (answer_cut)
            watch_.cut(since_start());
        else
            on_answer();
        if (web_) web_->malformed(e.describe());
        say("bad line: " + std::string(answer_cut ? "the answer stopped: " : "") + e.describe());
    };
    h.missing = [this](std::uint64_t poll) { on_missing(poll); };
    h.banner = [this](const rig::telemetry::BootloaderBanner&) {
        watch_.answered(since_start());
        if (web_) web_->bootloader();
        say("the board says \"Running bootloader...\": it is in its ROM bootloader now and answers no \"$\" "
            "until it is reset (or flashed with `rig flash`)");
    };
    return h;
}

}  // namespace rig::cli
