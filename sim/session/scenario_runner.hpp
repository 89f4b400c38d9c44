#pragma once
// Plays a scenario's events into a run as its virtual time passes: rig events on the rig's physics and
// ESCs, sensor faults and noise on the MPU6050 model, a poll-rate change through a callback (the host
// poller is the caller's). Times are the board's seconds; the scenario's are counted from the release.
#include <functional>
#include <string>

#include "sim/session/scenario.hpp"

namespace sim {

class Rig;
class Mpu6050;

class ScenarioRunner {
  public:
    struct Targets {
        Rig& rig;
        Mpu6050& mpu;
        std::function<void(double poll_hz)> set_poll_rate;  // 0: as fast as the line allows
    };

    ScenarioRunner(const Scenario& scenario, double release_s, Targets targets);

    // Board seconds of the next event not yet applied; +infinity when none is left.
    double next_event_s() const;
    // Applies every event due at or before t_s (the rig already advanced to t_s), in order; returns their
    // labels joined by "; ", empty when none was due.
    std::string apply_due(double t_s);
    // Applies one event now, whatever its at_s (a live view's).
    void apply(const ScenarioEvent& e);

  private:
    const Scenario& scenario_;
    double release_s_;
    Targets targets_;
    std::size_t next_ = 0;
};

}  // namespace sim
