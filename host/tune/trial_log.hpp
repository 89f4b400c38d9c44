#pragma once
// DIR/trials.csv: one row per scored candidate, appended as each is scored, so that an interrupted tune
// loses nothing and a rerun finds every score it has already paid for.
//
//   trial,outer_kp,...,score,holds,<one score column per run>
//
// trial counts from 0 (the default gains); the gains are as the image is built with them
// (GainSpace::rounded), so a candidate's row is found again by its values.
#include <optional>
#include <string>
#include <vector>

#include "host/tune/gain_space.hpp"

namespace rig::tune {

struct Trial {
    unsigned number = 0;
    std::vector<double> x;  // rounded gains, one per free option
    double score = 0;
    bool holds = false;
    std::vector<double> run_scores;
};

class TrialLog {
  public:
    // Reads `path` if it exists; throws std::runtime_error when its header is not this setup's (another
    // set of free options or runs).
    TrialLog(std::string path, const GainSpace& space, std::vector<std::string> run_names);

    const Trial* find(const std::vector<double>& x) const;  // by canonical text of x
    const Trial& add(Trial t);                              // numbered here, appended to the file
    const std::vector<Trial>& trials() const { return trials_; }
    const Trial* best() const;  // lowest score, the earlier on a tie
    std::string header() const;

  private:
    std::string path_;
    const GainSpace& space_;
    std::vector<std::string> run_names_;
    std::vector<Trial> trials_;
};

}  // namespace rig::tune
