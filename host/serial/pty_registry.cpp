#include "host/serial/pty_registry.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace rig::serial {

namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryPrefix = "sim-pty-";

// A folder of our own: a directory, not a link, owned by this user, with no access for others.
bool private_dir(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool alive(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

bool is_char_device(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

std::string sim_pty_registry_dir() {
    std::string dir;
    if (const char* d = std::getenv("RIG_RUNTIME_DIR"); d && *d)
        dir = d;
    else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/')
        dir = std::string(x) + "/rig";
    else
        dir = "/tmp/rig-" + std::to_string(::geteuid());
    ::mkdir(dir.c_str(), 0700);  // it may be there already; what counts is what it is
    return private_dir(dir) ? dir : std::string();
}

std::vector<SimPtyEntry> running_sim_ptys() {
    std::vector<SimPtyEntry> found;
    const std::string dir = sim_pty_registry_dir();
    if (dir.empty()) return found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(kEntryPrefix)) continue;
        const std::string digits = name.substr(std::char_traits<char>::length(kEntryPrefix));
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
            digits.size() > 9)
            continue;
        SimPtyEntry entry;
        entry.pid = static_cast<pid_t>(std::stol(digits));
        std::ifstream in(e.path());
        std::getline(in, entry.path);
        if (!alive(entry.pid) || !entry.path.starts_with("/dev/") || !is_char_device(entry.path)) {
            fs::remove(e.path(), ec);  // its session was killed outright
            continue;
        }
        found.push_back(entry);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return found;
}

bool is_running_sim_pty(const std::string& path) {
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0 || !S_ISCHR(named.st_mode)) return false;
    for (const auto& entry : running_sim_ptys()) {
        struct stat st {};
        if (::stat(entry.path.c_str(), &st) == 0 && st.st_rdev == named.st_rdev) return true;
    }
    return false;
}

SimPtyRegistration::SimPtyRegistration(const std::string& pty_path) {
    const std::string dir = sim_pty_registry_dir();
    if (dir.empty()) return;
    const std::string file = dir + "/" + kEntryPrefix + std::to_string(::getpid());
    const std::string part = file + ".part";  // written beside it and renamed: a reader sees all or none
    {
        std::ofstream out(part, std::ios::trunc);
        out << pty_path << '\n';
        if (!out.flush()) return;
    }
    if (std::rename(part.c_str(), file.c_str()) != 0) {
        std::remove(part.c_str());
        return;
    }
    file_ = file;
}

SimPtyRegistration::~SimPtyRegistration() {
    if (!file_.empty()) std::remove(file_.c_str());
}

}  // namespace rig::serial
