#pragma once
// Runs the built `rig` binary as a child process with its stdout and stderr captured. A thread reads
// both pipes all the time, so a tool that prints a line per telemetry line never blocks on a full pipe
// while the test is busy elsewhere (a browser, a second tool).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <thread>
#include <sys/types.h>

#include "tests/support/read_text.hpp"

namespace rigtest {

struct ToolResult {
    int code = -1;  // exit code, or 128 + signal
    std::string out, err;
};

class ToolRun {
  public:
    // args exclude the program; env entries "NAME=value" are added to (or replace in) the environment.
    explicit ToolRun(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
    ~ToolRun();
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    // Reads output until needle shows in stdout or stderr; false if the tool ended first. A generous
    // guard ends a hung wait; it is a safety net, not a measurement.
    bool wait_for(std::string_view needle);
    // The same, until needle has shown `times` times (stdout and stderr counted together).
    bool wait_for(std::string_view needle, std::size_t times);
    void interrupt();
    void send_signal(int sig);
    // What the tool has printed so far.
    std::string out() const;
    pid_t pid() const { return pid_; }
    std::string err() const;
    ToolResult finish();

  private:
    void read_pipes();
    // Waits until `done` holds (under the lock) or both pipes have closed; false on the guard.
    template <class Done>
    bool wait_until(Done done);
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool pipes_closed_ = false;
    bool stop_reading_ = false;
    ToolResult r_;
    std::thread reader_;
};

ToolResult run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

}  // namespace rigtest
