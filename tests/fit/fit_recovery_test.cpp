// rig fit on recordings of the emulated board whose rig it was not told: the arm, the mass and the
// maximum thrust fixed at their true values, the rest left to the fit. Every parameter it calls
// determined must come back within 15 % (the balance, whose true value may be 0, within 0.03), and the
// fitted rig must reproduce the limit cycle's amplitude and period within 10 %. The recordings carry
// raised sensor noise and host times jittered by +-1 ms.
//
// Each fit runs about 700 simulations of 7 s (some 20 CPU minutes per rig in an optimised build, several
// times that under the sanitizers): these tests carry the label fit_recovery, which `make test` leaves
// out and `make test-fit` runs. Each rig's recording and fit files stay in fit_recovery/NAME of the
// test's working folder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "host/fit/fit_report.hpp"
#include "host/sweep/process_pool.hpp"
#include "tests/fit/recorded_rig.hpp"
#include "tests/support/image.hpp"

namespace {

using namespace rig::fit;

struct RigCase {
    const char* name;
    std::map<std::string, double> truth;  // over the defaults
    double tilt_deg;
    std::uint64_t seed;
    double hold_s = 0;  // > 0: held that long after polling starts, then let go
    // A rig that settles into a regular cycle shows how fast it turns and how fast it stops; one that
    // swings chaotically from stop to stop (the light rig: the firmware cannot hold it, and its reported
    // roll runs past the stops as the estimator loses track) may leave them not determined.
    bool shows_inertia_and_damping = true;
};

double field(const sim::RigParams& r, const std::string& name) {
    for (const auto& f : sim::RigParams::fields())
        if (name == f.name) return r.*(f.member);
    return NAN;
}

class FitRecovery : public ::testing::TestWithParam<RigCase> {};

TEST_P(FitRecovery, RecoversWhatItSaysItDetermined) {
    REQUIRE_IMAGE();
    const RigCase& c = GetParam();
    fittest::RecordedRig rr;
    for (const auto& [k, v] : c.truth) rr.rig.set_field(k, v);
    rr.tilt_deg = c.tilt_deg;
    rr.seed = c.seed;
    rr.hold_s = c.hold_s;
    rr.seconds = 10 + c.hold_s;
    const std::string csv = fittest::record(rr, KEL_ELF_PATH);
    // The recording and the fit's files stay in the build tree, one folder per rig, to look at after.
    const std::string dir = std::string("fit_recovery/") + c.name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/recording.csv") << csv;
    const Target t = make_target(parse_recording(csv, c.name), KEL_ELF_PATH);
    FitChoices ch;  // start from the defaults, not from the truth
    for (const char* n : {"arm_m", "mass_kg", "max_thrust_n"}) ch.fix[n] = field(rr.rig, n);
    const bool held = t.rec.held_tilt_deg.has_value();
    const FitModel model(ch, rr.rig.stop_deg, !held, t.rec.tilt_estimate_deg(), held);
    FitRunOptions o;
    o.jobs = rig::sweep::available_cores();
    if (c.hold_s > 0) {
        EXPECT_TRUE(t.rec.held_tilt_deg.has_value()) << c.name;
        EXPECT_NEAR(t.rec.release_s - t.rec.lines.front().t_s, c.hold_s, 0.03) << c.name;
    }
    const FitResult r = run_fit(t, model, o);
    std::printf("%s: %s\n%s", c.name, summary_line(r).c_str(), parameter_lines(r).c_str());
    write_fit_files(dir, t, r, dir + "/recording.csv");
    // The true rig's own match over the fit's horizon: a fit that matches worse than it has missed the
    // best basin; one that matches better shows what the noise alone allows.
    ReplayPlan with_noise = t.plan;
    with_noise.noise_scale = r.noise.scale;
    const Match truth = compare(t, replay(with_noise, rr.rig, rr.tilt_deg, t.fit_lines));
    std::printf("%s: cost %.4g (roll %.3f deg RMS), the true rig's %.4g (roll %.3f deg RMS)\n", c.name,
                r.fit_match.cost, r.fit_match.roll_rms_deg, truth.cost, truth.roll_rms_deg);

    std::size_t determined = 0;
    for (const auto& p : r.parameters) {
        if (p.fixed || !p.determined) continue;
        ++determined;
        const double truth = field(rr.rig, p.name);
        if (p.name == "thrust_balance")
            EXPECT_NEAR(p.value, truth, 0.03) << c.name << ": " << p.name;
        else
            EXPECT_NEAR(p.value, truth, 0.15 * std::fabs(truth)) << c.name << ": " << p.name;
    }
    for (const auto& p : r.parameters) {
        if (c.shows_inertia_and_damping && (p.name == "inertia_kgm2" || p.name == "damping_nms")) {
            EXPECT_TRUE(p.determined) << c.name << ": " << p.name;
        }
    }
    if (c.shows_inertia_and_damping) {
        EXPECT_GE(determined, 2u);
    }
    EXPECT_LT(std::fabs(r.final_match.amp_err_pct), 10) << c.name;
    EXPECT_LT(std::fabs(r.final_match.period_err_pct), 10) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rigs, FitRecovery,
    ::testing::Values(RigCase{"default", {}, 10, 21}, RigCase{"default_held", {}, 12, 26, 1.0},
                      RigCase{"light",
                              {{"inertia_kgm2", 0.0085},
                               {"arm_m", 0.25},
                               {"mass_kg", 0.35},
                               {"damping_nms", 0.03},
                               {"max_thrust_n", 5.0},
                               {"motor_tau_s", 0.04}},
                              8,
                              22,
                              0,
                              false},
                      RigCase{"unstable", {{"com_height_m", 0.05}}, 12, 23},
                      RigCase{"weak_ch4", {{"thrust_balance", -0.15}}, -9, 24},
                      RigCase{"heavier_slower",
                              {{"inertia_kgm2", 0.5}, {"damping_nms", 2.5}, {"motor_tau_s", 0.05}},
                              6,
                              25}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
