#pragma once
// What `rig tune` searches: the controller's build options (firmware/CMakeLists.txt), each free one
// within its bounds. By default the five gains are free, between 0 and 4 times the firmware's value;
// the integral limit and the channel bounds stay at the firmware's values unless named free.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rig::tune {

class GainError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct GainOption {
    const char* name;   // as --bounds and --free name it: "outer_kp"
    const char* label;  // its make option: "PID_OUTER_KP"
    double firmware;    // the value the default image is built with
    bool ticks;         // a whole number of timer ticks (the channel bounds)
    bool free_by_default;
};

// Every option, in the firmware's order.
const std::vector<GainOption>& gain_options();
const GainOption* find_gain_option(std::string_view name);

struct Dimension {
    const GainOption* option;
    double lo, hi;
    // The search moves gains and the integral limit on a log scale (their useful values span decades:
    // a rig 40 times lighter wants gains about 40 times smaller), from lo, or hi / 1000 when lo is 0,
    // to hi; ticks on the plain scale.
    bool log_scale() const { return !option->ticks; }
    double log_floor() const { return lo > 0 ? lo : hi * 1e-3; }
};

struct GainSpace {
    std::vector<Dimension> free;  // the searched options, in gain_options() order

    // From --free NAME... and --bounds NAME=LO:HI...; a bound names a free option (a default one or one
    // given with --free). Throws GainError naming the word that is wrong and what is accepted.
    static GainSpace from_arguments(const std::vector<std::string>& free_names,
                                    const std::vector<std::string>& bounds);

    // The firmware's values of the free options, inside the bounds.
    std::vector<double> defaults() const;
    // x rounded to what the image is built with: 4 significant digits, ticks to whole numbers, inside the
    // bounds. Two points with the same rounding are the same candidate.
    std::vector<double> rounded(const std::vector<double>& x) const;
    // "outer_kp=3 outer_ki=1 ...": a candidate's identity in trials.csv (x as rounded()).
    std::string canonical(const std::vector<double>& x) const;
    // "outer_kp:3,outer_ki:1,...": the tune's last line.
    std::string short_text(const std::vector<double>& x) const;
    // The search's coordinates of x and back (log scale where log_scale()), and the search's box.
    std::vector<double> to_search(const std::vector<double>& x) const;
    std::vector<double> from_search(const std::vector<double>& u) const;
    std::vector<double> search_lo() const;
    std::vector<double> search_hi() const;
    // The make options of a candidate, only those that differ from the firmware's value: the default
    // gains build no variant at all.
    std::vector<std::string> make_options(const std::vector<double>& x) const;
};

// The largest value an option takes (one 20 ms period for the channel bounds); the least is 0.
double gain_max(const GainOption& o);

// A value as the image and the files carry it (%.4g, or a whole number of ticks).
std::string gain_text(const GainOption& o, double v);

}  // namespace rig::tune
