/*
 * Turns a JSON plan into checked axes, the axes into points, and each point into an id and a
 * command line. Parsing refuses bad values at once and leaves checks across keys to the end, since
 * keys may come in any order; check_points() then tests each combination against the rig. A point
 * holds one value per axis in the order of the plan's axes, and the functions that take a plan and
 * a point index the two together. Ids, repeat detection and arguments rest on AxisValue::shown(),
 * so a change in how values print changes all three.
 */
#include "host/sweep/sweep_plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "common/io/input_file.hpp"
#include "common/io/json_text.hpp"
#include "sim/rig/rig_params.hpp"
#include "sim/session/scenario.hpp"

namespace rig::sweep {

namespace {

using json = nlohmann::ordered_json;  // axes keep the order the plan gives them

// A valid plan goes four deep: the plan, its axes, a list of gain sets, one set.
constexpr unsigned kMaxDepth = 8;
// Caps the full grid and the count of a sample alike.
constexpr std::size_t kMaxPoints = 100000;

// The names a gain set may use; gain_make_options() turns outer_kp into PID_OUTER_KP, so the
// spelling here reaches the make command.
constexpr const char* kGainNames[] = {"outer_kp", "outer_ki",       "outer_kd",    "inner_kp",
                                      "inner_kd", "integral_limit", "channel_min", "channel_max"};

// Ten significant digits hide rounding noise: 0.1 + 0.2 prints as 0.3. Values that agree to ten
// digits count as one point, and another format would give finished points new ids.
std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
}

// Being noreturn, it lets functions such as seed_of() end in a call to it without returning a
// value.
[[noreturn]] void fail(const std::string& what) {
    throw PlanError("sweep plan: " + what);
}

// Null means that the name is not a rig parameter; read_axis(), check_number() and check_points()
// tell the axes apart by it.
const sim::RigParams::Field* rig_field(std::string_view name) {
    for (const auto& f : sim::RigParams::fields()) {
        if (name == f.name) return &f;
    }
    return nullptr;
}

// Takes the rig's names from the field table, so the error text follows when a field is added
// there.
std::string axis_names() {
    std::string s = "rate, seed, tilt_deg, scenario, gains";
    for (const auto& f : sim::RigParams::fields()) s += std::string(", ") + f.name;
    return s;
}

// Checks one numeric value of an axis against what that axis accepts.
void check_number(const std::string& axis, double v) {
    const std::string where = "axis \"" + axis + "\": value " + num(v);
    if (!std::isfinite(v)) fail(where + " is not a finite number");
    if (axis == "rate") {
        if (!(v >= 0.1 && v <= 1000)) fail(where + ": polls per second from 0.1 to 1000, or \"max\"");
    } else if (axis == "tilt_deg") {
        if (!(std::fabs(v) < 90)) fail(where + ": degrees in (-90, 90), inside the rig's stops");
    } else if (const auto* f = rig_field(axis)) {
        // An open end leaves the bound itself out: with lo = 0, the value 0 passes a closed end
        // and fails an open one.
        const bool ok = (f->lo_open ? v > f->lo : v >= f->lo) && (f->hi_open ? v < f->hi : v <= f->hi);
        if (!ok) fail(where + ": must be in " + sim::RigParams::range_text(*f));
    }
}

// A seed is any 64-bit unsigned number, as `rig sim --seed` takes it: read exactly (JSON integers are
// not doubles), carried as its decimal text, with a double beside it for the heatmap's axes.
constexpr const char* kSeedRange = "a whole number from 0 to 18446744073709551615";

// A float is accepted when it is a whole number, so 1e3 is seed 1000. Both 2.5 and -1 fall through
// to fail().
std::uint64_t seed_of(const std::string& axis, const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The upper limit is 2^64, the first double that no longer fits; converting it or anything
        // larger would be undefined.
        if (d >= 0 && d < 18446744073709551616.0 && d == std::floor(d)) return static_cast<std::uint64_t>(d);
    }
    fail("axis \"" + axis + "\": value " + v.dump() + ": " + kSeedRange);
}

// Above 2^53 the double may be rounded, but the text keeps each digit and is what shown() prints.
AxisValue seed_value(std::uint64_t seed) {
    return AxisValue{static_cast<double>(seed), std::to_string(seed)};
}

// The seed at fraction u of [from, to], rounded; long double holds every 64-bit integer exactly.
std::uint64_t seed_between(std::uint64_t from, std::uint64_t to, long double u) {
    // From 0 to 5 at u = 0.5 gives 2.5, which rounds away from zero to 3. `from` may be the larger
    // end, and the seeds then run downwards.
    const long double v = std::round(static_cast<long double>(from) +
                                     (static_cast<long double>(to) - static_cast<long double>(from)) * u);
    const long double lo = static_cast<long double>(std::min(from, to)),
                      hi = static_cast<long double>(std::max(from, to));
    // At or past an end the integer itself is returned, so rounding can neither leave the range
    // nor overflow the conversion below.
    if (v <= lo) return std::min(from, to);
    if (v >= hi) return std::max(from, to);
    return static_cast<std::uint64_t>(v);
}

// A file name goes onto a job line for a shell: a line break there would split the line in two.
std::string file_name(const std::string& where, const json& v) {
    if (!v.is_string()) fail(where + " = " + v.dump() + ": a file name");
    const std::string name = v.get<std::string>();
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            fail(where + " " + v.dump() +
                 ": the file name holds a line break or another control character, which a job line "
                 "cannot carry; rename the file");
    }
    if (name.empty()) fail(where + ": an empty file name");
    return name;
}

// Gives a gain set one canonical text, whatever order the plan lists it in: {"outer_kp": 2,
// "inner_kp": 1.50} becomes "inner_kp=1.5 outer_kp=2". That text is the key into image_for_gains
// and the input of gain_make_options(), so both sides must use it unchanged.
std::string gain_set_text(const std::string& axis, const json& g) {
    if (!g.is_object())
        fail("axis \"" + axis + "\": each value is an object of controller options, {} the defaults");
    std::map<std::string, double> sorted;
    for (const auto& [key, value] : g.items()) {
        bool known = false;
        for (const char* n : kGainNames) known = known || key == n;
        if (!known) {
            std::string list;
            for (const char* n : kGainNames) list += std::string(list.empty() ? "" : ", ") + n;
            fail("axis \"gains\": \"" + key + "\" is not a controller option; known: " + list);
        }
        if (!value.is_number() || !std::isfinite(value.get<double>()))
            fail("axis \"gains\": \"" + key + "\" = " + value.dump() + ": must be a number");
        sorted[key] = value.get<double>();
    }
    // An empty set needs a word of its own, which gain_make_options() and point_files() compare
    // against.
    if (sorted.empty()) return "default";
    std::string s;
    for (const auto& [k, v] : sorted) s += (s.empty() ? "" : " ") + k + "=" + num(v);
    return s;
}

// Reads one listed value and checks it for its axis. Numeric axes fill `number`; scenario, gains
// and the rate "max" fill only `text`, and seeds fill both.
AxisValue read_value(const std::string& axis, const json& v) {
    AxisValue a;
    if (axis == "gains") {
        a.text = gain_set_text(axis, v);
    } else if (axis == "scenario") {
        if (!v.is_string()) fail("axis \"scenario\": each value is a scenario file");
        a.text = file_name("axis \"scenario\": value", v);
        try {
            // Parsed for its errors alone and the result dropped, so that a broken scenario stops
            // the plan and not a run.
            sim::Scenario::from_json_file(a.text);
        } catch (const sim::ScenarioError& e) {
            fail(std::string("axis \"scenario\": ") + e.what());
        }
    } else if (axis == "seed") {
        a = seed_value(seed_of(axis, v));
    } else if (axis == "rate" && v.is_string()) {
        if (v.get<std::string>() != "max")
            fail("axis \"rate\": " + v.dump() + ": polls per second from 0.1 to 1000, or \"max\"");
        // `number` stays unset, so a rate axis that holds "max" cannot be an axis of the heatmap.
        a.text = "max";
    } else {
        if (!v.is_number()) fail("axis \"" + axis + "\": " + v.dump() + " is not a number");
        a.number = v.get<double>();
        check_number(axis, *a.number);
    }
    return a;
}

// Accepts a list of values or a range. The values of a range are worked out here for the grid,
// while its ends are kept as well, because a sample draws between them and takes no notice of the
// steps.
Axis read_axis(const std::string& name, const json& j) {
    if (name != "rate" && name != "seed" && name != "tilt_deg" && name != "scenario" && name != "gains" &&
        !rig_field(name))
        fail("\"" + name + "\" is not an axis; axes: " + axis_names());
    Axis axis{name, {}, {}, {}};
    if (j.is_array()) {
        // An empty axis would leave points() nothing to index, so at least one value is required.
        if (j.empty()) fail("axis \"" + name + "\": no values");
        for (const auto& v : j) axis.values.push_back(read_value(name, v));
    } else if (j.is_object()) {
        for (const auto& [key, value] : j.items()) {
            // Refusing unknown keys catches a misspelt "step", which would otherwise quietly give
            // the default of two.
            if (key != "from" && key != "to" && key != "steps")
                fail("axis \"" + name + "\": \"" + key + "\" is unknown; a range has from, to and steps");
        }
        if (!j.contains("from") || !j.contains("to") || !j["from"].is_number() || !j["to"].is_number())
            fail("axis \"" + name + "\": a range needs numbers \"from\" and \"to\"");
        if (name == "scenario" || name == "gains")
            fail("axis \"" + name + "\": a list of values, not a range");
        const double from = j["from"].get<double>(), to = j["to"].get<double>();
        if (name == "seed") {
            // The seeds' ends are read again as integers, since `from` and `to` are doubles and
            // lose digits above 2^53. points() looks at seed_range before range for the same
            // reason.
            axis.seed_range = {seed_of(name, j["from"]), seed_of(name, j["to"])};
        } else {
            check_number(name, from);
            check_number(name, to);
        }
        axis.range = {from, to};
        // Without "steps" the range is just its two ends.
        const json steps = j.value("steps", json(2));
        if (!steps.is_number_integer() || steps.get<long long>() < 1 || steps.get<long long>() > 1000)
            fail("axis \"" + name + "\": \"steps\" = " + steps.dump() + ": a whole number in [1, 1000]");
        const long long n = steps.get<long long>();
        for (long long k = 0; k < n; ++k) {
            if (axis.seed_range) {
                // A single step would divide by zero, so it stands for `from`.
                const long double u =
                    n == 1 ? 0.0L : static_cast<long double>(k) / static_cast<long double>(n - 1);
                axis.values.push_back(
                    seed_value(seed_between(axis.seed_range->first, axis.seed_range->second, u)));
                continue;
            }
            // Both ends are included: 0 to 10 in 5 steps gives 0, 2.5, 5, 7.5 and 10.
            const double v =
                n == 1 ? from : from + (to - from) * static_cast<double>(k) / static_cast<double>(n - 1);
            axis.values.push_back(AxisValue{v, {}});
        }
    } else {
        fail("axis \"" + name + "\": a list of values or a range {\"from\", \"to\", \"steps\"}");
    }
    return axis;
}

// The 64-bit FNV-1a hash: xor in a byte, then multiply, letting the unsigned product wrap. Point
// ids are made of it, so any change here renames each run's folder.
std::uint64_t fnv1a(std::string_view s, std::uint64_t h = 14695981039346656037ull) {
    for (const unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The contents of a file the point reads, hashed; never its path, so that a copied checkout or a job
// folder gives the same ids. A file that cannot be read hashes as the reason (the plan's checks refuse
// it before anything runs).
std::string file_digest(const std::string& path) {
    try {
        char b[24];
        // Sixteen hex digits with leading zeros, so that digests all have one length.
        std::snprintf(b, sizeof b, "%016llx",
                      static_cast<unsigned long long>(
                          fnv1a(rig::io::read_text_file(path, rig::io::kElfFileMaxBytes, "a file"))));
        return b;
    } catch (const rig::io::InputFileError& e) {
        return std::string("unreadable: ") + e.what();
    }
}

}  // namespace

// The text wins where there is one, which prints a seed exactly and not through its rounded
// double.
std::string AxisValue::shown() const {
    return text.empty() && number ? num(*number) : text;
}

// Reads a plan and throws PlanError at the first thing wrong. Unknown keys are errors at each
// level, so a misspelt option cannot pass unnoticed.
SweepPlan SweepPlan::from_json_text(std::string_view text) {
    json j;
    try {
        j = rig::io::parse_json<json>(text, kMaxDepth);
    } catch (const rig::io::JsonTextError& e) {
        fail(e.what());
    }
    if (!j.is_object()) fail("expected a JSON object with \"axes\"");
    SweepPlan s;
    for (const auto& [key, value] : j.items()) {
        if (key == "duration_s") {
            // Written as a negated range test, so that a value which compares false with
            // everything is refused too.
            if (!value.is_number() || !(value.get<double>() >= 0.1 && value.get<double>() <= 3600))
                fail("\"duration_s\" = " + value.dump() + ": seconds from 0.1 to 3600");
            s.duration_s = value.get<double>();
        } else if (key == "tilt_deg") {
            if (!value.is_number()) fail("\"tilt_deg\" = " + value.dump() + ": a number of degrees");
            s.tilt_deg = value.get<double>();
            check_number("tilt_deg", s.tilt_deg);
        } else if (key == "params" || key == "image") {
            (key == "params" ? s.params : s.image) = file_name("\"" + key + "\"", value);
        } else if (key == "axes") {
            if (!value.is_object() || value.empty())
                fail("\"axes\": an object of axis: values, at least one");
            for (const auto& [name, values] : value.items()) s.axes.push_back(read_axis(name, values));
        } else if (key == "sample") {
            if (!value.is_object() || !value.contains("count") || !value["count"].is_number_integer() ||
                value["count"].get<long long>() < 1 ||
                value["count"].get<long long>() > static_cast<long long>(kMaxPoints))
                fail("\"sample\": {\"count\": N in [1, " + std::to_string(kMaxPoints) + "], \"seed\": N}");
            // The sample's seed is 1 when left out, which makes an unseeded sample repeatable.
            const json seed = value.value("seed", json(1));
            if (!seed.is_number_unsigned())
                fail("\"sample\": \"seed\" = " + seed.dump() + ": a whole number >= 0");
            s.sample = {value["count"].get<std::uint64_t>(), seed.get<std::uint64_t>()};
        } else if (key == "heatmap") {
            if (!value.is_object())
                fail("\"heatmap\": {\"x\": axis, \"y\": axis, \"z\": figure, \"contour\": F}");
            HeatmapPlan h;
            for (const auto& [hk, hv] : value.items()) {
                if (hk == "x" || hk == "y" || hk == "z" || hk == "reduce") {
                    if (!hv.is_string()) fail("\"heatmap\": \"" + hk + "\" must be a name");
                    (hk == "x" ? h.x : hk == "y" ? h.y : hk == "z" ? h.z : h.reduce) = hv.get<std::string>();
                } else if (hk == "contour") {
                    if (hv.is_null()) {
                        // An explicit null turns the contour off, whereas leaving the key out
                        // keeps the default of HeatmapPlan.
                        h.contour.reset();
                    } else if (hv.is_number()) {
                        h.contour = hv.get<double>();
                    } else {
                        fail("\"heatmap\": \"contour\" is a number or null");
                    }
                } else {
                    fail("\"heatmap\": \"" + hk + "\" is unknown; it takes x, y, z, contour and reduce");
                }
            }
            if (h.z.empty() ||
                h.z.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
                fail("\"heatmap\": \"z\" = " + json(h.z).dump() +
                     ": the name of a figure of the runs (lower case, digits and _), e.g. roll_max_deg");
            if (h.reduce != "max" && h.reduce != "mean" && h.reduce != "min")
                fail("\"heatmap\": \"reduce\" = \"" + h.reduce +
                     "\": max, mean or min (over the other axes)");
            s.heatmap = h;
        } else {
            fail("\"" + key +
                 "\" is unknown; a plan has duration_s, tilt_deg, params, image, axes, sample, heatmap");
        }
    }
    if (s.axes.empty()) fail("\"axes\" is missing");
    if (s.heatmap) {
        // Waits until the whole plan is read, because "heatmap" may stand before "axes".
        for (const std::string* a : {&s.heatmap->x, &s.heatmap->y}) {
            const Axis* ax = s.axis(*a);
            if (!ax) fail("\"heatmap\": \"" + *a + "\" is not one of the sweep's axes");
            for (const auto& v : ax->values) {
                // A heatmap places its cells by number, which a scenario, a gain set or the rate
                // "max" does not have.
                if (!v.number)
                    fail("\"heatmap\": axis \"" + *a + "\" has a value that is not a number (" + v.text +
                         ")");
            }
        }
        if (s.heatmap->x == s.heatmap->y) fail("\"heatmap\": x and y must be two different axes");
    }
    std::size_t n = 1;
    for (const auto& a : s.axes) {
        // Tested after each factor, so in a grid the product is at most kMaxPoints before the next
        // multiplication. A sample has its own cap on the count, and the size of its grid does not
        // matter.
        n *= a.values.size();
        if (!s.sample && n > kMaxPoints)
            fail("the grid has more than " + std::to_string(kMaxPoints) + " points");
    }
    return s;
}

SweepPlan SweepPlan::from_json_file(const std::string& path) {
    return rig::io::read_json_file<PlanError>(path, kMaxFileBytes, "a sweep plan",
                                              "sweep plan \"" + path + "\"", from_json_text, "sweep plan: ");
}

// Returns null when the plan has no such axis; the pointer leads into `axes` and is good only
// while that vector is unchanged.
const Axis* SweepPlan::axis(std::string_view name) const {
    for (const auto& a : axes) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

// For callers that need the position in Point::values; unlike axis(), it throws when the name is
// missing.
std::size_t SweepPlan::axis_index(std::string_view name) const {
    for (std::size_t i = 0; i < axes.size(); ++i) {
        if (axes[i].name == name) return i;
    }
    throw PlanError("sweep plan: no axis \"" + std::string(name) + "\"");
}

// Lists the points to run, from the sample if the plan has one and otherwise from the full grid.
// The first of several equal points keeps its place and the rest are only counted, so the result
// may be shorter than the sample's count: a lone seed axis from 0 to 3 gives at most 4 points.
std::vector<Point> SweepPlan::points(std::size_t* repeats) const {
    std::vector<Point> out;
    std::set<std::string> seen;
    std::size_t repeated = 0;
    auto keep = [&](Point p) {  // a repeat adds no run
        std::string key;
        // The line break keeps neighbouring values apart; file_name() bars it from scenario names,
        // so two different points cannot share a key.
        for (const auto& v : p.values) key += v.shown() + "\n";
        if (seen.insert(std::move(key)).second)
            out.push_back(std::move(p));
        else
            ++repeated;
    };
    if (sample) {
        // Fixed arithmetic on the generator's raw output, so a seed gives the same points everywhere.
        std::mt19937_64 gen(sample->second);
        for (std::uint64_t k = 0; k < sample->first; ++k) {
            Point p;
            // Each axis takes one draw, in the plan's order; reordering the axes of a sampled plan
            // therefore gives other points.
            for (const auto& a : axes) {
                if (a.seed_range) {
                    // Dropping 11 bits leaves 53, and scaling by 2^-53 gives a fraction from 0 up
                    // to but not including 1.
                    const long double u = static_cast<long double>(gen() >> 11) * 0x1.0p-53L;
                    p.values.push_back(
                        seed_value(seed_between(a.seed_range->first, a.seed_range->second, u)));
                } else if (a.range) {
                    const double u = static_cast<double>(gen() >> 11) * 0x1.0p-53;
                    // Interpolates between the ends: u = 0.25 from 10 to 30 gives 15.
                    p.values.push_back(
                        AxisValue{a.range->first + (a.range->second - a.range->first) * u, {}});
                } else {
                    // A list is drawn by remainder: with 3 values, a raw 7 picks index 1.
                    p.values.push_back(a.values[gen() % a.values.size()]);
                }
            }
            keep(std::move(p));
        }
    } else {
        std::vector<std::size_t> index(axes.size(), 0);
        for (;;) {
            Point p;
            for (std::size_t i = 0; i < axes.size(); ++i) p.values.push_back(axes[i].values[index[i]]);
            keep(std::move(p));
            // Counts like an odometer, the last axis fastest: two axes of 2 and 3 values go 00,
            // 01, 02, 10, 11, 12. A wheel that reaches its size returns to 0 and carries to the
            // left; a carry out of the first axis leaves i at 0, which ends the grid.
            std::size_t i = axes.size();
            while (i > 0 && ++index[i - 1] == axes[i - 1].values.size()) index[--i] = 0;
            if (i == 0) break;
        }
    }
    if (repeats) *repeats = repeated;
    return out;
}

// Tries each point's combination of values, because values that pass their own axis may still
// clash with each other or with the params file. The first bad point throws, named by its rig
// values.
void SweepPlan::check_points(const std::vector<Point>& points) const {
    sim::RigParams base;
    if (!params.empty()) {
        try {
            base = sim::RigParams::from_json_file(params);
        } catch (const std::exception& e) {
            fail("\"params\": " + std::string(e.what()));
        }
    }
    // What `rig sim` checks of its rig and tilt, for each point, so that a plan whose points would all
    // fail is refused before the first run.
    for (const auto& p : points) {
        // A fresh copy for each point, so that no value of the previous one stays behind.
        sim::RigParams rig = base;
        double tilt = tilt_deg;
        std::string where;
        try {
            for (std::size_t i = 0; i < axes.size(); ++i) {
                const std::string& name = axes[i].name;
                // An axis overrides the plan's own tilt_deg. The number is set, since read_axis()
                // lets only numbers onto this axis and the rig's axes.
                if (name == "tilt_deg") tilt = *p.values[i].number;
                if (!rig_field(name)) continue;
                where += (where.empty() ? "" : " ") + name + "=" + p.values[i].shown();
                rig.set_field(name, *p.values[i].number);
            }
            // Comes after the loop, so that the check sees the point's whole rig and not a
            // half-set one.
            rig.validate();
        } catch (const std::exception& e) {
            fail("the point " + (where.empty() ? std::string("of the base rig") : where) + ": " + e.what());
        }
        // Uses the stop of this point's own rig, which the params file or an axis may have
        // changed. A tilt exactly at the stop is refused.
        if (!(std::fabs(tilt) < rig.stop_deg))
            fail("tilt_deg " + num(tilt) + (where.empty() ? std::string() : " at " + where) +
                 ": must lie inside the end stops, (-" + num(rig.stop_deg) + ", " + num(rig.stop_deg) +
                 ") degrees");
    }
}

// Takes the text of gain_set_text() apart: "inner_kp=1.5 outer_kp=2" gives PID_INNER_KP=1.5 and
// PID_OUTER_KP=2, and "default" gives none. Each word must contain "=", or substr() throws.
std::vector<std::string> gain_make_options(const std::string& canonical) {
    std::vector<std::string> out;
    if (canonical == "default") return out;
    std::size_t at = 0;
    while (at < canonical.size()) {
        std::size_t end = canonical.find(' ', at);
        if (end == std::string::npos) end = canonical.size();
        std::string word = canonical.substr(at, end - at);
        std::string name = "PID_";
        for (const char c : word.substr(0, word.find('=')))
            name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back(name + word.substr(word.find('=')));
        // Steps over the blank; after the last word it lands past the end, and the loop stops.
        at = end + 1;
    }
    return out;
}

// Lists the files a point reads, with the image last; point_id() and sim_arguments() take it by
// back(), so nothing may be added after it.
std::vector<std::string> point_files(const SweepPlan& plan, const Point& p,
                                     const std::map<std::string, std::string>& image_for_gains) {
    std::vector<std::string> files;
    std::string image = plan.image;
    if (!plan.params.empty()) files.push_back(plan.params);
    for (std::size_t i = 0; i < plan.axes.size(); ++i) {
        if (plan.axes[i].name == "scenario") files.push_back(p.values[i].text);
        if (plan.axes[i].name == "gains" && p.values[i].text != "default") {
            const auto it = image_for_gains.find(p.values[i].text);
            // A gain set is compiled into an image of its own; one without an entry in the map
            // falls back to the plan's image.
            if (it != image_for_gains.end()) image = it->second;
        }
    }
    files.push_back(image);
    return files;
}

// Reads each path once and remembers the answer, also for a file that could not be read. A file
// changed later keeps its old digest for the life of the object, so the ids made with one object
// agree.
std::string FileDigests::of(const std::string& path) {
    const auto it = known_.find(path);
    if (it != known_.end()) return it->second;
    return known_[path] = file_digest(path);
}

// Names a point by a hash of all that shapes its result, one "name=value" line per input. Adding,
// dropping or reordering a line changes the ids, and earlier runs would no longer be found under
// them.
std::string point_id(const SweepPlan& plan, const Point& p,
                     const std::map<std::string, std::string>& image_for_gains, FileDigests& digests) {
    // The options and each input by what it is: a number as shown, a file by its contents.
    std::string inputs = "rig sweep point 2\nduration_s=" + num(plan.duration_s) + "\n";
    // Written only when tilt is not swept; otherwise the axis loop below adds the point's own
    // value.
    if (!plan.axis("tilt_deg")) inputs += "tilt_deg=" + num(plan.tilt_deg) + "\n";
    inputs += "params=" + (plan.params.empty() ? std::string("default") : digests.of(plan.params)) + "\n";
    for (std::size_t i = 0; i < plan.axes.size(); ++i) {
        const std::string& name = plan.axes[i].name;
        inputs +=
            name + "=" + (name == "scenario" ? digests.of(p.values[i].text) : p.values[i].shown()) + "\n";
    }
    // The image goes in by its contents, so a rebuilt firmware that differs gives new ids even
    // where the gains stay the same.
    inputs += "image=" + digests.of(point_files(plan, p, image_for_gains).back()) + "\n";
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(fnv1a(inputs)));
    return buf;
}

// Starts with an empty cache and so reads the files again at each call; for many points, share one
// FileDigests through the other overload.
std::string point_id(const SweepPlan& plan, const Point& p,
                     const std::map<std::string, std::string>& image_for_gains) {
    FileDigests digests;
    return point_id(plan, p, image_for_gains, digests);
}

// Gives the words after the program's name, unquoted, for use as an argument list; shell_join()
// adds the quoting a job line needs.
std::vector<std::string> sim_arguments(const SweepPlan& plan, const Point& p, const std::string& out_dir,
                                       const std::map<std::string, std::string>& image_for_gains) {
    const auto files = point_files(plan, p, image_for_gains);
    std::vector<std::string> a = {"sim",     "--out",      out_dir,      "--no-plot",
                                  "--image", files.back(), "--duration", num(plan.duration_s)};
    // As in point_id(), the plan's tilt is passed only when no axis sets it, so --tilt appears
    // once.
    if (!plan.axis("tilt_deg")) a.insert(a.end(), {"--tilt", num(plan.tilt_deg)});
    if (!plan.params.empty()) a.insert(a.end(), {"--params", plan.params});
    for (std::size_t i = 0; i < plan.axes.size(); ++i) {
        const std::string& name = plan.axes[i].name;
        const std::string v = p.values[i].shown();
        if (name == "rate") {
            a.insert(a.end(), {"--rate", v});
        } else if (name == "seed") {
            a.insert(a.end(), {"--seed", v});
        } else if (name == "tilt_deg") {
            a.insert(a.end(), {"--tilt", v});
        } else if (name == "scenario") {
            a.insert(a.end(), {"--scenario", v});
        } else if (name != "gains") {
            // The axes left over are rig parameters. Gains add no argument, because they act
            // through the image chosen above.
            a.insert(a.end(), {"--param", name + "=" + v});
        }
    }
    return a;
}

// Joins words into one line that a shell splits back into the same words.
std::string shell_join(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) {
        for (const char c : w) {
            const auto u = static_cast<unsigned char>(c);
            // Quotes would carry a line break through a shell, but jobs.txt is cut into jobs by
            // line, so it is refused.
            if (u < 0x20 || u == 0x7f)
                throw PlanError("a job line cannot carry " + json(w.substr(0, 80)).dump() +
                                ": it holds a line break or another control character; rename it");
        }
        if (!s.empty()) s += ' ';
        // An empty word is not plain: it needs '' or it would vanish from the line. Whatever is
        // outside the list, such as a blank, $ or *, gets quotes.
        const bool plain = !w.empty() && w.find_first_not_of(
                                             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                             "_-+=./,:@%") == std::string::npos;
        if (plain) {
            s += w;
            continue;
        }
        s += '\'';
        // No escape works inside single quotes, so each one closes the quotes, adds \' and opens
        // them again: it's becomes 'it'\''s'.
        for (const char c : w) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
        s += '\'';
    }
    return s;
}

}  // namespace rig::sweep
