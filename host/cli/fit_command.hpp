#pragma once
// `rig fit`: the rig's parameters fitted to a recording of `rig monitor --csv` (host/fit/).
#include <string>
#include <vector>

namespace rig::cli {

struct FitOptions {
    std::string recording;
    std::string image;              // empty: the default image
    std::string params;             // start values (a rig file); empty: the defaults
    std::vector<std::string> fix;   // NAME=VALUE
    std::vector<std::string> free;  // NAME
    unsigned jobs = 0;              // 0: the cores this process may use
    std::string out = "fit";
    bool quick = false;      // a smaller search
    std::size_t budget = 0;  // about this many simulations in all; 0: the search's own
};

// Returns 0 when the fit ran, 2 for a recording or options that cannot be fitted, 1 when the fit failed.
int run_fit_command(const FitOptions& options);

}  // namespace rig::cli
