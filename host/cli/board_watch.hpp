#pragma once
// What the board is doing when "$" gets no answer, from the times of the answers and the misses.
//
// The firmware answers nothing while it boots: its ESCs arm on 0.9 ms pulses for 4 s and every "$"
// that arrives meanwhile is dropped. The board marks a reset with nothing (no banner, no byte: its TX
// line just stays idle), so a reset in the middle of a run shows only as silence, and silence is read
// by its length:
//   - after the start of a run, or after the port came back, silence up to the boot wait is the boot;
//   - after lines, a silence is a boot (the board was reset) when the lines come back within the boot
//     wait and it left at least two polls in a row unanswered (an answer that stopped part way, as a
//     reset cuts a line, counts as one), or lasted as long as the arming (kShortestBootSilenceS, for a
//     --timeout that long). A running firmware answers every "$" it receives and never stops inside a
//     line: a line lost to noise or overrun costs one poll, and two in a row mean the firmware did not
//     run. Polls are counted rather than only seconds because an emulated board behind
//     `rig sim --pty` that fell behind the wall clock catches up during its boot, so that its boot
//     takes less than the arming's 4 s of wall time;
//   - a single unanswered poll is a lost line, and so is every poll of a silence longer than the boot
//     wait and every miss after it until lines come back.
// Polls a boot left unanswered are not lost lines, nor those of a silence the port's going away ended
// (they could not be answered). With a --timeout as long as the arming, one lost line reads as a
// reset: silence alone cannot tell the two apart.
#include <cstdint>
#include <optional>

namespace rig::monitor {

constexpr double kShortestBootSilenceS = 3.5;

class BoardWatch {
  public:
    explicit BoardWatch(double boot_wait_s) : boot_wait_s_(boot_wait_s) {}

    // From now_s the board boots (the run starts, the port came back): silence is its boot.
    void expect_boot(double now_s);

    enum class Miss {
        Boot,             // part of the boot after a start: not a lost line
        FirstOfBoot,      // the same, the first one: say that the board is booting
        GapStarts,        // the first miss after lines: not counted until the silence ends
        Gap,              // a further miss of that silence
        BootingAgain,     // the silence now reads as a boot (said once): the board seems to have been reset
        NoAnswerAtStart,  // the boot wait has passed since the start without an answer: lost from here
        SilenceTooLong,   // a silence after lines outlasted the boot wait: its misses are lost lines
        Lost,             // a lost line, after one of the two above
    };
    // A poll got no answer by now_s.
    Miss missed(double now_s);

    enum class Answer {
        Running,      // nothing to say
        Booted,       // the first answer after a boot that was seen (silent polls)
        BootedAgain,  // after a silence that reads as a boot: a reset; its misses are not lost lines
        GapLost,      // after one miss: a lost line
    };
    // A line or a bad line came back at now_s.
    Answer answered(double now_s);
    // An answer stopped part way and its poll timed out at now_s: not an answer, the start (or part) of
    // a silence.
    void cut(double now_s);

    // True while a miss should be checked against the ROM bootloader: during a boot or a silence after
    // lines, where a reset with BOOT0 high would leave the board.
    bool rom_possible() const { return phase_ == Phase::StartBoot || phase_ == Phase::Gap; }
    // The ROM bootloader answered: the open silence and `polls` more are its, not lost lines.
    void in_rom(std::uint64_t polls);
    // The port went away: the open silence ends unanswered, not lost; `polls` more were open at the
    // loss.
    void port_lost(std::uint64_t polls);
    // The run ends: an open silence that already reads as a boot is one, one miss is a lost line.
    void finish(double now_s);

    // Polls not to count as polls or lost lines: the boots', the gaps', and those of a silence whose
    // end is not known yet.
    std::uint64_t excused_polls() const { return excused_ + pending_; }
    // Misses of the silence still open.
    std::uint64_t pending_polls() const { return pending_; }
    std::uint64_t resets() const { return resets_; }
    // Seconds the board could not answer: its boots up to their first line, the gaps of its resets, the
    // time the port was away and the ROM bootloader's; the rest of a run is the time it was answering,
    // the one a poll rate is taken over. Counts the stretches that have ended (finish ends the last).
    double excused_seconds() const { return excused_s_; }
    // When the silence still open (or the last one) began: the last answer, or the start of a boot.
    double silent_since_s() const { return silent_since_s_; }

  private:
    enum class Phase { StartBoot, Running, Gap, Silent };
    void settle_pending(bool excuse);
    bool gap_reads_as_boot(double now_s) const;
    void excuse_from(double since_s);
    void excuse_until(double until_s);

    double boot_wait_s_;
    Phase phase_ = Phase::StartBoot;
    double silent_since_s_ = 0;
    bool boot_seen_ = false, said_booting_again_ = false;
    std::uint64_t excused_ = 0, pending_ = 0, resets_ = 0;
    unsigned cuts_ = 0;  // answers of the open silence that stopped part way
    double excused_s_ = 0;
    std::optional<double> excused_since_s_;  // the start of an excused stretch still open
};

}  // namespace rig::monitor
