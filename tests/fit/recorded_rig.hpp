#pragma once
// Recordings of the emulated board as `rig monitor --csv` would write them: a closed-loop run (the
// session's own poller, not the fit's replay) with the rig's sensor noise raised, its lines stamped
// with host times that jitter by up to +-1 ms as a USB serial adapter's do.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "host/cli/monitor.hpp"
#include "sim/rig/rig.hpp"
#include "sim/session/closed_loop.hpp"

namespace fittest {

struct RecordedRig {
    sim::RigParams rig;
    double tilt_deg = 10;
    double seconds = 8;
    std::uint64_t seed = 11;
    double jitter_s = 0.001;
    bool raised_noise = true;  // false: the closed loop's default sensor noise
    double noise_scale = 0;    // > 0: that factor on the default noise, gyro and accelerometer alike
    // > 0: the beam stays held this long after polling starts (a hand letting go), as on a real rig.
    double hold_s = 0;
};

// `let_go_t_s`, when given, gets the host time at which the beam was let go.
inline std::string record(const RecordedRig& r, const std::string& image, double* let_go_t_s = nullptr) {
    sim::ClosedLoopOptions o;
    o.image = image;
    o.rig = r.rig;
    o.tilt_deg = r.tilt_deg;
    o.duration_s = r.seconds;
    o.seed = r.seed;
    if (r.noise_scale > 0) {
        o.gyro_noise_dps *= r.noise_scale;
        o.accel_noise_g *= r.noise_scale;
    } else if (r.raised_noise) {
        o.gyro_noise_dps = 0.1;
        o.accel_noise_g = 0.005;
    }
    sim::ClosedLoopRun run(o);
    std::string csv = std::string(rig::cli::kMonitorCsvHeader) + "\n";
    std::mt19937_64 rng(r.seed);
    std::uniform_real_distribution<double> jitter(-r.jitter_s, r.jitter_s);
    // Held at the tilt for hold_s after the release (a hand on the beam), then let go; every line to the
    // monitor's CSV form, its times jittered as a host's clock would.
    struct Recorder : sim::ClosedLoopObserver {
        const RecordedRig& r;
        std::string& csv;
        std::mt19937_64& rng;
        std::uniform_real_distribution<double>& jitter;
        double release_s = 0, let_go_s = 0;
        bool held, let_go = false;
        Recorder(const RecordedRig& r, std::string& csv, std::mt19937_64& rng,
                 std::uniform_real_distribution<double>& jitter)
            : r(r), csv(csv), rng(rng), jitter(jitter), held(r.hold_s > 0) {}
        void released(double s) override { release_s = let_go_s = s; }
        void step(sim::Board&, sim::Rig& rig, double run_s) override {
            if (held) {
                rig.hold_deg(r.tilt_deg);
                held = false;
            } else if (r.hold_s > 0 && !let_go && run_s >= r.hold_s) {
                let_go_s = rig.time_s();
                rig.release_at(let_go_s);
                let_go = true;
            }
        }
        void row(const sim::TelemetryRow& row) override {
            char b[160];
            std::snprintf(b, sizeof b, "%.6f,%.4f,%.4f,%.4f,%d,%d,\n",
                          row.time_s - release_s + 2.0 + jitter(rng), row.pitch_deg, row.roll_deg,
                          row.yaw_deg, row.ch2_ticks, row.ch4_ticks);
            csv += b;
        }
        bool takes_rows() const override { return true; }
    } recorder(r, csv, rng, jitter);
    run.run({&recorder});
    if (let_go_t_s) *let_go_t_s = recorder.let_go_s - recorder.release_s + 2.0;
    return csv;
}

}  // namespace fittest
