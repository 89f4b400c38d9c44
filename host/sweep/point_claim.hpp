#pragma once
// A run's claim on its point: runs/<id>/claim, made with link() so that of two runs started on one
// point only one goes ahead, also on a shared file system. It names the host, the pid and the start, and
// the time past which it counts as stale (a node that died holds no claim for ever). A claim is live
// while that time has not passed and, on this host, its process still exists.
#include <cstdint>
#include <optional>
#include <string>

namespace rig::sweep {

struct Claim {
    std::string host;
    long pid = 0;
    std::int64_t start_s = 0;  // Unix time
    std::int64_t until_s = 0;  // stale after this

    std::string text() const;  // host=H pid=P start=T (ISO 8601) until=T
};

std::string this_host();
std::int64_t unix_now();

// The claim in run_dir, if there is one that can be read.
std::optional<Claim> read_claim(const std::string& run_dir);
bool claim_is_live(const Claim& c, std::int64_t now_s);

// Claims run_dir (which must exist) for `pid` for at most lifetime_s, taking over a stale claim.
// Returns nothing when the point is ours, or the live claim that holds it.
std::optional<Claim> claim_point(const std::string& run_dir, long pid, std::int64_t lifetime_s);

// Removes the claim if this host's `pid` holds it.
void release_point(const std::string& run_dir, long pid);

}  // namespace rig::sweep
