#pragma once
// Child processes for the sweep: one program run with its output in a log file, and a pool that keeps
// up to N of them running. Programs are started with posix_spawn (no shell), stdin from /dev/null.
#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace rig::sweep {

struct Task {
    std::vector<std::string> argv;  // argv[0] is the program (a path, or a name looked up on PATH)
    std::string log;                // stdout and stderr go here; empty: inherited
    std::string dir = {};  // working directory of the program (the log is opened before); empty: inherited
};

// Runs one program to its end; returns its exit code, 128 + N for a signal, or 127 if it cannot start
// (`error` then says why).
int run_program(const Task& t, std::string* error = nullptr);

class ProcessPool {
  public:
    explicit ProcessPool(unsigned jobs) : jobs_(jobs ? jobs : 1) {}

    // Starts tasks in order, at most `jobs` at a time, until all have finished or *stop becomes
    // non-zero (then no new task starts, the running ones get SIGTERM and are waited for).
    // done(index, exit code, wall seconds) runs as each ends; tick(running) about every 0.2 s.
    void run(const std::vector<Task>& tasks, const std::function<void(std::size_t, int, double)>& done,
             const std::function<void(std::size_t)>& tick, const volatile std::sig_atomic_t* stop);

  private:
    unsigned jobs_;
};

// The last line of a task's log that is not blank, after its last CR (a progress line's final state).
std::string last_line_of(const std::string& path);

// Seconds on the monotonic clock: for the pool's own timings and its callers' progress and ETA.
double now_s();

// Processors this process may run on (the affinity mask), at least 1.
unsigned available_cores();

}  // namespace rig::sweep
