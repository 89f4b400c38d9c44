#pragma once
// `rig sim --gdb [HOST:]PORT`, `--gdb-wait`, `--trace FILE.vcd` and `--trace-window START:END` or
// `--trace-cycle N`: the
// debugger and the logic-analyser trace of the emulated board, for the closed loop and --pty alike.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sim {
class Board;
}
namespace rig::gdb {
class GdbServer;
}
namespace rig::trace {
class BoardTrace;
}

struct SimDebugOptions {
    std::string gdb;  // [HOST:]PORT, empty: no server
    bool gdb_wait = false;
    std::string trace;              // VCD path, empty: no trace
    std::string trace_window;       // START:END in seconds of virtual time, empty: the whole run
    std::uint64_t trace_cycle = 0;  // the window of this control cycle (from 1); 0: none
};

// Throws std::invalid_argument naming the option, what was wrong and what is accepted.
void check_sim_debug_options(const SimDebugOptions& options);

// For a run of `run_s` seconds after a boot of about boot_s: prints (on stderr) what its trace is
// expected to take, and throws std::invalid_argument with the figures when the trace's disk clearly
// has less room than that. `bounded` false: the run goes on until stopped, run_s is its longest.
void check_trace_room(const SimDebugOptions& options, double boot_s, double run_s, bool bounded);

// The server and the trace of one run, attached to its board before it boots.
class SimDebugTools {
  public:
    SimDebugTools(const SimDebugOptions& options, sim::Board& board);
    ~SimDebugTools();
    // Wall seconds the core was held by gdb (a wall-paced run leaves them out of its pacing).
    double halted_wall_s() const;
    // Checked while gdb holds the core: true lets the run go on (rig sim is being stopped).
    void set_quit_check(std::function<bool()> quit);
    // Closes the trace and says what it wrote; call before the board goes. Throws std::runtime_error
    // naming the file and the reason when the trace could not be written whole.
    void finish();
    // The trace's first failed write (a sentence naming the file), and its errno; empty and 0 while
    // all is well or without a trace.
    std::string trace_failure() const;
    int trace_error() const;

  private:
    std::unique_ptr<rig::gdb::GdbServer> gdb_;
    std::unique_ptr<rig::trace::BoardTrace> trace_;
    std::string trace_path_;
    std::uint64_t trace_cycle_ = 0;
};
