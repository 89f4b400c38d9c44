#include "host/report/run_report.hpp"

#include "common/fields/fields.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace rig::report {

namespace {

std::string why(int err) {
    return std::strerror(err);
}

}  // namespace

void prepare_run_folder(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (dir.empty()) throw std::runtime_error("--out: give a folder for the run's files");
    if (fs::exists(dir, ec) && !fs::is_directory(dir, ec))
        throw std::runtime_error("--out '" + dir + "': exists and is not a directory");
    fs::create_directories(dir, ec);
    if (ec)
        throw std::runtime_error("--out '" + dir + "': cannot create that directory (" + ec.message() + ")");
    // Access rules, quotas and read-only mounts all show in an actual write.
    std::string probe = dir + "/.rig-write-test-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0)
        throw std::runtime_error("--out '" + dir + "': cannot write files there (" + why(errno) + ")");
    const bool wrote = ::write(fd, "x", 1) == 1;
    const int err = errno;
    ::close(fd);
    ::unlink(probe.c_str());
    if (!wrote) throw std::runtime_error("--out '" + dir + "': cannot write files there (" + why(err) + ")");

    for (const char* name : {kCsvName, kPlotName, kPlotScriptName, kPlotDataName, kSummaryName}) {
        for (const std::string& path : {dir + "/" + name, dir + "/" + name + kPartSuffix}) {
            fs::remove(path, ec);
            if (ec)
                throw std::runtime_error("--out '" + dir + "': cannot remove the earlier run's " + path +
                                         " (" + ec.message() + ")");
        }
    }
}

void commit_part(const std::string& path) {
    const std::string part = path + kPartSuffix;
    if (std::rename(part.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + part + " to " + path + ": " + why(errno));
}

constexpr std::size_t kCsvWriteAt = 64 * 1024;

TelemetryCsvWriter::TelemetryCsvWriter(std::string path)
    : path_(std::move(path)), part_(path_ + kPartSuffix) {
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error("cannot write " + part_ + ": " + why(errno));
    // time_s: t_s under its earlier name, before the event, which stays last.
    static constexpr const char* kColumns[] = {
        "t_s",           "pitch_deg",     "roll_deg",     "yaw_deg",      "ch2_ticks", "ch4_ticks",
        "true_roll_deg", "true_rate_dps", "thrust_ch2_n", "thrust_ch4_n", "time_s",    "event"};
    pending_ = rig::fields::csv_header(kColumns) + "\n";
}

TelemetryCsvWriter::~TelemetryCsvWriter() {
    if (fd_ < 0) return;
    write_out();
    ::close(fd_);
}

std::string TelemetryCsvWriter::failure() const {
    if (!error_) return {};
    return "cannot write " + part_ + ": " + why(error_);
}

void TelemetryCsvWriter::add(const sim::TelemetryRow& r) {
    if (error_) return;
    char row[512];
    char time[32];
    std::snprintf(time, sizeof time, "%.6f", r.time_s - release_s_);
    const int n = std::snprintf(row, sizeof row, "%s,%.4f,%.4f,%.4f,%d,%d,%.5f,%.5f,%.5f,%.5f,%s,", time,
                                r.pitch_deg, r.roll_deg, r.yaw_deg, r.ch2_ticks, r.ch4_ticks, r.true_roll_deg,
                                r.true_rate_dps, r.thrust_ch2_n, r.thrust_ch4_n, time);
    pending_.append(row, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof row) - 1)));
    pending_ += r.event;
    pending_ += '\n';
    if (pending_.size() >= kCsvWriteAt) write_out();
}

void TelemetryCsvWriter::add_event(double time_s, const std::string& event) {
    if (error_) return;
    char time[32];
    std::snprintf(time, sizeof time, "%.6f", time_s - release_s_);
    pending_ += std::string(time) + ",,,,,,,,,," + time + "," + event + "\n";  // t_s, ..., time_s, event
    ++event_rows_;
    if (pending_.size() >= kCsvWriteAt) write_out();
}

void TelemetryCsvWriter::write_out() {
    std::string_view left = pending_;
    while (!error_ && !left.empty()) {
        const ssize_t n = ::write(fd_, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : ENOSPC;
            break;
        }
        const std::string_view landed = left.substr(0, static_cast<std::size_t>(n));
        landed_ += landed.size();
        lines_landed_ += static_cast<std::size_t>(std::count(landed.begin(), landed.end(), '\n'));
        left.remove_prefix(landed.size());
    }
    if (error_ && !left.empty()) {
        // Cut a row that landed in part: the file ends with its last whole row.
        const std::string_view landed = std::string_view(pending_).substr(0, pending_.size() - left.size());
        const auto last_newline = landed.rfind('\n');
        const std::uint64_t partial =
            landed.size() - (last_newline == std::string_view::npos ? 0 : last_newline + 1);
        landed_ -= partial;
        if (partial > 0) (void)!::ftruncate(fd_, static_cast<off_t>(landed_));
    }
    pending_.clear();
}

void TelemetryCsvWriter::flush() {
    write_out();
}

void TelemetryCsvWriter::commit() {
    write_out();
    const int closed = ::close(fd_);
    const int err = errno;
    fd_ = -1;
    if (closed != 0 && !error_) error_ = err;
    commit_part(path_);
}

void write_telemetry_csv(const std::string& path, const std::vector<sim::TelemetryRow>& rows,
                         double release_s) {
    TelemetryCsvWriter w(path);
    w.set_release_s(release_s);
    for (const auto& r : rows) w.add(r);
    w.commit();
}

std::string summary_line(const sim::ClosedLoopSummary& s, const std::string& reason) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "summary: sim_s=%.3f wall_s=%.3f poll_hz=%.2f roll_rms_deg=%.3f roll_max_deg=%.3f "
                  "lines_bad=%llu%s",
                  s.sim_s, s.wall_s, s.poll_hz, s.roll_rms_deg, s.roll_max_deg,
                  static_cast<unsigned long long>(s.lines_bad()),
                  s.interrupted || !reason.empty() ? " interrupted=1" : "");
    return reason.empty() ? std::string(buf) : buf + (" reason=" + reason);
}

void RunOutputs::watch(const std::string& failure, int error) {
    if (error == 0 || std::find(said_.begin(), said_.end(), failure) != said_.end()) return;
    said_.push_back(failure);
    const bool full = error == ENOSPC || error == EDQUOT;
    if (reason_.empty()) reason_ = full ? "disk full" : "write failed";
    std::fprintf(say_, "rig sim: %s%s; the run stops here and writes what it has\n", failure.c_str(),
                 full ? " (the disk is full)" : "");
    std::fflush(say_);
}

bool RunOutputs::commit(const std::function<void()>& step) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        ++failures_;
        const std::string_view what = e.what();
        if (std::none_of(said_.begin(), said_.end(),
                         [&](const std::string& s) { return what.starts_with(s); })) {
            said_.emplace_back(e.what());
            std::fprintf(say_, "rig sim: %s\n", e.what());
            std::fflush(say_);
        }
        return false;
    }
}

std::string response_text(const sim::ClosedLoopSummary& s, bool keyed) {
    std::string text = "response: " + sim::figures_text(s.overall);
    for (std::size_t i = 0; i < s.windows.size(); ++i) {
        const auto& w = s.windows[i];
        char head[64];
        if (keyed) {
            std::snprintf(head, sizeof head, "w%zu_at_s=%.3f", i, w.at_s);
            std::string figures = sim::figures_text(w.figures), keyed_figures;
            for (std::size_t at = 0; at < figures.size();) {
                const std::size_t end = std::min(figures.find(' ', at), figures.size());
                keyed_figures += " w" + std::to_string(i) + "_" + figures.substr(at, end - at);
                at = end + 1;
            }
            text += "\nwindow: " + std::string(head) + keyed_figures;
        } else {
            std::snprintf(head, sizeof head, "at %7.3f s  ", w.at_s);
            text += "\n  " + std::string(head) + w.label + ": " + sim::figures_text(w.figures);
        }
    }
    return text;
}

void write_summary_file(const std::string& dir, const sim::ClosedLoopSummary& s) {
    const std::string path = dir + "/summary.txt", tmp = path + ".part";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + tmp + ": " + why(errno));
    std::fprintf(f, "boot: boot_s=%.3f\n%s\n%s\n", s.boot_s, response_text(s, true).c_str(),
                 summary_line(s).c_str());
    int err = std::fflush(f) == 0 && !std::ferror(f) ? 0 : (errno ? errno : EIO);
    if (std::fclose(f) != 0 && !err) err = errno;
    if (err) {
        std::remove(tmp.c_str());
        throw std::runtime_error("cannot write " + tmp + ": " + why(err));
    }
    commit_part(path);
}

}  // namespace rig::report
