#include "host/cli/board_watch.hpp"

namespace rig::monitor {

void BoardWatch::expect_boot(double now_s) {
    settle_pending(true);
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
    if (phase_ == Phase::StartBoot && boot_seen_) a = Answer::Booted;
    if (phase_ == Phase::Gap) {
        const bool boot = gap_reads_as_boot(now_s);
        settle_pending(boot);
        if (boot) ++resets_;
        a = boot ? Answer::BootedAgain : Answer::GapLost;
    }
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
    excused_ += polls;
    phase_ = Phase::Silent;
}

void BoardWatch::port_lost(std::uint64_t polls) {
    settle_pending(true);
    excused_ += polls;
    phase_ = Phase::Silent;
}

void BoardWatch::finish(double now_s) {
    if (phase_ == Phase::Gap) settle_pending(gap_reads_as_boot(now_s));
}

}  // namespace rig::monitor
