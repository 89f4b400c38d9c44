#include "host/tune/trial_log.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rig::tune {

namespace {

std::vector<std::string> cells_of(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, ',');) out.push_back(c);
    if (!line.empty() && line.back() == ',') out.emplace_back();
    return out;
}

std::string number(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}

}  // namespace

TrialLog::TrialLog(std::string path, const GainSpace& space, std::vector<std::string> run_names)
    : path_(std::move(path)), space_(space), run_names_(std::move(run_names)) {
    std::ifstream in(path_);
    std::string line;
    if (!in || !std::getline(in, line)) return;
    if (line != header())
        throw std::runtime_error(path_ + " was written by a tune of other options (its columns: " + line +
                                 "; these options': " + header() +
                                 "); use another --out, or remove it to start afresh");
    const std::size_t n = space_.free.size(), runs = run_names_.size();
    while (std::getline(in, line)) {
        const auto c = cells_of(line);
        if (c.size() != 1 + n + 2 + runs) continue;  // a row cut short by a kill
        Trial t;
        t.number = static_cast<unsigned>(std::strtoul(c[0].c_str(), nullptr, 10));
        for (std::size_t i = 0; i < n; ++i) t.x.push_back(std::strtod(c[1 + i].c_str(), nullptr));
        t.score = std::strtod(c[1 + n].c_str(), nullptr);
        t.holds = c[2 + n] == "1";
        for (std::size_t r = 0; r < runs; ++r)
            t.run_scores.push_back(std::strtod(c[3 + n + r].c_str(), nullptr));
        trials_.push_back(std::move(t));
    }
}

std::string TrialLog::header() const {
    std::string h = "trial";
    for (const auto& d : space_.free) h += std::string(",") + d.option->name;
    h += ",score,holds";
    for (const auto& r : run_names_) h += ",score_" + r;
    return h;
}

const Trial* TrialLog::find(const std::vector<double>& x) const {
    const std::string key = space_.canonical(x);
    for (const auto& t : trials_) {
        if (space_.canonical(t.x) == key) return &t;
    }
    return nullptr;
}

const Trial& TrialLog::add(Trial t) {
    t.number = trials_.empty() ? 0 : trials_.back().number + 1;
    t.x = space_.rounded(t.x);
    const bool fresh = !std::ifstream(path_).good();
    std::ofstream out(path_, std::ios::app);
    if (fresh) out << header() << "\n";
    std::string row = std::to_string(t.number);
    for (std::size_t i = 0; i < t.x.size(); ++i) row += "," + gain_text(*space_.free[i].option, t.x[i]);
    row += "," + number(t.score) + "," + (t.holds ? "1" : "0");
    for (const double s : t.run_scores) row += "," + number(s);
    out << row << "\n";
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + path_);
    trials_.push_back(std::move(t));
    return trials_.back();
}

const Trial* TrialLog::best() const {
    const Trial* b = nullptr;
    for (const auto& t : trials_) {
        if (!b || t.score < b->score) b = &t;
    }
    return b;
}

}  // namespace rig::tune
