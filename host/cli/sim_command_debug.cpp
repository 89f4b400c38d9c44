// The --gdb and --trace options of `rig sim` (see sim_debug.hpp).
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "host/cli/sim_debug.hpp"
#include "host/gdb/gdb_server.hpp"
#include "host/net/listen_address.hpp"
#include "host/trace/board_trace.hpp"
#include "host/terminal/status_line.hpp"

namespace {

bool parse_seconds(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(out) && out >= 0.0;
}

rig::trace::VcdWindow parse_window(const std::string& text) {
    rig::trace::VcdWindow w;
    if (text.empty()) return w;
    const auto colon = text.find(':');
    double start = 0, end = 0;
    const bool ok = colon != std::string::npos && parse_seconds(text.substr(0, colon), start) &&
                    (colon + 1 == text.size() || parse_seconds(text.substr(colon + 1), end));
    const bool open_end = ok && colon + 1 == text.size();
    if (!ok || (!open_end && end <= start))
        throw std::invalid_argument("--trace-window '" + text +
                                    "': give START:END in seconds of virtual time since reset, END after "
                                    "START (e.g. 5:5.02), or START: for the rest of the run");
    w.start_ns = std::llround(start * 1e9);
    if (!open_end) w.end_ns = std::llround(end * 1e9);
    return w;
}

}  // namespace

void check_sim_debug_options(const SimDebugOptions& o) {
    if (o.gdb_wait && o.gdb.empty()) throw std::invalid_argument("--gdb-wait needs --gdb [HOST:]PORT");
    if (!o.trace_window.empty() && o.trace.empty())
        throw std::invalid_argument("--trace-window needs --trace FILE.vcd");
    if (o.trace_cycle != 0 && o.trace.empty())
        throw std::invalid_argument("--trace-cycle needs --trace FILE.vcd");
    if (o.trace_cycle != 0 && !o.trace_window.empty())
        throw std::invalid_argument(
            "--trace-cycle and --trace-window both choose what the trace keeps: give one");
    if (!o.gdb.empty()) {
        try {
            rig::net::parse_listen_address(o.gdb);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(std::string("--gdb ") + e.what());
        }
    }
    parse_window(o.trace_window);
}

void check_trace_room(const SimDebugOptions& o, double boot_s, double run_s, bool bounded) {
    if (o.trace.empty() || o.trace_cycle != 0) return;  // one cycle: small
    struct stat st {};
    if (::stat(o.trace.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;  // a device or a pipe
    const double expected = rig::trace::expected_trace_bytes(parse_window(o.trace_window), boot_s, run_s);
    std::filesystem::path dir = std::filesystem::path(o.trace).parent_path();
    if (dir.empty()) dir = ".";
    struct statvfs fs {};
    const bool known = ::statvfs(dir.c_str(), &fs) == 0;
    const double free_bytes = known ? static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) : 0;
    char line[400];
    std::snprintf(line, sizeof line,
                  "rig sim: the trace %s will take about %.0f MB%s (%.1f MB per second of the run)",
                  o.trace.c_str(), expected / 1e6, bounded ? "" : " if the run goes its full length",
                  rig::trace::kTraceBytesPerRunSecond / 1e6);
    std::string text = line;
    if (known) {
        std::snprintf(line, sizeof line, "; %.0f MB are free there", free_bytes / 1e6);
        text += line;
    }
    std::fprintf(stderr, "%s\n", text.c_str());
    // Refused only when clearly short: the estimate is at the top of what was measured.
    if (known && bounded && free_bytes < 0.9 * expected) {
        std::snprintf(line, sizeof line,
                      "--trace %s: about %.0f MB expected but only %.0f MB free on that disk; give a shorter "
                      "--duration, a --trace-window, or a path on a disk with room",
                      o.trace.c_str(), expected / 1e6, free_bytes / 1e6);
        throw std::invalid_argument(line);
    }
}

SimDebugTools::SimDebugTools(const SimDebugOptions& o, sim::Board& board)
    : trace_path_(o.trace), trace_cycle_(o.trace_cycle) {
    if (!o.trace.empty() && o.trace_cycle != 0)
        trace_ = std::make_unique<rig::trace::BoardTrace>(board, o.trace, o.trace_cycle);
    else if (!o.trace.empty())
        trace_ = std::make_unique<rig::trace::BoardTrace>(board, o.trace, parse_window(o.trace_window));
    if (!o.gdb.empty()) {
        const rig::net::ListenAddress at = rig::net::parse_listen_address(o.gdb);
        gdb_ = std::make_unique<rig::gdb::GdbServer>(board, at, o.gdb_wait);
        // The banner and the server's messages folded to the terminal's width.
        gdb_->log = [](const std::string& line) { rig::terminal::print_fitted(stderr, "rig sim: " + line); };
        board.set_debug_agent(gdb_.get());
        std::printf("gdb: %s\n", gdb_->address().c_str());
        std::fflush(stdout);
        rig::terminal::print_fitted(
            stderr, "rig sim: gdb server on " + gdb_->address() + " (gdb: target extended-remote " +
                        gdb_->address() + ")" +
                        (o.gdb_wait ? "; the core waits at the reset vector until gdb attaches" : ""));
        if (!at.loopback())
            rig::terminal::print_fitted(
                stderr, "rig sim: warning: the gdb server listens on " + at.host +
                            ": anyone who can reach this machine on that network can read and write the "
                            "board's memory and stop it (give 127.0.0.1:PORT to keep it local)");
    }
}

SimDebugTools::~SimDebugTools() = default;

double SimDebugTools::halted_wall_s() const {
    return gdb_ ? gdb_->halted_wall_s() : 0.0;
}

void SimDebugTools::set_quit_check(std::function<bool()> quit) {
    if (gdb_) gdb_->quit_requested = std::move(quit);
}

std::string SimDebugTools::trace_failure() const {
    return trace_ ? trace_->writer().failure() : std::string();
}

int SimDebugTools::trace_error() const {
    return trace_ ? trace_->writer().error() : 0;
}

void SimDebugTools::finish() {
    if (!trace_) return;
    trace_->finish();
    const auto& w = trace_->writer();
    if (trace_cycle_ != 0) {
        if (const auto& c = trace_->cycle())
            std::fprintf(stderr,
                         "rig sim: control cycle %llu: \"$\" at %.6f s, its line's CR done at %.6f s of "
                         "virtual time since reset (kept: --trace-window %.6f:%.6f)\n",
                         static_cast<unsigned long long>(trace_cycle_), c->dollar_ns * 1e-9,
                         c->line_end_ns * 1e-9, w.window().start_ns * 1e-9, w.window().end_ns * 1e-9);
        else
            std::fprintf(stderr,
                         "rig sim: --trace-cycle %llu: the run had %llu control cycles, so the trace holds "
                         "none; give a longer --duration or a smaller N\n",
                         static_cast<unsigned long long>(trace_cycle_),
                         static_cast<unsigned long long>(trace_->cycles_seen()));
    }
    std::fprintf(stderr, "rig sim: wrote %s (%llu bytes, %llu changes)\n", trace_path_.c_str(),
                 static_cast<unsigned long long>(w.bytes_written()),
                 static_cast<unsigned long long>(w.changes_written()));
    if (w.late_changes())
        std::fprintf(stderr,
                     "rig sim: %llu changes came later than the trace's reorder horizon and were "
                     "written late\n",
                     static_cast<unsigned long long>(w.late_changes()));
    trace_.reset();
}
