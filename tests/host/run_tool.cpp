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
// Only a hung tool reaches it. A 12 s paced run with a browser open has taken over 60 s on two loaded
// cores under ASan, so it stays well above that and below ctest's 300 s, which would say less.
constexpr auto kGuard = std::chrono::seconds(240);
}  // namespace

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
    reader_ = std::thread([this] { read_pipes(); });
}

ToolRun::~ToolRun() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_reading_ = true;  // a grandchild may still hold a pipe open
    }
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

// The reader thread: everything the tool writes, as it comes, until both pipes close or the run is torn
// down.
void ToolRun::read_pipes() {
    int fds[2] = {out_fd_, err_fd_};
    char buf[4096];
    while (fds[0] >= 0 || fds[1] >= 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_reading_) break;
        }
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t k = ::read(fds[i], buf, sizeof buf);
            if (k < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            if (k > 0)
                (i == 0 ? r_.out : r_.err).append(buf, static_cast<std::size_t>(k));
            else
                fds[i] = -1;  // closed with the others in the destructor
        }
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pipes_closed_ = true;
    changed_.notify_all();
}

template <class Done>
bool ToolRun::wait_until(Done done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return done() || pipes_closed_; }) && done();
}

std::string ToolRun::out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return r_.out;
}

std::string ToolRun::err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return r_.err;
}

bool ToolRun::wait_for(std::string_view needle) {
    return wait_until(
        [&] { return r_.out.find(needle) != std::string::npos || r_.err.find(needle) != std::string::npos; });
}

bool ToolRun::wait_for(std::string_view needle, std::size_t times) {
    auto count = [&](const std::string& s) {
        std::size_t n = 0;
        for (auto at = s.find(needle); at != std::string::npos; at = s.find(needle, at + needle.size())) ++n;
        return n;
    };
    return wait_until([&] { return count(r_.out) + count(r_.err) >= times; });
}

void ToolRun::send_signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

void ToolRun::interrupt() {
    if (pid_ > 0) ::kill(pid_, SIGINT);
}

ToolResult ToolRun::finish() {
    bool closed = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        closed = changed_.wait_for(lock, kGuard, [&] { return pipes_closed_; });
    }
    if (pid_ > 0) {
        int status = 0;
        if (!closed) ::kill(pid_, SIGKILL);  // hung past the guard
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        std::lock_guard<std::mutex> lock(mutex_);
        r_.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_reading_ = true;
    }
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return r_;
}

ToolResult run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    ToolRun run(args, env);
    return run.finish();
}

}  // namespace rigtest
