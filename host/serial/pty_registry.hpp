#pragma once
// The pseudo-terminals of running `rig sim --pty` sessions, so that `rig ports` can list them beside the
// real adapters: one small file per session in the user's run-time folder, written once the pty is open
// and removed when the session ends. A session killed outright leaves its file behind; a reader skips
// (and removes) an entry whose process is gone or whose pty no longer exists.
//
// The folder: $RIG_RUNTIME_DIR, else $XDG_RUNTIME_DIR/rig, else /tmp/rig-<uid>. It is used only when it is
// a real directory (not a link) owned by this user and closed to others, so nobody else can plant an
// entry or read one.
#include <string>
#include <vector>

#include <sys/types.h>

namespace rig::serial {

struct SimPtyEntry {
    std::string path;  // /dev/pts/N
    pid_t pid = 0;     // the rig sim --pty process
};

// The registry folder, created if needed; empty when there is none fit to use.
std::string sim_pty_registry_dir();

// The sessions running now, by pid.
std::vector<SimPtyEntry> running_sim_ptys();

// True when path (a link followed) names the pty of a running session. The kernel hands a freed pty
// number to the next program that asks, so a path to a session that ended may name another program's
// terminal.
bool is_running_sim_pty(const std::string& path);

// This process's entry for the life of the object. Best effort: without a usable folder there is none,
// and the session runs as before.
class SimPtyRegistration {
  public:
    explicit SimPtyRegistration(const std::string& pty_path);
    ~SimPtyRegistration();
    SimPtyRegistration(const SimPtyRegistration&) = delete;
    SimPtyRegistration& operator=(const SimPtyRegistration&) = delete;

    const std::string& file() const { return file_; }  // empty: not registered

  private:
    std::string file_;
};

}  // namespace rig::serial
