#include "host/cli/board_watch.hpp"

#include <algorithm>

namespace rig::monitor {

void BoardWatch::excuse_from(double since_s) {
    if (!excused_since_s_) excused_since_s_ = since_s;
}

void BoardWatch::excuse_until(double until_s) {
    if (excused_since_s_) excused_s_ += std::max(0.0, until_s - *excused_since_s_);
    excused_since_s_.reset();
}

void BoardWatch::expect_boot(double now_s) {
    settle_pending(true);
    excuse_from(now_s);  // or earlier, from the last line before the port went away
    phase_ = Phase::StartBoot;
    silent_since_s_ = now_s;
    boot_seen_ = false;
}

void BoardWatch::settle_pending(bool excuse) {
    if (excuse) excused_ += pending_;
    pending_ = 0;
}

bool BoardWatch::gap_reads_as_boot(double now_s) const {
    return pending_ + cuts_ >= 2 || now_s - silent_since_s_ >= kShortestBootSilenceS;
}

BoardWatch::Miss BoardWatch::missed(double now_s) {
    const double silent_s = now_s - silent_since_s_;
    switch (phase_) {
        case Phase::StartBoot:
            if (silent_s < boot_wait_s_) {
                ++excused_;
                const bool first = !boot_seen_;
                boot_seen_ = true;
                return first ? Miss::FirstOfBoot : Miss::Boot;
            }
            phase_ = Phase::Silent;
            excuse_until(silent_since_s_ + boot_wait_s_);
            return Miss::NoAnswerAtStart;
        case Phase::Running:
            phase_ = Phase::Gap;
            said_booting_again_ = false;
            pending_ = 1;
            cuts_ = 0;
            return Miss::GapStarts;
        case Phase::Gap:
            ++pending_;
            if (silent_s >= boot_wait_s_) {
                settle_pending(false);
                phase_ = Phase::Silent;
                return Miss::SilenceTooLong;
            }
            if (gap_reads_as_boot(now_s) && !said_booting_again_) {
                said_booting_again_ = true;
                return Miss::BootingAgain;
            }
            return Miss::Gap;
        case Phase::Silent:
            break;
    }
    return Miss::Lost;
}

BoardWatch::Answer BoardWatch::answered(double now_s) {
    Answer a = Answer::Running;
    if (phase_ == Phase::StartBoot) {
        if (boot_seen_) a = Answer::Booted;
        // An answer to the first poll of a start took one poll's time, the board's own.
        excuse_until(boot_seen_ ? now_s : silent_since_s_);
    }
    if (phase_ == Phase::Gap) {
        const bool boot = gap_reads_as_boot(now_s);
        settle_pending(boot);
        if (boot) {
            ++resets_;
            excused_s_ += now_s - silent_since_s_;
        }
        a = boot ? Answer::BootedAgain : Answer::GapLost;
    }
    excuse_until(now_s);
    phase_ = Phase::Running;
    silent_since_s_ = now_s;
    return a;
}

void BoardWatch::cut(double now_s) {
    if (phase_ == Phase::Running) {
        phase_ = Phase::Gap;
        said_booting_again_ = false;
        pending_ = 0;
        cuts_ = 0;
    }
    if (phase_ == Phase::Gap)
        ++cuts_;
    else
        answered(now_s);  // bytes during a boot or after a long silence: the board is there
}

void BoardWatch::in_rom(std::uint64_t polls) {
    settle_pending(true);
    excuse_from(silent_since_s_);
    excused_ += polls;
    phase_ = Phase::Silent;
}

void BoardWatch::port_lost(std::uint64_t polls) {
    settle_pending(true);
    excuse_from(silent_since_s_);
    excused_ += polls;
    phase_ = Phase::Silent;
}

void BoardWatch::finish(double now_s) {
    if (phase_ == Phase::Gap) {
        const bool boot = gap_reads_as_boot(now_s);
        settle_pending(boot);
        if (boot) excused_s_ += now_s - silent_since_s_;
    }
    excuse_until(now_s);
}

}  // namespace rig::monitor
