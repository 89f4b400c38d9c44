/*
 * Starts child processes and collects their exit codes, either one at a time or as a pool. Both
 * ways go through spawn() and exit_code_of(), so a program that cannot start reports 127 in
 * either. The pool is a single-threaded loop that looks at the stop flag, fills free slots, reaps
 * one child without blocking and sleeps briefly when none has ended. Its callbacks therefore run
 * on the caller's thread, and a slow one delays the next start.
 */
#include "host/sweep/process_pool.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

// POSIX leaves this declaration to the program; spawn() passes the variable on so that children
// get this process's environment.
extern char** environ;

namespace rig::sweep {

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention: SIGTERM (15) gives 143, SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Starts t; returns the pid, or -1 with `error` set.
pid_t spawn(const Task& t, std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!t.log.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, t.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    // The actions run in the order added, so a relative log path is resolved before the change of
    // directory.
    if (!t.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, t.dir.c_str());
    std::vector<char*> argv;
    // The pointers lead into t.argv, which must outlive the call; the list has to end in a null
    // pointer.
    for (const auto& a : t.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno, hence strerror(rc).
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = "cannot run " + t.argv[0] + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

}  // namespace

int run_program(const Task& t, std::string* error) {
    std::string why;
    const pid_t pid = spawn(t, why);
    if (pid < 0) {
        if (error) *error = why;
        return 127;
    }
    int status = 0;
    // A signal handled by this process may interrupt the wait; the child is still there, so wait
    // again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return exit_code_of(status);
}

void ProcessPool::run(const std::vector<Task>& tasks,
                      const std::function<void(std::size_t, int, double)>& done,
                      const std::function<void(std::size_t)>& tick, const volatile std::sig_atomic_t* stop) {
    struct Running {
        std::size_t index;
        double started;
    };
    std::map<pid_t, Running> running;
    std::size_t next = 0;
    double last_tick = 0;
    bool stopping = false;
    while (next < tasks.size() || !running.empty()) {
        if (!stopping && stop && *stop) {
            stopping = true;
            for (const auto& [pid, r] : running) kill(pid, SIGTERM);
        }
        while (!stopping && next < tasks.size() && running.size() < jobs_) {
            std::string error;
            const pid_t pid = spawn(tasks[next], error);
            if (pid < 0) {
                // A task that never started is reported at once and takes no slot.
                done(next, 127, 0.0);
            } else {
                running[pid] = {next, now_s()};
            }
            ++next;
        }
        if (stopping && running.empty()) break;
        int status = 0;
        // -1 takes any child of this process, so the caller must have no other child it means to
        // wait for itself.
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            const auto it = running.find(pid);
            if (it != running.end()) {
                const Running r = it->second;
                running.erase(it);
                done(r.index, exit_code_of(status), now_s() - r.started);
            }
            // Skips the sleep and goes back to refill the free slot first.
            continue;  // more may have ended
        }
        // No children are left to wait for; without clearing the map the loop would never end.
        if (pid < 0 && errno == ECHILD) running.clear();
        const double t = now_s();
        if (tick && t - last_tick >= 0.2) {
            tick(running.size());
            last_tick = t;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A last call with 0 lets a progress display finish, also when there were no tasks.
    if (tick) tick(0);
}

unsigned available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    // Reached when the mask cannot be read; hardware_concurrency() may itself return 0 for
    // unknown.
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

std::string last_line_of(const std::string& path) {
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty() && line.find_first_not_of(" \r") != std::string::npos) last = line;
    }
    // "10%\r50%\r100%" gives "100%". A file that cannot be opened gives an empty string.
    const auto cr = last.find_last_of('\r');
    return cr == std::string::npos ? last : last.substr(cr + 1);
}

}  // namespace rig::sweep
