// `rig sweep`: many `rig sim` runs over a grid or a random sample of their inputs
// (host/sweep/sweep_plan.hpp), each in its own process, `--jobs` at a time, with a progress bar; the results
// as one CSV row per run and a heatmap. A rerun skips the points whose run folder already holds a finished
// summary.
//
// --emit-jobs prints the `rig sim` command of every unfinished point instead, one a line, for GNU
// parallel or a Slurm job array; --collect DIR then builds the same CSV and heatmap from their folders.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "host/cli/command_errors.hpp"
#include "host/cli/sweep_command.hpp"
#include "host/cli/default_image.hpp"
#include "host/sweep/process_pool.hpp"
#include "host/sweep/sweep_results.hpp"
#include "host/sweep/sweep_plan.hpp"

namespace {

using namespace rig::sweep;

volatile std::sig_atomic_t g_interrupted = 0;
void on_interrupt(int) {
    g_interrupted = 1;
}

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string clock_text(double s) {
    if (!(s >= 0) || s > 359999) return "--:--";
    const long t = static_cast<long>(s + 0.5);
    char b[32];
    if (t >= 3600)
        std::snprintf(b, sizeof b, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else
        std::snprintf(b, sizeof b, "%ld:%02ld", t / 60, t % 60);
    return b;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string last_line_of(const std::string& path) {
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty() && line.find_first_not_of(" \r") != std::string::npos) last = line;
    }
    const auto cr = last.find_last_of('\r');
    return cr == std::string::npos ? last : last.substr(cr + 1);
}

std::string self_path() {
    std::error_code ec;
    const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("rig") : p.string();
}

// The sweep folder: the plan as given (so --collect needs nothing else), the variant images of its gain
// sets, a folder per point under runs/.
struct Sweep {
    SweepPlan plan;
    std::string dir;
    std::vector<Point> points;
    std::vector<std::string> ids;
    std::map<std::string, std::string> images;  // gain set -> variant ELF

    std::string run_dir(std::size_t i) const { return dir + "/runs/" + ids[i]; }
};

void save_images(const Sweep& s) {
    std::string text;
    for (const auto& [gains, image] : s.images) text += gains + "\t" + image + "\n";
    write_file_atomically(s.dir + "/images.txt", text);
}

void load_images(Sweep& s) {
    std::ifstream in(s.dir + "/images.txt");
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) s.images[line.substr(0, tab)] = line.substr(tab + 1);
    }
}

// Each gain set's variant image, built by `make firmware PID_...=` in the checkout this rig was built
// from (so a sweep runs from any folder); make builds a set once and finds it up to date after that.
void build_images(Sweep& s) {
    const Axis* gains = s.plan.axis("gains");
    if (!gains) return;
    for (const auto& v : gains->values) {
        if (v.text == "default" || s.images.contains(v.text)) continue;
        const std::string checkout = rig::checkout_path();
        if (checkout.empty()) throw std::runtime_error("cannot find the checkout to build gain variants in");
        std::vector<std::string> argv = {"make", "--no-print-directory", "-C", checkout, "firmware"};
        for (const auto& opt : gain_make_options(v.text)) argv.push_back(opt);
        const std::string log = s.dir + "/make-firmware.log";
        std::fprintf(stderr, "rig sweep: building the variant image for gains %s (%s)\n", v.text.c_str(),
                     shell_join(argv).c_str());
        std::string error;
        const int rc = run_program(Task{argv, log}, &error);
        const std::string last = last_line_of(log);
        const std::string prefix = "firmware variant: ";
        if (rc != 0 || last.rfind(prefix, 0) != 0)
            throw std::runtime_error("building the image for gains " + v.text + " failed (" +
                                     (error.empty() ? "exit " + std::to_string(rc) : error) + "; see " + log +
                                     ")");
        s.images[v.text] = (std::filesystem::path(checkout) / last.substr(prefix.size())).string();
    }
    save_images(s);
}

Sweep open_sweep(const SweepPlan& plan, const std::string& dir) {
    Sweep s{plan, dir, plan.points(), {}, {}};
    return s;
}

void assign_ids(Sweep& s) {
    s.ids.clear();
    for (const auto& p : s.points) s.ids.push_back(point_id(s.plan, p, s.images));
}

std::vector<Row> rows_of(const Sweep& s, const std::map<std::size_t, std::string>& failed) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        Row r{s.ids[i], &s.points[i], "missing", {}};
        if (auto f = read_run_summary(s.run_dir(i))) {
            r.status = "ok";
            r.figures = std::move(*f);
        } else if (failed.contains(i)) {
            r.status = failed.at(i);
        }
        rows.push_back(std::move(r));
    }
    return rows;
}

// results.csv and the heatmap; returns the count of points without a result.
std::size_t write_results(const Sweep& s, const std::map<std::size_t, std::string>& failed) {
    const auto rows = rows_of(s, failed);
    write_file_atomically(s.dir + "/results.csv", results_csv(s.plan, rows));
    std::size_t missing = 0;
    for (const auto& r : rows) missing += r.status != "ok";
    std::printf("wrote %s/results.csv (%zu rows, %zu without a result)\n", s.dir.c_str(), rows.size(),
                missing);
    if (s.plan.heatmap) {
        const std::string error = draw_heatmap(s.plan, *s.plan.heatmap, rows, s.dir);
        if (error.empty())
            std::printf("wrote %s/heatmap.png (%s over %s x %s)\n", s.dir.c_str(), s.plan.heatmap->z.c_str(),
                        s.plan.heatmap->x.c_str(), s.plan.heatmap->y.c_str());
        else
            std::printf("no heatmap: %s\n", error.c_str());
    }
    return missing;
}

void draw_progress(bool tty, std::size_t done, std::size_t total, std::size_t running, double elapsed,
                   std::size_t done_here) {
    const double eta =
        done_here ? elapsed / static_cast<double>(done_here) * static_cast<double>(total - done) : -1;
    constexpr int kWidth = 30;
    const int filled = total ? static_cast<int>(kWidth * done / total) : kWidth;
    char line[200];
    std::snprintf(line, sizeof line, "[%s%s] %zu/%zu points, %zu running, %s elapsed, ETA %s",
                  std::string(filled, '#').c_str(), std::string(kWidth - filled, '.').c_str(), done, total,
                  running, clock_text(elapsed).c_str(), done == total ? "0:00" : clock_text(eta).c_str());
    if (tty)
        std::fprintf(stderr, "\r%-100s", line);
    else
        std::fprintf(stderr, "%s\n", line);
}

int run_sweep(const SweepOptions& o) {
    SweepPlan plan = SweepPlan::from_json_file(o.plan);
    if (plan.image.empty()) plan.image = rig::default_image_path();
    std::string dir = o.out;
    if (dir.empty()) dir = "sweep/" + std::filesystem::path(o.plan).stem().string();
    std::error_code ec;
    std::filesystem::create_directories(dir + "/runs", ec);
    if (ec) throw UsageError{"--out '" + dir + "': cannot create it (" + ec.message() + ")"};
    write_file_atomically(dir + "/sweep.json", read_text(o.plan));

    Sweep s = open_sweep(plan, dir);
    load_images(s);
    build_images(s);
    assign_ids(s);

    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        if (!read_run_summary(s.run_dir(i))) todo.push_back(i);
    }
    const std::string rig = self_path();
    auto command = [&](std::size_t i) {
        std::vector<std::string> argv = {rig};
        for (auto& a : sim_arguments(s.plan, s.points[i], s.run_dir(i), s.images))
            argv.push_back(std::move(a));
        return argv;
    };

    if (o.emit_jobs) {
        for (const std::size_t i : todo) std::printf("%s\n", shell_join(command(i)).c_str());
        std::fprintf(stderr,
                     "rig sweep: %zu of %zu points to run (%zu finished); run these lines (e.g. | parallel), "
                     "then: %s sweep --collect %s\n",
                     todo.size(), s.points.size(), s.points.size() - todo.size(), rig.c_str(), dir.c_str());
        return 0;
    }

    const unsigned jobs = o.jobs ? o.jobs : available_cores();
    std::printf("rig sweep: %zu points (%zu finished before), %zu to run on %u jobs, into %s\n",
                s.points.size(), s.points.size() - todo.size(), todo.size(), jobs, dir.c_str());
    std::fflush(stdout);
    std::vector<Task> tasks;
    for (const std::size_t i : todo) {
        std::filesystem::create_directories(s.run_dir(i), ec);
        tasks.push_back(Task{command(i), s.run_dir(i) + "/log.txt"});
    }

    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    const bool tty = isatty(STDERR_FILENO);
    const double t0 = now_s();
    std::size_t done = s.points.size() - todo.size(), done_here = 0;
    double simulated_s = 0;
    std::map<std::size_t, std::string> failed;
    ProcessPool pool(jobs);
    pool.run(
        tasks,
        [&](std::size_t k, int code, double) {
            const std::size_t i = todo[k];
            const auto figures = code == 0 ? read_run_summary(s.run_dir(i)) : std::nullopt;
            if (figures) {
                ++done;
                ++done_here;
                for (const auto& [key, value] : *figures) {
                    if (key == "boot_s" || key == "sim_s") simulated_s += std::strtod(value.c_str(), nullptr);
                }
                if (!tty) draw_progress(false, done, s.points.size(), 0, now_s() - t0, done_here);
            } else if (!g_interrupted) {
                failed[i] = "failed (exit " + std::to_string(code) + ")";
                std::fprintf(stderr, "%srig sweep: point %s failed (exit %d): %s\n", tty ? "\n" : "",
                             s.ids[i].c_str(), code, last_line_of(s.run_dir(i) + "/log.txt").c_str());
            }
        },
        [&](std::size_t running) {
            if (tty) draw_progress(true, done, s.points.size(), running, now_s() - t0, done_here);
        },
        &g_interrupted);
    if (tty) std::fprintf(stderr, "\n");
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    const double wall = now_s() - t0;

    const std::size_t missing = write_results(s, failed);
    std::printf(
        "sweep: points=%zu ran=%zu failed=%zu missing=%zu jobs=%u wall_s=%.1f sim_s_per_wall_s=%.2f\n",
        s.points.size(), done_here, failed.size(), missing, jobs, wall, wall > 0 ? simulated_s / wall : 0.0);
    if (g_interrupted) {
        std::fprintf(stderr, "rig sweep: interrupted; %zu points done, rerun the same command to go on\n",
                     done);
        return 130;
    }
    return failed.empty() ? 0 : 1;
}

int collect(const SweepOptions& o) {
    const std::string dir = o.collect;
    if (!std::filesystem::is_regular_file(dir + "/sweep.json"))
        throw UsageError{"--collect '" + dir +
                         "': no sweep.json there (the folder rig sweep --emit-jobs wrote)"};
    SweepPlan plan = SweepPlan::from_json_file(dir + "/sweep.json");
    if (plan.image.empty()) plan.image = rig::default_image_path();
    Sweep s = open_sweep(plan, dir);
    load_images(s);
    assign_ids(s);
    const std::size_t missing = write_results(s, {});
    std::printf("sweep: points=%zu collected=%zu missing=%zu\n", s.points.size(), s.points.size() - missing,
                missing);
    if (missing)
        std::fprintf(stderr,
                     "rig sweep: %zu points have no finished run yet (status \"missing\" in results.csv)\n",
                     missing);
    return missing ? 1 : 0;
}

}  // namespace

int run_sweep_command(const SweepOptions& o) {
    return run_command("rig sweep", [&] {
        if (!o.collect.empty() && (!o.plan.empty() || o.emit_jobs))
            throw UsageError{"--collect DIR takes no plan and no --emit-jobs (the folder holds its plan)"};
        if (o.collect.empty() && o.plan.empty())
            throw UsageError{"give a sweep plan (JSON), or --collect DIR"};
        try {
            return o.collect.empty() ? run_sweep(o) : collect(o);
        } catch (const PlanError& e) {  // the plan the user wrote
            throw UsageError{e.what()};
        }
    });
}
