// `rig tune`: the search (host/tune/search.hpp) asks for batches of candidate gains; each new candidate
// gets its variant image (built once per set of options, host/sweep/variant_image.hpp) and its runs, all
// through the sweep's process pool, `--jobs` at a time. Scores go to DIR/trials.csv as they come, so a
// rerun replays the search from them and goes on where it stopped.
#include "host/cli/tune_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "host/cli/command_errors.hpp"
#include "host/cli/default_image.hpp"
#include "host/cli/poll_rate.hpp"
#include "host/sweep/process_pool.hpp"
#include "host/sweep/sweep_plan.hpp"
#include "host/sweep/sweep_results.hpp"
#include "host/sweep/variant_image.hpp"
#include "host/terminal/status_line.hpp"
#include "host/tune/gain_space.hpp"
#include "host/tune/run_score.hpp"
#include "host/tune/search.hpp"
#include "host/tune/trial_log.hpp"
#include "host/tune/tune_report.hpp"
#include "sim/rig/rig_params.hpp"

namespace rig::cli {

const char* const kTuneHelpFooter =
    "Each candidate is built as its own image (make firmware PID_...=, once per set of gains) and run with "
    "rig sim: the release from --tilt, and each --scenario (default: sim/scenarios/poke_weak_motor.json; "
    "'none' for the release alone), each with seeds 1..--seeds.\n"
    "Score (--objective max, the default): the worst over the runs of the largest |roll| after the first "
    "settling. The first settling is when the true roll comes within 5 deg after the release and stays "
    "there, for at least 1 s, until the first scenario event (the release window's settle_s); every sample "
    "from 1 s after it (when the settling is known) counts, the scenario's pokes included. rms: the rms roll "
    "after the first settling instead; "
    "settle: the longest settle time of any window (seconds). A run that hits an end stop or never settles "
    "scores worst: stop_deg + its rms roll over the whole run (settle: the run's length times 1 + that rms "
    "/ stop_deg), so every such run ranks below every run that holds. A candidate holds the rig when "
    "every run stays off the end stops, settles, and stays within 5 deg after settling.\n"
    "Search: NLopt's Subplex from the default gains and from random points of the bounds (gains and the "
    "integral limit on a log scale from HI/1000, or LO when not 0, to HI; ticks on a plain one), one local "
    "search per --jobs / runs cores at a time, --budget points in all. DIR/trials.csv keeps every scored "
    "candidate; the same command again replays them at once and goes on. Ctrl-C stops and writes the "
    "report of the best so far.\n"
    "Writes DIR/gains.txt (the make firmware options), DIR/kel.elf, DIR/report.png, DIR/tune.txt and "
    "DIR/trials.csv; the last line is 'tune: trials=N runs=M best_score_deg=F default_score_deg=F "
    "gains=NAME:V,... holds=0|1' (_s for settle). Exit 0 whether or not a candidate holds the rig.";

namespace {

namespace fs = std::filesystem;
using namespace rig::tune;
using rig::sweep::now_s;
using rig::sweep::Task;
using rig::terminal::clock_text;

volatile std::sig_atomic_t g_interrupted = 0;
void on_interrupt(int) {
    g_interrupted = 1;
}

std::string fixed(double v, int digits = 3) {
    char b[48];
    std::snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

// A message, folded to the terminal's width when `stream` is one; whole lines into a pipe or a file.
[[gnu::format(printf, 2, 3)]] void say(std::FILE* stream, const char* format, ...) {
    char text[4096];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string s = text;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    rig::terminal::print_fitted(stream, s);
}

std::string self_path() {
    std::error_code ec;
    const auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("rig") : p.string();
}

std::uint64_t file_digest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::uint64_t h = 1469598103934665603ull;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i)
            h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
    }
    return h;
}

struct RunSpec {
    std::string name;      // release-s1, poke_weak_motor-s2
    std::string scenario;  // empty: the release alone
    unsigned seed = 1;
};

struct Tune {
    TuneOptions o;
    Objective objective = Objective::max;
    GainSpace space;
    std::vector<RunSpec> runs;
    double stop_deg = 45;
    std::string checkout, default_image, rig;
    unsigned jobs = 1;
    std::unique_ptr<TrialLog> log;
    rig::terminal::StatusLine status{stderr};

    std::string trial_dir(unsigned n) const { return o.out + "/trials/" + std::to_string(n); }
    std::string run_dir(unsigned n, const RunSpec& r) const { return trial_dir(n) + "/" + r.name; }
    const char* unit() const { return objective_unit(objective); }
};

// Checks the options, finds the files, and names the runs.
void set_up(Tune& t) {
    const TuneOptions& o = t.o;
    const auto obj = objective_named(o.objective);
    if (!obj) throw UsageError{"--objective '" + o.objective + "': give max, rms or settle"};
    t.objective = *obj;
    try {
        t.space = GainSpace::from_arguments(o.free, o.bounds);
    } catch (const GainError& e) {
        throw UsageError{e.what()};
    }
    if (o.seeds < 1) throw UsageError{"--seeds must be at least 1"};
    bool rate_ok = true;
    const auto rate = parse_rate(o.rate, rate_ok);
    if (!rate_ok || (rate && *rate > 1000))
        throw UsageError{"--rate '" + o.rate + "': polls per second in (0, 1000], or 'max'"};
    if (o.budget < 1) throw UsageError{"--budget must be at least 1"};
    t.checkout = rig::checkout_path();
    t.default_image = rig::default_image_path();
    if (!fs::is_regular_file(t.default_image)) throw UsageError{rig::missing_image_message(t.default_image)};
    t.rig = self_path();
    if (!o.params.empty()) {
        if (!fs::is_regular_file(o.params)) throw UsageError{"--params '" + o.params + "': no such file"};
        try {
            t.stop_deg = sim::RigParams::from_json_file(o.params).stop_deg;
        } catch (const std::exception& e) {
            throw UsageError{"--params '" + o.params + "': " + e.what()};
        }
    }
    std::vector<std::string> scenarios = o.scenarios;
    if (scenarios.empty()) scenarios.push_back(t.checkout + "/sim/scenarios/poke_weak_motor.json");
    if (scenarios.size() == 1 && scenarios[0] == "none") scenarios.clear();
    std::vector<std::pair<std::string, std::string>> named = {{"release", ""}};
    std::set<std::string> names = {"release"};
    for (const auto& s : scenarios) {
        if (!fs::is_regular_file(s))
            throw UsageError{"--scenario '" + s + "': no such file ('none': no scenario)"};
        std::string name = fs::path(s).stem().string();
        for (int k = 2; names.contains(name); ++k) name = fs::path(s).stem().string() + std::to_string(k);
        names.insert(name);
        named.emplace_back(name, s);
    }
    for (const auto& [name, file] : named) {
        for (unsigned seed = 1; seed <= o.seeds; ++seed)
            t.runs.push_back({name + "-s" + std::to_string(seed), file, seed});
    }
    t.jobs = o.jobs ? o.jobs : rig::sweep::available_cores();
}

// What the scores depend on; a tune folder holds the scores of one setup only.
std::string setup_text(const Tune& t) {
    std::ostringstream s;
    s << "objective " << objective_name(t.objective) << "\nduration_s " << t.o.duration_s << "\ntilt_deg "
      << t.o.tilt_deg << "\nrate " << t.o.rate << "\nseeds " << t.o.seeds << "\nimage_digest "
      << file_digest(t.default_image) << "\n";
    s << "params " << (t.o.params.empty() ? "(default rig)" : fs::absolute(t.o.params).string());
    if (!t.o.params.empty()) s << " digest " << file_digest(t.o.params);
    s << "\n";
    std::set<std::string> seen;
    for (const auto& r : t.runs) {
        if (r.scenario.empty() || !seen.insert(r.scenario).second) continue;
        s << "scenario " << fs::absolute(r.scenario).string() << " digest " << file_digest(r.scenario)
          << "\n";
    }
    return s.str();
}

void open_folder(Tune& t) {
    std::error_code ec;
    fs::create_directories(t.o.out + "/trials", ec);
    if (ec) throw UsageError{"--out '" + t.o.out + "': cannot create it (" + ec.message() + ")"};
    const std::string setup_path = t.o.out + "/setup.txt", setup = setup_text(t);
    std::ifstream in(setup_path);
    std::stringstream old;
    old << in.rdbuf();
    if (in && !old.str().empty() && old.str() != setup && fs::exists(t.o.out + "/trials.csv"))
        throw UsageError{"--out '" + t.o.out + "' holds the trials of another setup (" + setup_path +
                         " says:\n" + old.str() + "these options give:\n" + setup +
                         "): use another --out, or remove its trials.csv to start afresh"};
    rig::sweep::write_file_atomically(setup_path, setup);
    std::vector<std::string> names;
    for (const auto& r : t.runs) names.push_back(r.name);
    try {
        t.log = std::make_unique<TrialLog>(t.o.out + "/trials.csv", t.space, names);
    } catch (const std::runtime_error& e) {
        throw UsageError{e.what()};
    }
}

std::vector<std::string> sim_argv(const Tune& t, const std::string& image, const RunSpec& r,
                                  const std::string& dir) {
    std::vector<std::string> a = {t.rig,        "sim",
                                  "--image",    image,
                                  "--duration", fixed(t.o.duration_s, 6),
                                  "--tilt",     fixed(t.o.tilt_deg, 6),
                                  "--seed",     std::to_string(r.seed),
                                  "--rate",     t.o.rate,
                                  "--no-plot",  "--out",
                                  dir};
    if (!t.o.params.empty()) a.insert(a.end(), {"--params", t.o.params});
    if (!r.scenario.empty()) a.insert(a.end(), {"--scenario", r.scenario});
    return a;
}

// Progress of the whole tune, on one line that fits the terminal (or a line per batch into a file).
struct Progress {
    double t0 = now_s();
    unsigned asked = 0, budget = 0, scored_here = 0, asked_here = 0;
    std::size_t runs_done = 0, runs_total = 0;
    std::optional<double> best;
    const char* unit = "deg";

    std::vector<rig::terminal::StatusField> fields() const {
        const double elapsed = now_s() - t0;
        const unsigned left = budget > asked ? budget - asked : 0;
        const double eta = asked_here ? elapsed / asked_here * left : -1;
        constexpr int kBar = 20;
        const int filled = budget ? static_cast<int>(kBar * std::min(asked, budget) / budget) : kBar;
        return {{"[" + std::string(filled, '#') + std::string(kBar - filled, '.') + "]", 2},
                {std::to_string(asked) + "/" + std::to_string(budget) + " trials", 0},
                {"best " + (best ? fixed(*best) + " " + unit : std::string("-")), 0},
                {"ETA " + (left == 0 ? std::string("0:00") : clock_text(eta)), 1},
                {"runs " + std::to_string(runs_done) + "/" + std::to_string(runs_total), 3},
                {clock_text(elapsed) + " elapsed", 4}};
    }
};

std::string fitted_line(const Progress& p) {
    return rig::terminal::fit_fields(p.fields(), 0);
}

// Images by the canonical text of their gains: the default image for the default gains.
std::map<std::string, std::string> g_images;

// Builds the images of the candidates that have none yet, in parallel.
void build_images(Tune& t, const std::vector<std::vector<double>>& xs) {
    std::vector<Task> tasks;
    std::vector<std::vector<std::string>> options;
    std::vector<std::string> keys;
    for (const auto& x : xs) {
        const std::string key = t.space.canonical(x);
        if (g_images.contains(key) || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        const auto opts = t.space.make_options(x);
        if (opts.empty()) {
            g_images[key] = t.default_image;
            continue;
        }
        keys.push_back(key);
        options.push_back(opts);
        fs::create_directories(t.o.out + "/builds");
        tasks.push_back(rig::sweep::variant_build_task(
            t.checkout, opts, t.o.out + "/builds/" + std::to_string(keys.size()) + ".log"));
    }
    if (tasks.empty()) return;
    std::vector<int> codes(tasks.size(), -1);
    rig::sweep::ProcessPool(t.jobs).run(
        tasks, [&](std::size_t i, int code, double) { codes[i] = code; }, [](std::size_t) {}, &g_interrupted);
    if (g_interrupted) return;
    for (std::size_t i = 0; i < tasks.size(); ++i)
        g_images[keys[i]] = rig::sweep::variant_image_built(t.checkout, options[i], tasks[i].log, codes[i]);
}

// Runs the runs of the given trials (numbers) with their gains; false when interrupted.
bool run_trials(Tune& t, const std::vector<std::pair<unsigned, std::vector<double>>>& trials, Progress& p) {
    build_images(t, [&] {
        std::vector<std::vector<double>> xs;
        for (const auto& [n, x] : trials) xs.push_back(x);
        return xs;
    }());
    if (g_interrupted) return false;
    std::vector<Task> tasks;
    for (const auto& [n, x] : trials) {
        const std::string& image = g_images.at(t.space.canonical(x));
        for (const auto& r : t.runs) {
            const std::string dir = t.run_dir(n, r);
            fs::remove_all(dir);
            fs::create_directories(dir);
            tasks.push_back(Task{sim_argv(t, image, r, dir), dir + "/log.txt"});
        }
    }
    p.runs_done = 0;
    p.runs_total = tasks.size();
    rig::sweep::ProcessPool(t.jobs).run(
        tasks, [&](std::size_t, int, double) { ++p.runs_done; },
        [&](std::size_t) { t.status.draw(p.fields()); }, &g_interrupted);
    return !g_interrupted;
}

// The scores of a trial whose runs have finished; throws when a run left no figures.
Trial score_trial(const Tune& t, unsigned n, const std::vector<double>& x) {
    Trial trial;
    trial.x = x;
    trial.holds = true;
    for (const auto& r : t.runs) {
        std::string why;
        const auto f = read_run_figures(t.run_dir(n, r), &why);
        if (!f)
            throw std::runtime_error("run " + r.name + " of trial " + std::to_string(n) + " (" +
                                     t.space.canonical(x) + ") gave no figures: " + why + "; see " +
                                     t.run_dir(n, r) + "/log.txt");
        const double s = run_score(*f, t.objective, t.stop_deg);
        trial.run_scores.push_back(s);
        trial.score = std::max(trial.score, s);
        trial.holds = trial.holds && holds(*f);
    }
    return trial;
}

bool has_runs(const Tune& t, unsigned n) {
    for (const auto& r : t.runs) {
        if (!read_run_figures(t.run_dir(n, r))) return false;
    }
    return true;
}

// Keeps the run folders of the default gains (trial 0) and of the best trial; the rest go.
void prune_runs(const Tune& t) {
    const Trial* best = t.log->best();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(t.o.out + "/trials", ec)) {
        const std::string name = e.path().filename().string();
        if (name == "0" || (best && name == std::to_string(best->number))) continue;
        fs::remove_all(e.path(), ec);
    }
}

// Scores a batch of points: the ones trials.csv already holds from it, the rest by running them.
std::optional<std::vector<double>> score_batch(Tune& t, const std::vector<std::vector<double>>& xs,
                                               Progress& p) {
    if (g_interrupted) return std::nullopt;
    std::vector<std::pair<unsigned, std::vector<double>>> fresh;
    std::set<std::string> fresh_keys;
    unsigned next = t.log->trials().empty() ? 0 : t.log->trials().back().number + 1;
    for (const auto& x0 : xs) {
        const auto x = t.space.rounded(x0);
        if (t.log->find(x) || !fresh_keys.insert(t.space.canonical(x)).second) continue;
        fresh.emplace_back(next++, x);
    }
    if (!fresh.empty()) {
        const auto drop = [&] {
            for (const auto& [n, x] : fresh) fs::remove_all(t.trial_dir(n));
            return std::nullopt;
        };
        if (!run_trials(t, fresh, p)) return drop();
        // A run that left no figures (it could not start, the disk was full) gets one more go before the
        // tune gives up on it.
        std::vector<std::pair<unsigned, std::vector<double>>> again;
        for (const auto& f : fresh) {
            if (!has_runs(t, f.first)) again.push_back(f);
        }
        if (!again.empty()) {
            if (t.status.active()) t.status.clear();
            say(stderr, "rig tune: %zu trials left a run without figures; running them again\n",
                again.size());
            if (!run_trials(t, again, p)) return drop();
        }
        for (const auto& [n, x] : fresh) {
            const Trial& added = t.log->add(score_trial(t, n, x));
            if (added.number != n) fs::rename(t.trial_dir(n), t.trial_dir(added.number));
        }
        prune_runs(t);
        p.scored_here += static_cast<unsigned>(fresh.size());
    }
    std::vector<double> scores;
    for (const auto& x : xs) scores.push_back(t.log->find(t.space.rounded(x))->score);
    p.asked += static_cast<unsigned>(xs.size());
    if (!fresh.empty()) p.asked_here += static_cast<unsigned>(xs.size());
    p.best = t.log->best()->score;
    if (t.status.active())
        t.status.draw(p.fields());
    else if (!fresh.empty())
        std::fprintf(stderr, "rig tune: %s\n", fitted_line(p).c_str());
    return scores;
}

std::string gains_text(const Tune& t, const std::vector<double>& x) {
    std::string s;
    const auto r = t.space.rounded(x);
    for (std::size_t i = 0; i < r.size(); ++i)
        s += std::string(s.empty() ? "" : " ") + t.space.free[i].option->label + "=" +
             gain_text(*t.space.free[i].option, r[i]);
    return s;
}

// True when polls at `hz` keep step with the ESCs' 50 Hz pulses (a whole number of polls a period, or of
// periods a poll): the pulse that carries a cycle's output then goes out at the same point of its period
// every time, and where that is depends on when the first poll came.
bool in_step_with_pulses(double hz) {
    constexpr double kPulseHz = 50.0;
    const double r = hz > kPulseHz ? hz / kPulseHz : kPulseHz / hz;
    return std::fabs(r - std::round(r)) < 1e-6;
}

// What the tune's runs assume of the host's polling, when it could differ on a board.
std::string rate_note(const Tune& t, double polled_hz) {
    bool ok = true;
    const auto rate = parse_rate(t.o.rate, ok);
    if (!rate)
        return "note: --rate max polls on each line's CR: these runs got " + fixed(polled_hz, 1) +
               " polls a second, as fast as the emulated line answers; a host behind a real port or a "
               "pty answers later and polls slower, and the rig moves otherwise: tune with --rate at a "
               "rate the host keeps (rig monitor --rate)\n";
    if (in_step_with_pulses(*rate))
        return "note: at " + t.o.rate +
               " polls a second the polls keep step with the ESCs' 50 Hz pulses, so the rig's response "
               "depends on where in the 20 ms period they fall: these runs poll at one such phase, a host "
               "at whichever its first poll gives, and its figures can differ by 10 % or more; a rate "
               "that is not a multiple or a divisor of 50 (70, say) sweeps the phase and agrees closer\n";
    return {};
}

// How to see the prediction on a board: the monitor's command and, for each release run, the window and
// the largest |roll| the monitor should report in it.
std::string check_text(const Tune& t, const Trial& best) {
    std::ostringstream s;
    std::string rows;
    double polled_hz = 0;
    for (const auto& r : t.runs) {
        const auto f = read_run_figures(t.run_dir(best.number, r));
        if (!r.scenario.empty() || !f || !f->first_settle_s) continue;
        polled_hz = f->poll_hz;
        rows += "  " + r.name +
                ": the largest |roll| it reports from t=" + fixed(*f->first_settle_s + kSettleHoldS) +
                " s to t=" + fixed(t.o.duration_s) +
                " s after the release: " + fixed(f->max_after_reported_deg) +
                " deg (the rig's true roll: " + fixed(f->max_after_deg) + " deg)\n";
    }
    if (rows.empty()) return {};
    s << "\nto check on the board: rig flash DIR/kel.elf, hold the beam at " << fixed(t.o.tilt_deg, 1)
      << " deg and let it go with the first poll of\n  rig monitor --rate " << t.o.rate << " --count "
      << std::lround(t.o.duration_s * polled_hz) << " --csv FILE\n"
      << rows << rate_note(t, polled_hz);
    return s.str();
}

// tune.txt: the setup, both candidates' runs, the verdict and the next commands.
std::string tune_text(const Tune& t, const Trial& def, const Trial& best, bool interrupted,
                      const std::string& verdict, const std::string& next, const std::string& last) {
    std::ostringstream s;
    s << "rig tune: " << t.log->trials().size() << " trials of " << t.runs.size() << " runs each"
      << (interrupted ? " (interrupted)" : "") << "\n\nsetup:\n"
      << setup_text(t) << "searched:";
    for (const auto& d : t.space.free)
        s << " " << d.option->name << " in [" << gain_text(*d.option, d.lo) << ", "
          << gain_text(*d.option, d.hi) << "]";
    s << "\n\nscore (" << objective_name(t.objective) << ", " << t.unit() << ") per run:\n";
    char line[160];
    std::snprintf(line, sizeof line, "  %-28s %12s %12s\n", "run", "default", "tuned");
    s << line;
    for (std::size_t r = 0; r < t.runs.size(); ++r) {
        std::snprintf(line, sizeof line, "  %-28s %12.3f %12.3f\n", t.runs[r].name.c_str(),
                      def.run_scores.at(r), best.run_scores.at(r));
        s << line;
    }
    std::snprintf(line, sizeof line, "  %-28s %12.3f %12.3f\n", "worst (the score)", def.score, best.score);
    s << line;
    s << "\nthe tuned gains' runs (what a board flashed with DIR/kel.elf should show):\n";
    for (const auto& r : t.runs) {
        const auto f = read_run_figures(t.run_dir(best.number, r));
        if (!f) {
            s << "  " << r.name << ": no run folder\n";
            continue;
        }
        s << "  " << r.name << ": "
          << (f->first_settle_s ? "settled at " + fixed(*f->first_settle_s) +
                                      " s, max |roll| after settling " + fixed(f->max_after_deg) +
                                      " deg true, " + fixed(f->max_after_reported_deg) + " deg reported"
                                : std::string("never settled"))
          << (f->end_stop ? ", hit an end stop" : "") << ", rms roll " << fixed(f->rms_all_deg) << " deg, "
          << fixed(f->poll_hz, 1) << " polls a second\n";
    }
    s << check_text(t, best);
    s << "\ndefault gains: " << t.space.canonical(def.x)
      << (def.holds ? " (hold the rig)" : " (do not hold the rig)") << "\ntuned gains (trial " << best.number
      << "): " << t.space.canonical(best.x) << "\nmake firmware " << gains_text(t, best.x) << "\n\n"
      << verdict << "\n\n"
      << next << "\n"
      << last << "\n";
    return s.str();
}

int run_tune(const TuneOptions& options) {
    Tune t;
    t.o = options;
    set_up(t);
    open_folder(t);
    const unsigned parallel = std::max(1u, t.jobs / static_cast<unsigned>(t.runs.size()));
    say(stdout,
        "rig tune: %zu gains free, %zu runs per trial, budget %u, %u jobs (%u searches at a time), "
        "%zu trials already in %s/trials.csv\n",
        t.space.free.size(), t.runs.size(), t.o.budget, t.jobs, std::min(parallel, t.o.budget),
        t.log->trials().size(), t.o.out.c_str());
    std::fflush(stdout);
    bool rate_ok = true;
    if (const auto hz = parse_rate(t.o.rate, rate_ok); hz && in_step_with_pulses(*hz))
        say(stderr, "rig tune: %s", rate_note(t, *hz).c_str());

    g_interrupted = 0;
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    rig::terminal::watch_resize();
    Progress p;
    p.budget = t.o.budget;
    p.unit = t.unit();
    const double t0 = now_s();

    // The default gains first: the score to beat, and the left half of the report.
    const std::vector<double> defaults = t.space.defaults();
    bool stopped = !score_batch(t, {defaults}, p);
    if (!stopped) {
        SearchSetup setup;
        setup.lo = t.space.search_lo();
        setup.hi = t.space.search_hi();
        setup.start = t.space.to_search(defaults);
        setup.budget = t.o.budget;
        setup.parallel = parallel;
        p.asked = 0;
        p.asked_here = 0;
        search(setup, [&](const std::vector<std::vector<double>>& us) {
            std::vector<std::vector<double>> xs;
            for (const auto& u : us) xs.push_back(t.space.from_search(u));
            return score_batch(t, xs, p);
        });
        stopped = g_interrupted != 0;
    }
    if (t.status.active()) t.status.keep();
    const double wall = now_s() - t0;
    const Trial* def = t.log->find(defaults);
    if (!def) {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        say(stderr, "rig tune: interrupted before the default gains were scored; nothing to report\n");
        return 130;
    }
    const Trial best = *t.log->best();
    const Trial default_trial = *def;

    // The report's runs: the folders are kept for both; a rerun whose folders went is run again.
    if (!stopped) {
        std::vector<std::pair<unsigned, std::vector<double>>> again;
        for (const Trial* tr : {&default_trial, &best}) {
            if (!has_runs(t, tr->number) && (again.empty() || again[0].first != tr->number))
                again.emplace_back(tr->number, tr->x);
        }
        if (!again.empty()) run_trials(t, again, p);
        if (t.status.active()) t.status.clear();
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);

    const std::string out = t.o.out;
    rig::sweep::write_file_atomically(out + "/gains.txt", gains_text(t, best.x) + "\n");
    build_images(t, {best.x});
    const auto image = g_images.find(t.space.canonical(best.x));
    std::error_code ec;
    if (image != g_images.end())
        fs::copy_file(image->second, out + "/kel.elf", fs::copy_options::overwrite_existing, ec);
    if (image == g_images.end() || ec)
        say(stderr, "rig tune: could not write %s/kel.elf%s\n", out.c_str(),
            ec ? (" (" + ec.message() + ")").c_str() : "");

    std::vector<ReportRun> report_runs;
    for (const auto& r : t.runs) {
        auto csv = [&](unsigned n) {
            const std::string f = t.run_dir(n, r) + "/telemetry.csv";
            return fs::exists(f) ? f : std::string();
        };
        report_runs.push_back({r.name, csv(default_trial.number), csv(best.number)});
    }
    const std::string plot_error =
        draw_report(out, report_runs, t.log->trials(),
                    std::string("score (") + objective_name(t.objective) + ", " + t.unit() + ")",
                    "tuned gains (trial " + std::to_string(best.number) + ")");

    std::size_t held = 0;
    for (const auto& tr : t.log->trials()) held += tr.holds;
    const std::string verdict =
        best.holds
            ? "verdict: the tuned gains hold the rig: off the end stops and within 5 deg after settling in "
              "every run"
            : "verdict: no candidate in the searched bounds holds the rig (off the end stops and within 5 "
              "deg after settling in every run; " +
                  std::to_string(held) + " of " + std::to_string(t.log->trials().size()) +
                  " trials did); the best found: " + t.space.canonical(best.x) + ", score " +
                  fixed(best.score) + " " + t.unit();
    const std::string next =
        "next: rig flash " + out + "/kel.elf\n      rig sim --image " + out + "/kel.elf --web 0";
    char last[512];
    std::snprintf(last, sizeof last,
                  "tune: trials=%zu runs=%zu best_score_%s=%.3f default_score_%s=%.3f gains=%s holds=%d",
                  t.log->trials().size(), t.runs.size(), t.unit(), best.score, t.unit(), default_trial.score,
                  t.space.short_text(best.x).c_str(), best.holds ? 1 : 0);
    rig::sweep::write_file_atomically(out + "/tune.txt",
                                      tune_text(t, default_trial, best, stopped, verdict, next, last));

    say(stdout, "rig tune: %s in %.1f s; default score %.3f %s, best %.3f %s (trial %u)\n",
        stopped ? "interrupted" : "done", wall, default_trial.score, t.unit(), best.score, t.unit(),
        best.number);
    say(stdout, "wrote %s/gains.txt, %s/kel.elf, %s/tune.txt, %s/trials.csv\n", out.c_str(), out.c_str(),
        out.c_str(), out.c_str());
    if (plot_error.empty())
        say(stdout, "wrote %s/report.png\n", out.c_str());
    else
        say(stdout, "no report.png: %s\n", plot_error.c_str());
    say(stdout, "%s\n%s\n%s\n", verdict.c_str(), next.c_str(), last);
    if (stopped) say(stderr, "rig tune: interrupted; the best so far is written; the same command goes on\n");
    return stopped ? 130 : 0;
}

}  // namespace

int run_tune_command(const TuneOptions& o) {
    return run_command("rig tune", [&] { return run_tune(o); });
}

}  // namespace rig::cli
