// `rig fit`: reads the recording, sets up what is fitted and what is held, runs the search with a
// progress line on stderr, writes DIR/rig.json, fit.txt, fit.csv and fit.png and ends with the summary.
#include "host/cli/fit_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "host/cli/command_errors.hpp"
#include "host/cli/default_image.hpp"
#include "host/fit/fit_report.hpp"
#include "host/sweep/process_pool.hpp"

namespace rig::cli {

namespace {

using namespace rig::fit;

std::map<std::string, double> parse_fixes(const std::vector<std::string>& fixes) {
    std::map<std::string, double> out;
    for (const auto& f : fixes) {
        const auto eq = f.find('=');
        char* end = nullptr;
        const std::string name = f.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : f.substr(eq + 1);
        const double v = std::strtod(value.c_str(), &end);
        if (eq == std::string::npos || value.empty() || end != value.c_str() + value.size())
            throw UsageError{"--fix " + f + ": expected NAME=VALUE with a number, e.g. --fix arm_m=0.5"};
        if (const auto it = out.find(name); it != out.end() && it->second != v)
            throw UsageError{"--fix " + name + " is given twice with different values (" +
                             std::to_string(it->second) + " and " + std::to_string(v) +
                             "): which one holds?"};
        out[name] = v;
    }
    return out;
}

// The full search's proportions scaled to at most `wanted` simulations, each step keeping at least one.
SearchBudget budget_of_about(std::size_t wanted, const FitModel& model) {
    const SearchBudget full;
    auto scaled = [&full](double f) {
        auto at = [f](std::size_t n) {
            return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(n) * f));
        };
        return SearchBudget{at(full.grid), at(full.sample), at(full.starts), at(full.local),
                            at(full.profile)};
    };
    const std::size_t least = expected_simulations(model, scaled(0));
    if (least > wanted)
        throw UsageError{"--budget " + std::to_string(wanted) + ": this fit takes at least " +
                         std::to_string(least) + " simulations (one of each step, and the sensitivity and " +
                         "profiles of its " + std::to_string(model.variables().size()) +
                         " variables); give --budget " + std::to_string(least) + " or more"};
    double lo = 0, hi = 16;
    for (int i = 0; i < 40; ++i) {
        const double mid = (lo + hi) / 2;
        (expected_simulations(model, scaled(mid)) <= wanted ? lo : hi) = mid;
    }
    return scaled(lo);
}

}  // namespace

int run_fit_command(const FitOptions& o) {
    return run_command("rig fit", [&] {
        const std::string image = o.image.empty() ? rig::default_image_path() : o.image;
        if (!std::filesystem::is_regular_file(image)) throw UsageError{rig::missing_image_message(image)};
        FitChoices choices;
        try {
            if (!o.params.empty()) choices.start = sim::RigParams::from_json_file(o.params);
        } catch (const std::exception& e) {
            throw UsageError{"--params " + o.params + ": " + e.what()};
        }
        choices.fix = parse_fixes(o.fix);
        choices.free = o.free;
        Target target;
        std::unique_ptr<FitModel> model;
        try {
            Recording rec = read_recording(o.recording);
            const bool fit_tilt = !rec.held_tilt_deg;
            const double tilt0 = rec.tilt_estimate_deg();
            model = std::make_unique<FitModel>(choices, choices.start.stop_deg, fit_tilt, tilt0, !fit_tilt);
            target = make_target(std::move(rec), image);
        } catch (const FitError& e) {
            throw UsageError{e.what()};
        }
        const bool tty = isatty(STDERR_FILENO);
        std::fprintf(stderr, "fit: %s: %zu lines, %.1f s after the release%s%s\n", o.recording.c_str(),
                     target.lines(), target.rec.after_release_s(), target.rec.cut.empty() ? "" : "; ",
                     target.rec.cut.c_str());
        FitRunOptions run;
        run.jobs = o.jobs ? o.jobs : rig::sweep::available_cores();
        if (o.quick && o.budget) throw UsageError{"--quick and --budget both size the search: give one"};
        if (o.quick) run.budget = {6, 12, 2, 10, 6};
        if (o.budget) run.budget = budget_of_about(o.budget, *model);
        std::fprintf(stderr, "fit: %zu search variables, about %zu simulations on %u threads\n",
                     model->variables().size(), expected_simulations(*model, run.budget), run.jobs);
        run.progress = [tty](const std::string& line) {
            std::fprintf(stderr, tty ? "\r\033[K%s" : "%s\n", line.c_str());
            std::fflush(stderr);
        };
        const FitResult r = run_fit(target, *model, run);
        if (tty) std::fprintf(stderr, "\n");
        const std::string plot = write_fit_files(o.out, target, r, o.recording);
        if (!plot.empty()) std::fprintf(stderr, "rig fit: %s (the other files are written)\n", plot.c_str());
        std::printf("%s", parameter_lines(r).c_str());
        for (const auto& p : r.parameters)
            if (!p.fixed && !p.determined)
                std::printf("fit: %s not determined: %s\n", p.name.c_str(), p.why_not.c_str());
        std::printf("wrote %s/rig.json, %s/fit.txt, %s/fit.png\n", o.out.c_str(), o.out.c_str(),
                    o.out.c_str());
        std::printf("%s\n", summary_line(r).c_str());
        return 0;
    });
}

}  // namespace rig::cli
