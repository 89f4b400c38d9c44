#pragma once
// Paces a simulation to the wall clock: virtual time may not run ahead of the wall clock times `speed`.
// A simulation that cannot keep up runs as fast as it can; once it lags by more than half a second the
// pacer stops owing it that time (it does not race to catch up after a stall). Its sleeps come in short
// slices that check the run's stop, so a stopped run never waits out a slow pace.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace rig::web {

class WallPacer {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kMinSpeed = 0.01, kMaxSpeed = 100.0;

    // Throws std::invalid_argument outside [kMinSpeed, kMaxSpeed], naming the range.
    explicit WallPacer(double speed) : speed_(speed) {
        if (!(speed >= kMinSpeed && speed <= kMaxSpeed)) {
            char b[160];
            std::snprintf(b, sizeof b, "%g: must be from %g to %g times real time", speed, kMinSpeed,
                          kMaxSpeed);
            throw std::invalid_argument(b);
        }
    }

    // Checked between the slices of a sleep: true ends the sleep at once.
    void stop_when(std::function<bool()> stop) { stop_ = std::move(stop); }

    // Sleeps until the wall clock has reached virtual time `virtual_s`, or the run is stopped.
    void pace(double virtual_s) {
        const auto now = Clock::now();
        if (!anchored_) anchor(virtual_s, now);
        const double due_s = (virtual_s - virtual0_) / speed_;
        const double wall_s = std::chrono::duration<double>(now - wall0_).count();
        if (due_s > wall_s) {
            const auto until =
                wall0_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(due_s));
            while (!(stop_ && stop_())) {
                const auto left = until - Clock::now();
                if (left <= Clock::duration::zero()) break;
                std::this_thread::sleep_for(std::min<Clock::duration>(left, kSlice));
            }
        } else if (wall_s - due_s > kMaxLagS) {
            anchor(virtual_s, now);
            ++stalls_;
        }
    }

    // Virtual time starts again (a new run): the next pace() anchors afresh.
    void restart() { anchored_ = false; }

    double speed() const { return speed_; }
    // How often the simulation fell more than half a second behind.
    unsigned long stalls() const { return stalls_; }

  private:
    static constexpr double kMaxLagS = 0.5;
    static constexpr std::chrono::milliseconds kSlice{50};
    void anchor(double virtual_s, Clock::time_point now) {
        anchored_ = true;
        virtual0_ = virtual_s;
        wall0_ = now;
    }

    double speed_;
    std::function<bool()> stop_;
    bool anchored_ = false;
    double virtual0_ = 0;
    Clock::time_point wall0_{};
    unsigned long stalls_ = 0;
};

}  // namespace rig::web
