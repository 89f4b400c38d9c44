#pragma once
// A sweep: many `rig sim` runs over a grid or a seeded random sample of their inputs. The plan is a
// small JSON object (README, "Sweeps"):
//
//   {"duration_s": 20, "tilt_deg": 10, "params": "sim/rig/default_rig.json",
//    "axes": {"damping_nms": [0.1, 0.5, 1.5], "rate": {"from": 25, "to": 200, "steps": 8},
//             "seed": [1, 2], "scenario": ["sim/scenarios/poke_weak_motor.json"],
//             "gains": [{}, {"outer_kp": 2}]},
//    "sample": {"count": 40, "seed": 7},
//    "heatmap": {"x": "damping_nms", "y": "rate", "z": "roll_max_deg", "contour": 5}}
//
// Axes: any rig parameter (sim/rig/README.md), "rate" (polls per second, or "max"), "tilt_deg",
// "seed", "scenario" (a file) and "gains" (a set of controller options, each set one variant image).
// Without "sample" the points are the full grid, the first axis varying slowest; with it, `count`
// points drawn with the sample's seed: a value of a list axis picked at random, a range axis uniform
// between its ends. A point is a pure function of its inputs; its identity is a hash of them, so a
// changed plan reuses exactly the runs whose inputs it still contains.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rig::sweep {

class PlanError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One value of an axis: a number, or text (a file, "max", a gain set's canonical form), or both for a
// seed (its exact decimal text, and a double for plotting).
struct AxisValue {
    std::optional<double> number;
    std::string text;
    std::string shown() const;  // what the CSV and the command line carry: the text when there is one
};

struct Axis {
    std::string name;
    std::vector<AxisValue> values;                   // a list, or a range's grid points
    std::optional<std::pair<double, double>> range;  // a range axis: its ends (for random samples)
    std::optional<std::pair<std::uint64_t, std::uint64_t>> seed_range;  // a seed range's ends, exact
};

struct HeatmapPlan {
    std::string x, y, z = "roll_max_deg";
    std::optional<double> contour = 5.0;
    std::string reduce = "max";  // over the other axes: max, mean or min
};

struct Point {
    std::vector<AxisValue> values;  // one per axis, in axis order
};

struct SweepPlan {
    double duration_s = 20.0;
    double tilt_deg = 10.0;
    std::string params;  // base rig file, optional
    std::string image;   // the image of the default gains; empty: the rig tool's own default image
    std::vector<Axis> axes;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> sample;  // count, seed
    std::optional<HeatmapPlan> heatmap;

    static SweepPlan from_json_text(std::string_view text);
    static SweepPlan from_json_file(const std::string& path);
    static constexpr std::size_t kMaxFileBytes = 256 * 1024;

    // The grid, or the sample, with repeated points dropped (their count in *repeats).
    std::vector<Point> points(std::size_t* repeats = nullptr) const;
    // Refuses (PlanError) a params file that cannot be read, and a point whose rig or tilt `rig sim`
    // would refuse: a parameter combination out of bounds, a tilt outside the end stops.
    void check_points(const std::vector<Point>& points) const;

    const Axis* axis(std::string_view name) const;
    std::size_t axis_index(std::string_view name) const;  // throws PlanError when absent
};

// The files a point reads: its rig file, scenario and image (the variant's, for a gain set).
std::vector<std::string> point_files(const SweepPlan& plan, const Point& p,
                                     const std::map<std::string, std::string>& image_for_gains);

// Hashes of files' contents, each file read once.
class FileDigests {
  public:
    std::string of(const std::string& path);

  private:
    std::map<std::string, std::string> known_;
};

// 16 hex digits: a hash of the point's inputs, the run options and the contents of its files, never a
// path, so that a rerun reuses a run only when nothing it depended on changed, and a copied checkout or
// a job folder elsewhere gives the same ids.
std::string point_id(const SweepPlan& plan, const Point& p,
                     const std::map<std::string, std::string>& image_for_gains, FileDigests& digests);
std::string point_id(const SweepPlan& plan, const Point& p,
                     const std::map<std::string, std::string>& image_for_gains);

// The gain set's make options ("PID_OUTER_KP=2") from its canonical text ("outer_kp=2 inner_kd=0.2").
std::vector<std::string> gain_make_options(const std::string& canonical);

// The `rig sim` arguments of one point (without the program), writing into out_dir.
// `image_for_gains` maps a gain set's canonical text to its variant ELF.
std::vector<std::string> sim_arguments(const SweepPlan& plan, const Point& p, const std::string& out_dir,
                                       const std::map<std::string, std::string>& image_for_gains);

// A command line for a shell, one line: words quoted where needed ('...', with '\'' for a quote, so
// that $, backquotes and ; stay text). A word with a control character, a line break above all, is
// refused (PlanError): no quoting keeps it on one line for every shell.
std::string shell_join(const std::vector<std::string>& words);

}  // namespace rig::sweep
