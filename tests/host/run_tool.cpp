#include "run_tool.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace rigtest {
namespace {
constexpr auto kGuard = std::chrono::seconds(60);
}

ToolRun::ToolRun(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> argv_s = {RIG_TOOL};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        bool replaced = false;
        for (const auto& o : env)
            if (kv.substr(0, kv.find('=') + 1) == std::string_view(o).substr(0, o.find('=') + 1))
                replaced = true;
        if (!replaced) env_s.emplace_back(kv);
    }
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) throw std::runtime_error(std::string("cannot start rig: ") + std::strerror(rc));
}

ToolRun::~ToolRun() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

// One round of reading; false once both pipes are closed.
bool ToolRun::pump(int timeout_ms) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    const int n = ::poll(p, 2, timeout_ms);
    if (n <= 0) return true;
    char buf[4096];
    int* fds[2] = {&out_fd_, &err_fd_};
    std::string* dst[2] = {&r_.out, &r_.err};
    for (int i = 0; i < 2; ++i) {
        if (*fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t k = ::read(*fds[i], buf, sizeof buf);
        if (k > 0) {
            dst[i]->append(buf, static_cast<std::size_t>(k));
        } else if (k == 0 || errno != EINTR) {
            ::close(*fds[i]);
            *fds[i] = -1;
        }
    }
    return true;
}

bool ToolRun::wait_for(std::string_view needle) {
    const auto guard = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < guard) {
        if (r_.out.find(needle) != std::string::npos || r_.err.find(needle) != std::string::npos) return true;
        if (!pump(100)) return false;
    }
    return false;
}

bool ToolRun::wait_for(std::string_view needle, std::size_t times) {
    auto count = [&](const std::string& s) {
        std::size_t n = 0;
        for (auto at = s.find(needle); at != std::string::npos; at = s.find(needle, at + needle.size())) ++n;
        return n;
    };
    const auto guard = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < guard) {
        if (count(r_.out) + count(r_.err) >= times) return true;
        if (!pump(100)) return false;
    }
    return false;
}

void ToolRun::send_signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

void ToolRun::interrupt() {
    if (pid_ > 0) ::kill(pid_, SIGINT);
}

ToolResult ToolRun::finish() {
    const auto guard = std::chrono::steady_clock::now() + kGuard;
    while (pump(100) && std::chrono::steady_clock::now() < guard) {
    }
    if (pid_ > 0) {
        int status = 0;
        if (out_fd_ >= 0 || err_fd_ >= 0) ::kill(pid_, SIGKILL);  // hung past the guard
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        r_.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return r_;
}

ToolResult run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    ToolRun run(args, env);
    return run.finish();
}

}  // namespace rigtest
