#pragma once
// `rig sim --pty` as a child process, and the path of its pseudo-terminal.
#include <memory>
#include <string>
#include <vector>

#include "tests/host/run_tool.hpp"

namespace rigtest {

class SimPty {
  public:
    explicit SimPty(std::vector<std::string> extra = {}, const std::vector<std::string>& env = {}) {
        std::vector<std::string> args = {"sim", "--pty", "--image", KEL_ELF_PATH};
        args.insert(args.end(), extra.begin(), extra.end());
        run_ = std::make_unique<ToolRun>(args, env);
        if (run_->wait_for("pty: ") && run_->wait_for("\n")) {
            const std::string& out = run_->out();
            // The path comes first, on a line of its own.
            if (out.rfind("pty: ", 0) == 0) path_ = out.substr(5, out.find('\n') - 5);
        }
    }
    ~SimPty() {
        if (run_) {
            run_->interrupt();
            run_->finish();
        }
    }
    const std::string& path() const { return path_; }
    bool wait_for(std::string_view s) { return run_->wait_for(s); }
    bool wait_for(std::string_view s, std::size_t times) { return run_->wait_for(s, times); }
    // SIGUSR1: reset with BOOT0 high, SIGUSR2: reset from flash.
    void signal(int sig) { run_->send_signal(sig); }
    std::string err() const { return run_->err(); }
    pid_t pid() const { return run_->pid(); }
    // Waits for the tool to end by itself (a session given --duration).
    ToolResult finish() {
        auto r = run_->finish();
        run_.reset();
        return r;
    }
    ToolResult stop() {
        run_->interrupt();
        auto r = run_->finish();
        run_.reset();
        return r;
    }

  private:
    std::unique_ptr<ToolRun> run_;
    std::string path_;
};

}  // namespace rigtest
