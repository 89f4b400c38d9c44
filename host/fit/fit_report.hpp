#pragma once
// What a fit writes: DIR/rig.json (the rig file, loadable by `rig sim --params`), DIR/fit.txt (every
// parameter with its status and interval, the match figures), DIR/fit.csv and DIR/fit.png (recorded
// and fitted reported roll and pulses, with a zoom on a few cycles), and the summary line.
#include <string>

#include "host/fit/fitter.hpp"

namespace rig::fit {

// "fit: NAME=F ... residual_roll_rms_deg=F cycle_amp_err_pct=F cycle_period_err_pct=F": the determined
// parameters only (a value the recording does not support is not printed).
std::string summary_line(const FitResult& r);
// One line per free parameter: its value and interval, or "not determined" and why.
std::string parameter_lines(const FitResult& r);

// Writes the files into dir (created if missing); returns "" or what went wrong with the plot (the
// other files are written first). Throws FitError when dir or a file cannot be written.
std::string write_fit_files(const std::string& dir, const Target& t, const FitResult& r,
                            const std::string& recording);

}  // namespace rig::fit
