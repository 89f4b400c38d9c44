#pragma once
// One ESC driven the way TIM3 drives it: one pulse a 20 ms period, the ESC advanced to each period's end.
#include "sim/rig/esc.hpp"
#include "sim/rig/rig_params.hpp"
#include "tests/rig/free_beam.hpp"

namespace rigtest {

struct EscFeed {
    sim::RigParams p;
    sim::Esc esc{p};
    double t = 0.0;  // start of the next period

    void feed(double seconds, double width_s) {
        const double end = t + seconds - 1e-9;
        while (t < end) {
            esc.on_pulse(t, width_s, kPwmPeriod_s);
            t += kPwmPeriod_s;
            esc.advance_to(t);
        }
    }
    // No pulses at all: the signal wire is quiet.
    void silence(double seconds) {
        t += seconds;
        esc.advance_to(t);
    }
};

}  // namespace rigtest
