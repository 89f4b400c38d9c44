#include "host/sweep/sweep_results.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "common/io/input_file.hpp"
#include "host/report/gnuplot_text.hpp"
#include "host/sweep/process_pool.hpp"
#include "sim/rig/rig_params.hpp"

namespace rig::sweep {

namespace {

std::optional<double> number_of(const Figures& f, const std::string& key) {
    for (const auto& [k, v] : f) {
        if (k != key) continue;
        char* end = nullptr;
        const double x = std::strtod(v.c_str(), &end);
        if (end != v.c_str() && *end == '\0' && std::isfinite(x)) return x;
        return std::nullopt;  // "never", "none": no number to colour
    }
    return std::nullopt;
}

// Cell edges of a grid axis: halfway between neighbouring values, and half a step beyond the ends.
std::vector<double> cell_edges(const std::vector<double>& v) {
    std::vector<double> e;
    if (v.size() == 1) return {v[0] - 0.5, v[0] + 0.5};
    e.push_back(v[0] - (v[1] - v[0]) / 2);
    for (std::size_t i = 1; i < v.size(); ++i) e.push_back((v[i - 1] + v[i]) / 2);
    e.push_back(v.back() + (v.back() - v[v.size() - 2]) / 2);
    return e;
}

std::string tic_list(const std::vector<double>& values) {
    std::string tics;
    char one[64];
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::snprintf(one, sizeof one, "%s\"%g\" %.10g", i ? ", " : "", values[i], values[i]);
        tics += one;
    }
    return tics;
}

// An axis with its unit: a rig parameter's from the parameter table, the sweep's own axes by name.
std::string axis_label(const std::string& name) {
    if (name == "rate") return "poll rate (polls per second)";
    if (name == "tilt_deg") return "tilt_deg: release tilt (deg)";
    if (name == "seed") return "seed (of the sensor noise)";
    for (const auto& f : sim::RigParams::fields()) {
        if (name == f.name) return *f.unit ? name + " (" + f.unit + ")" : name + " (no unit)";
    }
    return name;
}

// A figure with the unit its name ends in.
std::string figure_label(const std::string& name) {
    static const std::pair<const char*, const char*> units[] = {
        {"_deg", "deg"}, {"_dps", "deg/s"}, {"_hz", "Hz"}, {"_s", "s"}, {"_pct", "%"}, {"_ticks", "ticks"}};
    for (const auto& [suffix, unit] : units) {
        if (name.ends_with(suffix)) return name + " (" + unit + ")";
    }
    return name;
}

// The colours: with a contour (the decision's threshold) and positive figures, a log scale centred on
// the threshold from a fifth of it to five times it, so that the band around it (2 to 10 deg for a
// contour at 5) takes the middle half of the palette, green through yellow to orange; figures beyond
// take the end colours. Otherwise a linear scale over the figures.
struct ColourScale {
    bool log = false;
    double lo = 0, hi = 0;
    std::string commands;
};

template <typename Cells, typename Reduce>
ColourScale colour_scale(const Cells& cells, const Reduce& reduce, std::optional<double> contour) {
    ColourScale c;
    bool positive = true;
    for (const auto& [xy, v] : cells) {
        const double z = reduce(v);
        if (std::isfinite(z) && z <= 0) positive = false;
    }
    if (!contour || *contour <= 0 || !positive) return c;
    c.log = true;
    c.lo = *contour / 5;
    c.hi = *contour * 5;
    char text[256];
    std::snprintf(text, sizeof text,
                  "set logscale cb\nset cbrange [%g:%g]\nset cbtics (%g, %g, %g, %g, %g)\n", c.lo, c.hi, c.lo,
                  *contour / 2.5, *contour, *contour * 2, c.hi);
    c.commands = text;
    return c;
}

}  // namespace

std::optional<Figures> read_run_summary(const std::string& run_dir) {
    // A few lines of figures; anything larger is not what `rig sim` wrote, and is not read whole.
    std::string text;
    try {
        text = rig::io::read_text_file(run_dir + "/summary.txt", kMaxSummaryBytes, "a run's summary.txt");
    } catch (const rig::io::InputFileError&) {
        return std::nullopt;
    }
    Figures f;
    bool complete = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        if (line.compare(0, colon, "summary") == 0) complete = true;
        std::istringstream words(line.substr(colon + 2));
        std::string w;
        while (words >> w) {
            const auto eq = w.find('=');
            if (eq == std::string::npos || eq == 0) continue;
            const std::string key = w.substr(0, eq), value = w.substr(eq + 1);
            if (key == "interrupted" && value != "0") return std::nullopt;
            // A figure that reads as a number must be a finite one: nan or an overflow is no result.
            char* end = nullptr;
            const double x = std::strtod(value.c_str(), &end);
            if (end != value.c_str() && *end == '\0' && !std::isfinite(x)) return std::nullopt;
            if (key == "wall_s") continue;
            f.emplace_back(key, value);
        }
    }
    if (!complete) return std::nullopt;
    return f;
}

PointState point_state(const std::string& run_dir) {
    std::ifstream failed(run_dir + "/failed.txt");
    if (failed) {
        std::string word;
        long code = 1;
        failed >> word >> code;
        return {"failed (exit " + std::to_string(code) + ")", {}};
    }
    if (auto f = read_run_summary(run_dir)) return {"ok", std::move(*f)};
    return {"missing", {}};
}

void mark_failed(const std::string& run_dir, int exit_code) {
    std::ofstream(run_dir + "/failed.txt", std::ios::trunc) << "exit " << exit_code << "\n";
}

void clear_failed(const std::string& run_dir) {
    std::remove((run_dir + "/failed.txt").c_str());
}

std::string results_csv(const SweepPlan& plan, const std::vector<Row>& rows) {
    std::vector<std::string> keys;
    for (const auto& r : rows) {
        for (const auto& [k, v] : r.figures) {
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
        }
    }
    std::string s = "id";
    for (const auto& a : plan.axes) s += "," + a.name;
    s += ",status";
    for (const auto& k : keys) s += "," + k;
    s += "\n";
    for (const auto& r : rows) {
        s += r.id;
        for (const auto& v : r.point->values) s += "," + v.shown();
        s += "," + r.status;
        for (const auto& k : keys) {
            s += ",";
            for (const auto& [fk, fv] : r.figures) {
                if (fk == k) {
                    s += fv;
                    break;
                }
            }
        }
        s += "\n";
    }
    return s;
}

void write_file_atomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) throw std::runtime_error("cannot replace " + path + ": " + ec.message());
}

std::string draw_heatmap(const SweepPlan& plan, const HeatmapPlan& h, const std::vector<Row>& rows,
                         const std::string& dir) {
    const std::size_t ix = plan.axis_index(h.x), iy = plan.axis_index(h.y);
    // z names a column of the results: only a figure the runs reported can be drawn.
    std::vector<std::string> columns;
    for (const auto& r : rows) {
        for (const auto& [k, v] : r.figures) {
            if (std::find(columns.begin(), columns.end(), k) == columns.end()) columns.push_back(k);
        }
    }
    if (!columns.empty() && std::find(columns.begin(), columns.end(), h.z) == columns.end()) {
        std::string list;
        for (const auto& c : columns) list += (list.empty() ? "" : ", ") + c;
        return "\"z\" = \"" + h.z + "\" is not a figure of the runs; results.csv has " + list;
    }
    // Cells keyed by the two axis values; each collects the figure over the other axes.
    std::map<std::pair<double, double>, std::vector<double>> cells;
    for (const auto& r : rows) {
        if (r.status != "ok") continue;
        const auto z = number_of(r.figures, h.z);
        auto& cell = cells[{*r.point->values[ix].number, *r.point->values[iy].number}];
        if (z) cell.push_back(*z);
    }
    if (cells.empty()) return "no finished point to draw";
    auto reduce = [&](const std::vector<double>& v) -> double {
        if (v.empty()) return NAN;
        if (h.reduce == "min") return *std::min_element(v.begin(), v.end());
        if (h.reduce == "mean") {
            double s = 0;
            for (double x : v) s += x;
            return s / static_cast<double>(v.size());
        }
        return *std::max_element(v.begin(), v.end());
    };
    // A grid sweep draws one cell per pair of axis values, placed by value: each cell reaches halfway to
    // its neighbours, so unevenly spaced values keep their spacing. A random sample draws its points
    // where they fell.
    const bool grid = !plan.sample;
    std::vector<double> xs, ys;
    for (const auto& [xy, v] : cells) {
        xs.push_back(xy.first);
        ys.push_back(xy.second);
    }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    const std::vector<double> x_edges = cell_edges(xs), y_edges = cell_edges(ys);
    const ColourScale colours = colour_scale(cells, reduce, h.contour);

    // Columns: x, y, the cell's x and y extents (grid only), the figure, its colour value. A grid is
    // written whole, in gnuplot's grid format (one block per x), for the contour.
    std::string data;
    char line[256];
    auto figure = [&](double z) { return colours.log ? std::clamp(z, colours.lo, colours.hi) : z; };
    if (grid) {
        for (std::size_t i = 0; i < xs.size(); ++i) {
            for (std::size_t j = 0; j < ys.size(); ++j) {
                const auto it = cells.find({xs[i], ys[j]});
                const double z = it == cells.end() ? NAN : reduce(it->second);
                std::snprintf(line, sizeof line, "%.10g %.10g %.10g %.10g %.10g %.10g %.6g %.6g\n", xs[i],
                              ys[j], x_edges[i], x_edges[i + 1], y_edges[j], y_edges[j + 1], z, figure(z));
                data += line;
            }
            data += "\n";
        }
    } else {
        for (const auto& [xy, v] : cells) {
            const double z = reduce(v);
            std::snprintf(line, sizeof line, "%.10g %.10g %.6g %.6g\n", xy.first, xy.second, z, figure(z));
            data += line;
        }
    }
    write_file_atomically(dir + "/heatmap.dat", data);

    const bool others = plan.axes.size() > 2;
    std::string gp =
        "set terminal pngcairo size 1000,800 noenhanced font \",11\"\n"
        "set output \"heatmap.png\"\n"
        "set key below\n"  // clear of the cells
        "set datafile missing \"nan\"\n"
        "set title " +
        rig::report::gnuplot_quote(h.z + (others ? " (" + h.reduce + " over the other axes)" : "") +
                                   " over " + h.x + " x " + h.y + ", " + std::to_string(rows.size()) +
                                   " runs") +
        "\nset xlabel " + rig::report::gnuplot_quote(axis_label(h.x)) + "\nset ylabel " +
        rig::report::gnuplot_quote(axis_label(h.y)) + "\nset cblabel " +
        rig::report::gnuplot_quote(figure_label(h.z) + (colours.log ? ", log scale" : "")) +
        "\nset palette defined (0 \"#1a9850\", 0.5 \"#fee08b\", 1 \"#d73027\")\n" + colours.commands;
    if (grid) {
        gp += "set xtics (" + tic_list(xs) + ")\nset ytics (" + tic_list(ys) + ")\n";
        std::snprintf(line, sizeof line, "set xrange [%.10g:%.10g]\nset yrange [%.10g:%.10g]\n",
                      x_edges.front(), x_edges.back(), y_edges.front(), y_edges.back());
        gp += line;
    } else {
        gp += "set dgrid3d 40,40 qnorm 2\n";
    }
    std::string contour_plot;
    if (h.contour) {
        std::snprintf(line, sizeof line, "%g", *h.contour);
        gp += std::string("set contour base\nset cntrparam levels discrete ") + line +
              "\nunset surface\nset table \"contour.dat\"\nsplot \"heatmap.dat\" using 1:2:" +
              (grid ? "7" : "3") +
              " with lines notitle\nunset table\nunset contour\nset surface\nunset dgrid3d\n";
        contour_plot = ", \"contour.dat\" using 1:2 with lines lw 3 lc rgb \"black\" title " +
                       rig::report::gnuplot_quote(h.z + " = " + line);
    }
    if (grid) {
        gp +=
            "plot \"heatmap.dat\" using 1:2:3:4:5:6:8 with boxxyerror fs solid 1.0 noborder lc palette "
            "notitle" +
            contour_plot + ", \"heatmap.dat\" using 1:2:(sprintf(\"%.2g\", $7)) with labels notitle\n";
    } else {
        gp +=
            "plot \"heatmap.dat\" using 1:2:4 with points pt 7 ps 2 lc palette notitle" + contour_plot + "\n";
    }
    write_file_atomically(dir + "/heatmap.gp", gp);

    std::string error;
    const int rc = run_program(Task{{"gnuplot", "heatmap.gp"}, dir + "/heatmap.log", dir}, &error);
    if (rc == 127) return "cannot run gnuplot; install it with: apt-get install gnuplot-nox";
    if (rc != 0) return "gnuplot failed drawing " + dir + "/heatmap.png (see " + dir + "/heatmap.log)";
    return {};
}

}  // namespace rig::sweep
