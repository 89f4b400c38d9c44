#include "host/sweep/sweep_results.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "common/io/input_file.hpp"
#include "host/report/gnuplot_text.hpp"
#include "host/sweep/process_pool.hpp"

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
    // A grid sweep draws one cell per run over the axes' own values, evenly spaced whatever their
    // numbers; a random sample draws its points where they fell.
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
    auto pos = [](const std::vector<double>& axis, double v) {
        return static_cast<double>(std::lower_bound(axis.begin(), axis.end(), v) - axis.begin());
    };

    std::string data;
    char line[128];
    if (grid) {
        for (const double x : xs) {
            for (const double y : ys) {
                const auto it = cells.find({x, y});
                const double z = it == cells.end() ? NAN : reduce(it->second);
                std::snprintf(line, sizeof line, "%g %g %.6g\n", pos(xs, x), pos(ys, y), z);
                data += line;
            }
            data += "\n";  // gnuplot's grid format: one block per x
        }
    } else {
        for (const auto& [xy, v] : cells) {
            std::snprintf(line, sizeof line, "%.10g %.10g %.6g\n", xy.first, xy.second, reduce(v));
            data += line;
        }
    }
    write_file_atomically(dir + "/heatmap.dat", data);

    std::string tics_x, tics_y;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        std::snprintf(line, sizeof line, "%s\"%g\" %zu", i ? ", " : "", xs[i], i);
        tics_x += line;
    }
    for (std::size_t i = 0; i < ys.size(); ++i) {
        std::snprintf(line, sizeof line, "%s\"%g\" %zu", i ? ", " : "", ys[i], i);
        tics_y += line;
    }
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
        "\nset xlabel " + rig::report::gnuplot_quote(h.x) + "\nset ylabel " +
        rig::report::gnuplot_quote(h.y) + "\nset cblabel " + rig::report::gnuplot_quote(h.z) +
        "\nset palette defined (0 \"#1a9850\", 0.5 \"#fee08b\", 1 \"#d73027\")\n";
    if (grid) {
        gp += "set xtics (" + tics_x + ")\nset ytics (" + tics_y + ")\n";
        std::snprintf(line, sizeof line, "set xrange [-0.5:%g]\nset yrange [-0.5:%g]\n", xs.size() - 0.5,
                      ys.size() - 0.5);
        gp += line;
    } else {
        gp += "set dgrid3d 40,40 qnorm 2\n";
    }
    std::string contour_plot;
    if (h.contour) {
        std::snprintf(line, sizeof line, "%g", *h.contour);
        gp += std::string("set contour base\nset cntrparam levels discrete ") + line +
              "\nunset surface\nset table \"contour.dat\"\nsplot \"heatmap.dat\" using 1:2:3 with lines "
              "notitle\n"
              "unset table\nunset contour\nset surface\nunset dgrid3d\n";
        contour_plot = ", \"contour.dat\" using 1:2 with lines lw 3 lc rgb \"black\" title " +
                       rig::report::gnuplot_quote(h.z + " = " + line);
    }
    if (grid) {
        gp += "plot \"heatmap.dat\" using 1:2:3 with image notitle" + contour_plot +
              ", \"heatmap.dat\" using 1:2:(sprintf(\"%.2g\", $3)) with labels notitle\n";
    } else {
        gp += "plot \"heatmap.dat\" using 1:2:3 with points pt 7 ps 2 palette notitle" + contour_plot + "\n";
    }
    write_file_atomically(dir + "/heatmap.gp", gp);

    std::string error;
    const int rc = run_program(Task{{"gnuplot", "heatmap.gp"}, dir + "/heatmap.log", dir}, &error);
    if (rc == 127) return "cannot run gnuplot; install it with: apt-get install gnuplot-nox";
    if (rc != 0) return "gnuplot failed drawing " + dir + "/heatmap.png (see " + dir + "/heatmap.log)";
    return {};
}

}  // namespace rig::sweep
