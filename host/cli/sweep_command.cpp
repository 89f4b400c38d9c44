// `rig sweep`: many `rig sim` runs over a grid or a random sample of their inputs
// (host/sweep/sweep_plan.hpp), each in its own process, `--jobs` at a time, with a progress bar; the results
// as one CSV row per run and a heatmap. A rerun skips the points whose run folder already holds a finished
// summary, and those another run has claimed.
//
// The sweep folder is also a job folder (host/sweep/job_folder.hpp): its sweep.json names files so that
// they work from the folder (absolute, or inside it with --bundle), and every run, local or on a node,
// runs from the folder with the same arguments. --emit-jobs and --emit-slurm write the job lines instead of
// running them; each line is `rig sweep --run-point runs/<id> -- sim ...`, which claims the point, runs it
// with its output in runs/<id>/log.txt and marks a failure. --collect DIR then builds the CSV and heatmap.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/elf/elf_image.hpp"
#include "host/cli/command_errors.hpp"
#include "host/cli/default_image.hpp"
#include "host/cli/sweep_command.hpp"
#include "host/cli/text_format.hpp"
#include "host/sweep/job_folder.hpp"
#include "host/sweep/point_claim.hpp"
#include "host/sweep/process_pool.hpp"
#include "host/sweep/sweep_plan.hpp"
#include "host/sweep/sweep_results.hpp"
#include "sim/session/rig_board.hpp"
#include "host/sweep/variant_image.hpp"
#include "host/terminal/status_line.hpp"

namespace rig::cli {

namespace {

// A message or a result line, folded to the terminal's width there (whole into a pipe or a file).
template <typename... Args>
void fitted(std::FILE* stream, const char* fmt, Args... args) {
    std::string text = rig::cli::format(fmt, args...);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    rig::terminal::print_fitted(stream, text);
}

using namespace rig::sweep;
namespace fs = std::filesystem;
using rig::terminal::clock_text;

volatile std::sig_atomic_t g_interrupted = 0;
void on_interrupt(int) {
    g_interrupted = 1;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string self_path() {
    std::error_code ec;
    const auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("rig") : p.string();
}

// Copies beside the target, then renames: a node running the old copy keeps it.
void copy_atomically(const std::string& from, const std::string& to) {
    const std::string tmp = to + ".part";
    std::error_code ec;
    fs::create_directories(fs::path(to).parent_path(), ec);
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(tmp, to, ec);
    if (ec) throw std::runtime_error("cannot copy " + from + " to " + to + ": " + ec.message());
}

// The sweep folder: the plan (so --collect needs nothing else), the variant images of its gain sets, a
// folder per point under runs/. Paths in the folder's files are absolute or relative to the folder; the
// job lines carry them as written there, and this process reaches them through `here`.
struct Sweep {
    SweepPlan plan;  // with the paths this process opens
    std::string dir;
    std::map<std::string, std::string> job_path;  // path this process opens -> path in the folder
    std::vector<Point> points;
    std::size_t repeats = 0;  // points dropped as repeats
    std::vector<std::string> ids;
    std::map<std::string, std::string> images;  // gain set -> variant ELF, as the folder names it

    std::string run_rel(std::size_t i) const { return "runs/" + ids[i]; }
    std::string run_dir(std::size_t i) const { return dir + "/" + run_rel(i); }
    std::string here(const std::string& folder_path) const {
        return fs::path(folder_path).is_absolute() ? folder_path : dir + "/" + folder_path;
    }
    std::string in_folder(const std::string& path) const {
        const auto it = job_path.find(path);
        return it == job_path.end() ? path : it->second;
    }
    std::map<std::string, std::string> images_here() const {
        std::map<std::string, std::string> m;
        for (const auto& [gains, image] : images) m[gains] = here(image);
        return m;
    }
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

// Where a bundled input goes: inputs/<hash of its contents>/<its name>, so that two files of one name
// stay apart and a file named twice is copied once.
std::string bundle_input(const std::string& dir, const std::string& path, FileDigests& digests) {
    const std::string rel = "inputs/" + digests.of(path) + "/" + fs::path(path).filename().string();
    if (!fs::exists(dir + "/" + rel)) copy_atomically(path, dir + "/" + rel);
    return rel;
}

// Each gain set's variant image, built by `make firmware PID_...=` in the checkout this rig was built
// from (so a sweep runs from any folder); make builds a set once and finds it up to date after that.
void build_images(Sweep& s, bool bundle) {
    const Axis* gains = s.plan.axis("gains");
    if (!gains) return;
    FileDigests digests;
    for (const auto& v : gains->values) {
        if (v.text == "default") continue;
        if (s.images.contains(v.text) && fs::is_regular_file(s.here(s.images[v.text]))) continue;
        const auto options = gain_make_options(v.text);
        const std::string checkout = rig::checkout_path();
        const Task build = variant_build_task(checkout, options, s.dir + "/make-firmware.log");
        fitted(stderr, "rig sweep: building the variant image for gains %s (%s)\n", v.text.c_str(),
               shell_join(build.argv).c_str());
        const std::string image = build_variant_image(checkout, options, build.log);
        s.images[v.text] = bundle ? bundle_input(s.dir, image, digests) : image;
    }
    save_images(s);
}

// Reads the folder's sweep.json with its paths resolved from here, and its images.txt.
Sweep open_folder(const std::string& dir) {
    Sweep s;
    s.dir = dir;
    const std::string text = read_text(dir + "/sweep.json");
    std::map<std::string, std::string> job_path;
    const std::string here_text = rewrite_plan_files(text, "", [&](const std::string& p) {
        const std::string h = fs::path(p).is_absolute() ? p : dir + "/" + p;
        job_path[h] = p;
        return h;
    });
    s.plan = SweepPlan::from_json_text(here_text);
    s.job_path = std::move(job_path);
    s.points = s.plan.points(&s.repeats);
    load_images(s);
    return s;
}

// Ids by content; a point whose id an earlier one has (the same file under two names) is a repeat too.
void assign_ids(Sweep& s) {
    FileDigests digests;
    const auto images = s.images_here();
    std::set<std::string> seen;
    std::vector<Point> kept;
    s.ids.clear();
    for (auto& p : s.points) {
        std::string id = point_id(s.plan, p, images, digests);
        if (!seen.insert(id).second) {
            ++s.repeats;
            continue;
        }
        s.ids.push_back(std::move(id));
        kept.push_back(std::move(p));
    }
    s.points = std::move(kept);
}

void save_ids(const Sweep& s) {
    std::string text;
    for (const auto& id : s.ids) text += id + "\n";
    write_file_atomically(s.dir + "/ids.txt", text);
}

// The point's `rig sim` arguments as they run from the folder.
std::vector<std::string> point_arguments(const Sweep& s, std::size_t i) {
    auto args = sim_arguments(s.plan, s.points[i], s.run_rel(i), s.images_here());
    for (std::size_t k = 1; k < args.size(); ++k) {
        if (args[k - 1] == "--image" || args[k - 1] == "--params" || args[k - 1] == "--scenario") {
            const std::string folder = s.in_folder(args[k]);
            // A variant image is named here through its folder path: give the folder's own.
            args[k] = folder;
            for (const auto& [gains, image] : s.images) {
                if (s.here(image) == args[k]) args[k] = image;
            }
        }
    }
    return args;
}

std::vector<Row> rows_of(const Sweep& s) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        auto state = point_state(s.run_dir(i));
        rows.push_back(Row{s.ids[i], &s.points[i], std::move(state.status), std::move(state.figures)});
    }
    return rows;
}

struct Tally {
    std::size_t ok = 0, failed = 0, missing = 0;
};

// results.csv and the heatmap; returns the tally of the rows.
Tally write_results(const Sweep& s) {
    const auto rows = rows_of(s);
    write_file_atomically(s.dir + "/results.csv", results_csv(s.plan, rows));
    Tally t;
    for (const auto& r : rows) {
        if (r.status == "ok")
            ++t.ok;
        else if (r.status == "missing")
            ++t.missing;
        else
            ++t.failed;
    }
    fitted(stdout, "wrote %s/results.csv (%zu rows, %zu without a result)\n", s.dir.c_str(), rows.size(),
           t.failed + t.missing);
    if (s.plan.heatmap) {
        const std::string error = draw_heatmap(s.plan, *s.plan.heatmap, rows, s.dir);
        if (error.empty())
            fitted(stdout, "wrote %s/heatmap.png (%s over %s x %s)\n", s.dir.c_str(),
                   s.plan.heatmap->z.c_str(), s.plan.heatmap->x.c_str(), s.plan.heatmap->y.c_str());
        else
            fitted(stdout, "no heatmap: %s\n", error.c_str());
    }
    return t;
}

// The progress of the points: on a terminal a live line that fits its width (the bar and the counts of
// the running points and the elapsed time go first when it is narrow, the points done and the ETA last),
// into a pipe one line for each point done.
void draw_progress(rig::terminal::StatusLine& view, std::size_t done, std::size_t total, std::size_t running,
                   double elapsed, std::size_t done_here) {
    const double eta =
        done_here ? elapsed / static_cast<double>(done_here) * static_cast<double>(total - done) : -1;
    constexpr int kWidth = 20;
    const int filled = total ? static_cast<int>(kWidth * done / total) : kWidth;
    const std::vector<rig::terminal::StatusField> fields = {
        {"[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "]", 2},
        {std::to_string(done) + "/" + std::to_string(total) + " points", 0},
        {std::to_string(running) + " running", 3},
        {clock_text(elapsed) + " elapsed", 4},
        {"ETA " + (done == total ? std::string("0:00") : clock_text(eta)), 1}};
    if (view.active())
        view.draw(fields);
    else
        std::fprintf(stderr, "%s\n", rig::terminal::fit_fields(fields, 0).c_str());
}

void check_image(const std::string& image) {
    if (!fs::is_regular_file(image))
        throw UsageError{"sweep plan: \"image\": " + rig::missing_image_message(image)};
    try {
        sim::RigBoard::check_image(rig::elf::ElfImage::load(image));
    } catch (const std::exception& e) {
        throw UsageError{"sweep plan: \"image\" \"" + image + "\": " + e.what()};
    }
}

// The points still to run: neither finished nor claimed by a live run. Says how many of each.
std::vector<std::size_t> points_to_run(const Sweep& s, std::size_t& finished, std::size_t& claimed,
                                       std::size_t& stale) {
    std::vector<std::size_t> todo;
    finished = claimed = stale = 0;
    const auto now = unix_now();
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        if (point_state(s.run_dir(i)).status == "ok") {
            ++finished;
            continue;
        }
        if (const auto c = read_claim(s.run_dir(i))) {
            if (claim_is_live(*c, now)) {
                ++claimed;
                continue;
            }
            ++stale;
        }
        todo.push_back(i);
    }
    if (claimed)
        fitted(stderr, "rig sweep: %zu points are claimed by runs still going (left to them)\n", claimed);
    if (stale)
        fitted(stderr,
               "rig sweep: %zu points hold a stale claim (its process has ended, or its time passed): "
               "they run again\n",
               stale);
    return todo;
}

// Writes the folder's plan: files absolute, or with --bundle copied into inputs/ (and the rig tool with
// its libraries into bin/).
Sweep prepare_folder(const SweepOptions& o, const std::string& plan_path, const std::string& dir) {
    SweepPlan plan = SweepPlan::from_json_file(plan_path);
    const std::string image = plan.image.empty() ? rig::default_image_path() : plan.image;
    check_image(image);
    std::error_code ec;
    fs::create_directories(dir + "/runs", ec);
    if (ec) throw UsageError{"--out '" + dir + "': cannot create it (" + ec.message() + ")"};
    FileDigests digests;
    const std::string text = rewrite_plan_files(read_text(plan_path), image, [&](const std::string& p) {
        if (o.bundle) return bundle_input(dir, p, digests);
        return fs::absolute(p).lexically_normal().string();
    });
    write_file_atomically(dir + "/sweep.json", text);
    if (o.bundle) {
        copy_atomically(self_path(), dir + "/bin/rig");
        fs::permissions(dir + "/bin/rig", fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec);
        for (const auto& lib : shipped_libraries())
            copy_atomically(lib, dir + "/bin/lib/" + fs::path(lib).filename().string());
    }
    Sweep s = open_folder(dir);
    build_images(s, o.bundle);
    s.plan.check_points(s.points);
    assign_ids(s);
    save_ids(s);
    return s;
}

int emit(const SweepOptions& o, Sweep& s) {
    std::size_t finished = 0, claimed = 0, stale = 0;
    const auto todo = points_to_run(s, finished, claimed, stale);
    const std::string rig = o.bundle ? "bin/rig" : self_path();
    std::string lines;
    for (const std::size_t i : todo) {
        std::vector<std::string> words = {rig, "sweep", "--run-point", s.run_rel(i), "--"};
        for (auto& a : point_arguments(s, i)) words.push_back(std::move(a));
        lines += shell_join(words) + "\n";
    }
    write_file_atomically(s.dir + "/jobs.txt", lines);
    const bool slurm = !o.emit_slurm.empty();
    write_file_atomically(s.dir + "/README.txt", job_readme(rig, todo.size(), slurm, o.bundle));
    std::string what = s.dir + "/jobs.txt";
    if (slurm) {
        std::error_code ec;
        fs::create_directories(s.dir + "/slurm-logs", ec);
        SlurmArray a{todo.size(), o.per_task ? o.per_task : default_per_task(todo.size()), s.plan.duration_s,
                     fs::path(s.dir).lexically_normal().filename().string()};
        if (todo.empty()) {
            std::remove((s.dir + "/sweep.sbatch").c_str());
        } else {
            write_file_atomically(s.dir + "/sweep.sbatch", sbatch_script(a));
            what += ", " + s.dir + "/sweep.sbatch (" + std::to_string(a.tasks()) + " tasks of up to " +
                    std::to_string(a.per_task) + " points)";
        }
    } else {
        std::fputs(lines.c_str(), stdout);
    }
    fitted(stderr,
           "rig sweep: %zu of %zu points to run (%zu finished, %zu claimed, %zu repeated points dropped); "
           "wrote %s; run the lines from %s (see its README.txt), then: %s sweep --collect %s\n",
           todo.size(), s.points.size(), finished, claimed, s.repeats, what.c_str(), s.dir.c_str(),
           self_path().c_str(), s.dir.c_str());
    return 0;
}

int run_sweep(const SweepOptions& o, const std::string& plan_path) {
    std::string dir = !o.emit_slurm.empty() ? o.emit_slurm : o.out;
    if (dir.empty()) dir = "sweep/" + fs::path(plan_path).stem().string();
    Sweep s = prepare_folder(o, plan_path, dir);
    if (o.emit_jobs || !o.emit_slurm.empty()) return emit(o, s);

    std::size_t finished = 0, claimed = 0, stale = 0;
    const auto todo = points_to_run(s, finished, claimed, stale);
    const unsigned jobs = o.jobs ? o.jobs : available_cores();
    fitted(stdout, "rig sweep: %zu points (%zu finished before), %zu to run on %u jobs, into %s\n",
           s.points.size(), finished, todo.size(), jobs, dir.c_str());
    if (s.repeats)
        fitted(stdout, "rig sweep: %zu repeated points dropped (each distinct point runs once)\n", s.repeats);
    std::fflush(stdout);

    // This process claims the points it will run, for as long as they may take at `jobs` at a time.
    const long pid = static_cast<long>(::getpid());
    const auto lifetime =
        point_wall_bound_s(s.plan.duration_s) * static_cast<std::int64_t>(todo.size() / jobs + 1);
    const std::string rig = self_path();
    std::vector<Task> tasks;
    std::vector<std::size_t> mine;
    for (const std::size_t i : todo) {
        std::error_code ec;
        fs::create_directories(s.run_dir(i), ec);
        if (claim_point(s.run_dir(i), pid, lifetime)) continue;  // another run took it meanwhile
        clear_failed(s.run_dir(i));
        std::vector<std::string> argv = {rig};
        for (auto& a : point_arguments(s, i)) argv.push_back(std::move(a));
        tasks.push_back(Task{argv, s.run_dir(i) + "/log.txt", s.dir});
        mine.push_back(i);
    }

    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    rig::terminal::StatusLine view(stderr);
    const bool tty = view.active();
    const double t0 = now_s();
    std::size_t done = finished, done_here = 0;
    double simulated_s = 0;
    ProcessPool pool(jobs);
    pool.run(
        tasks,
        [&](std::size_t k, int code, double) {
            const std::size_t i = mine[k];
            const auto figures = code == 0 ? read_run_summary(s.run_dir(i)) : std::nullopt;
            if (figures) {
                ++done;
                ++done_here;
                for (const auto& [key, value] : *figures) {
                    if (key == "boot_s" || key == "sim_s") simulated_s += std::strtod(value.c_str(), nullptr);
                }
                if (!tty) draw_progress(view, done, s.points.size(), 0, now_s() - t0, done_here);
            } else if (!g_interrupted) {
                mark_failed(s.run_dir(i), code == 0 ? 1 : code);
                view.clear();
                fitted(stderr, "rig sweep: point %s failed (exit %d): %s\n", s.ids[i].c_str(), code,
                       last_line_of(s.run_dir(i) + "/log.txt").c_str());
            }
            release_point(s.run_dir(i), pid);
        },
        [&](std::size_t running) {
            if (tty) draw_progress(view, done, s.points.size(), running, now_s() - t0, done_here);
        },
        &g_interrupted);
    for (const std::size_t i : mine) release_point(s.run_dir(i), pid);  // those never started
    view.keep();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    const double wall = now_s() - t0;

    const Tally t = write_results(s);
    fitted(stdout,
           "sweep: points=%zu ran=%zu failed=%zu missing=%zu repeats=%zu jobs=%u wall_s=%.1f "
           "sim_s_per_wall_s=%.2f\n",
           s.points.size(), done_here, t.failed, t.missing, s.repeats, jobs, wall,
           wall > 0 ? simulated_s / wall : 0.0);
    if (g_interrupted) {
        fitted(stderr, "rig sweep: interrupted; %zu points done, rerun the same command to go on\n", done);
        return 130;
    }
    return t.failed + t.missing ? 1 : 0;
}

int collect(const SweepOptions& o) {
    const std::string dir = o.collect;
    if (!fs::is_regular_file(dir + "/sweep.json"))
        throw UsageError{"--collect '" + dir +
                         "': no sweep.json there (the folder rig sweep --emit-jobs wrote)"};
    Sweep s = open_folder(dir);
    // The ids the folder's jobs ran under; computed again only for a folder that has none.
    std::vector<std::string> ids;
    {
        std::ifstream in(dir + "/ids.txt");
        for (std::string id; std::getline(in, id);) ids.push_back(id);
    }
    assign_ids(s);
    if (ids.size() == s.ids.size()) s.ids = ids;
    const Tally t = write_results(s);
    fitted(stdout, "sweep: points=%zu collected=%zu failed=%zu missing=%zu\n", s.points.size(), t.ok,
           t.failed, t.missing);
    if (t.failed)
        fitted(
            stderr,
            "rig sweep: %zu points failed (status \"failed\" in results.csv; runs/<id>/log.txt says why)\n",
            t.failed);
    if (t.missing)
        fitted(stderr, "rig sweep: %zu points have no finished run yet (status \"missing\" in results.csv)\n",
               t.missing);
    return t.failed + t.missing ? 1 : 0;
}

// One job line: claims runs/<id>, runs `rig sim` there with its output in log.txt, marks a failure.
// Finished and claimed points are left alone, so a line run twice runs its point once.
volatile std::sig_atomic_t g_point_stop = 0;
void on_point_signal(int) {
    g_point_stop = 1;
}

int run_point(const SweepOptions& o) {
    const std::string run = o.run_point;
    const auto& args = o.words;
    const bool id_form = run.size() == 5 + 16 && run.rfind("runs/", 0) == 0 &&
                         run.find_first_not_of("0123456789abcdef", 5) == std::string::npos;
    if (!id_form) throw UsageError{"--run-point '" + run + "': give runs/ID, as the job lines do"};
    if (!fs::is_regular_file("sweep.json") || !fs::is_directory("runs"))
        throw UsageError{
            "--run-point " + run +
            ": no sweep.json and runs/ here; run the lines of jobs.txt from the job folder (cd to it)"};
    if (args.size() < 3 || args[0] != "sim" || args[1] != "--out" || args[2] != run)
        throw UsageError{"--run-point " + run + ": give the point's command after --: sim --out " + run +
                         " ..."};
    if (point_state(run).status == "ok") {
        fitted(stdout, "rig sweep: %s has finished already\n", run.c_str());
        return 0;
    }
    std::error_code ec;
    fs::create_directories(run, ec);
    double duration = 20;
    for (std::size_t k = 1; k < args.size(); ++k) {
        if (args[k - 1] == "--duration") duration = std::strtod(args[k].c_str(), nullptr);
    }
    const long pid = static_cast<long>(::getpid());
    if (const auto held = claim_point(run, pid, point_wall_bound_s(duration))) {
        fitted(stdout, "rig sweep: %s is claimed by %s pid %ld since %lld: left to it\n", run.c_str(),
               held->host.c_str(), held->pid, static_cast<long long>(held->start_s));
        return 0;
    }
    clear_failed(run);
    std::vector<std::string> argv = {self_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::signal(SIGINT, on_point_signal);
    std::signal(SIGTERM, on_point_signal);
    int code = 1;
    ProcessPool(1).run(
        {Task{argv, run + "/log.txt"}}, [&](std::size_t, int c, double) { code = c; }, [](std::size_t) {},
        &g_point_stop);
    if (code != 0 && !g_point_stop) mark_failed(run, code);
    release_point(run, pid);
    if (code != 0)
        fitted(stderr, "rig sweep: %s failed (exit %d): %s\n", run.c_str(), code,
               last_line_of(run + "/log.txt").c_str());
    return code;
}

}  // namespace

int run_sweep_command(const SweepOptions& o) {
    return run_command("rig sweep", [&] {
        if (!o.run_point.empty()) return run_point(o);
        const bool emitting = o.emit_jobs || !o.emit_slurm.empty();
        if (!o.collect.empty() && (!o.words.empty() || emitting))
            throw UsageError{"--collect DIR takes no plan and no --emit-jobs (the folder holds its plan)"};
        if (o.collect.empty() && o.words.size() != 1)
            throw UsageError{o.words.empty()
                                 ? "give a sweep plan (JSON), or --collect DIR"
                                 : "give one sweep plan (JSON); --run-point takes the point's command"};
        if (o.emit_jobs && !o.emit_slurm.empty())
            throw UsageError{
                "--emit-jobs and --emit-slurm DIR: give one (the Slurm folder also runs with GNU parallel)"};
        if (!o.emit_slurm.empty() && !o.out.empty() && o.out != o.emit_slurm)
            throw UsageError{"--emit-slurm DIR is the sweep folder: give no --out beside it"};
        if (o.per_task && o.emit_slurm.empty()) throw UsageError{"--per-task N goes with --emit-slurm DIR"};
        if (o.bundle && !emitting) throw UsageError{"--bundle goes with --emit-jobs or --emit-slurm DIR"};
        try {
            return o.collect.empty() ? run_sweep(o, o.words[0]) : collect(o);
        } catch (const PlanError& e) {  // the plan the user wrote
            throw UsageError{e.what()};
        } catch (const sim::RigParamError& e) {
            throw UsageError{std::string("sweep plan: ") + e.what()};
        }
    });
}

}  // namespace rig::cli
