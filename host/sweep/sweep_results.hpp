#pragma once
// A sweep's results: each point's run folder (runs/<id>/, with the summary.txt that `rig sim` writes
// last), the results.csv built from them, and the heatmap of one figure over two axes.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/sweep/sweep_plan.hpp"

namespace rig::sweep {

// key=value figures in the order `rig sim` printed them.
using Figures = std::vector<std::pair<std::string, std::string>>;

// The figures of a finished run: every key=value of summary.txt's lines except the wall time (which
// differs between machines and runs). Empty when the run has no summary, an incomplete one (no
// "summary:" line) or one marked interrupted=1: such a point runs again.
// A figure that reads as a number but is not finite (nan, inf, 1e999) makes the run unfinished too, and
// a summary.txt above kMaxSummaryBytes is not read.
std::optional<Figures> read_run_summary(const std::string& run_dir);
inline constexpr std::size_t kMaxSummaryBytes = 1u << 20;

// A point's state in its run folder: "ok" with its figures when the summary is finished and no
// failed.txt says the run failed; "failed (exit N)" when failed.txt does (the run's exit code, written
// by whoever ran it, so a local sweep and --collect agree); "missing" otherwise.
struct PointState {
    std::string status;
    Figures figures;
};
PointState point_state(const std::string& run_dir);
void mark_failed(const std::string& run_dir, int exit_code);
void clear_failed(const std::string& run_dir);

struct Row {
    std::string id;
    const Point* point = nullptr;
    std::string status;  // ok, failed (exit N), missing
    Figures figures;
};

// Header: id, the axes, status, then every figure key seen (in order of first appearance).
std::string results_csv(const SweepPlan& plan, const std::vector<Row>& rows);

// Writes beside the target, then renames: a reader never sees half a file.
void write_file_atomically(const std::string& path, const std::string& text);

// heatmap.dat and heatmap.gp in dir, then gnuplot there; returns an error text, empty on success.
std::string draw_heatmap(const SweepPlan& plan, const HeatmapPlan& h, const std::vector<Row>& rows,
                         const std::string& dir);

}  // namespace rig::sweep
