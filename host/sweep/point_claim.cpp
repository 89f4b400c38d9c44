/*
 * Keeps two runs off the same point with a small text file in the run's folder. claim_point()
 * writes its claim under a private name and then links it to the shared name, which fails if that
 * name exists; the loser reads the holder's claim and either reports it or moves a dead one aside
 * and tries again. A claim travels as key=value words, written by Claim::text() and read back by
 * parse_claim(), so the two must agree on the keys. release_point() ends the claim.
 */
#include "host/sweep/point_claim.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace rig::sweep {

namespace {

std::string iso_time(std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return b;
}

std::optional<Claim> parse_claim(const std::string& text) {
    Claim c;
    // Host, pid and until_unix must all be present, or the text counts as no claim. The ISO times
    // and unknown words are passed over; a missing start_unix leaves 0.
    bool host = false, pid = false, until = false;
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        const auto eq = w.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = w.substr(0, eq), v = w.substr(eq + 1);
        if (k == "host") {
            c.host = v;
            host = true;
        } else if (k == "pid") {
            c.pid = std::strtol(v.c_str(), nullptr, 10);
            pid = true;
        } else if (k == "start_unix") {
            c.start_s = std::strtoll(v.c_str(), nullptr, 10);
        } else if (k == "until_unix") {
            c.until_s = std::strtoll(v.c_str(), nullptr, 10);
            until = true;
        }
    }
    if (!host || !pid || !until) return std::nullopt;
    return c;
}

std::string read_small(const std::string& path) {
    // A missing file fails the read and gives an empty text, which parse_claim() turns into no
    // claim.
    std::ifstream in(path);
    std::string text(512, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace

std::string Claim::text() const {
    return "host=" + host + " pid=" + std::to_string(pid) + " start=" + iso_time(start_s) +
           " until=" + iso_time(until_s) + " start_unix=" + std::to_string(start_s) +
           " until_unix=" + std::to_string(until_s) + "\n";
}

std::string this_host() {
    char b[256] = {};
    // One byte less than the zeroed buffer, so a name cut short still ends in a null.
    if (gethostname(b, sizeof b - 1) != 0) return "unknown";
    std::string h = b;
    for (char& c : h) {
        // A blank in the name would split the host word when the claim is read back.
        if (c == ' ' || c == '=' || static_cast<unsigned char>(c) < 0x20) c = '_';
    }
    return h;
}

std::int64_t unix_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::optional<Claim> read_claim(const std::string& run_dir) {
    return parse_claim(read_small(run_dir + "/claim"));
}

bool claim_is_live(const Claim& c, std::int64_t now_s) {
    if (now_s > c.until_s) return false;
    if (c.host != this_host()) return true;  // another node's process cannot be asked
    // Signal 0 only asks whether the process exists; EPERM means it does, under another user. The
    // pid must be positive because kill() takes 0 and negative numbers as process groups.
    return c.pid > 0 && (::kill(static_cast<pid_t>(c.pid), 0) == 0 || errno == EPERM);
}

std::optional<Claim> claim_point(const std::string& run_dir, long pid, std::int64_t lifetime_s) {
    Claim mine{this_host(), pid, unix_now(), unix_now() + lifetime_s};
    const std::string path = run_dir + "/claim";
    const std::string tmp = path + "." + mine.host + "." + std::to_string(pid) + ".part";
    {
        // The block closes the stream, and so flushes the text, before link() shows the file to
        // other runs.
        std::ofstream out(tmp, std::ios::trunc);
        out << mine.text();
        if (!out) return std::nullopt;  // an unwritable folder: the run itself will say why
    }
    std::optional<Claim> held;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::link(tmp.c_str(), path.c_str()) == 0) {
            held.reset();
            break;
        }
        if (errno != EEXIST) {
            held.reset();
            break;
        }
        const std::string existing = read_small(path);
        held = parse_claim(existing);
        if (held && claim_is_live(*held, unix_now())) break;
        // Stale or unreadable: move it aside and try again; a racer that moved it first wins the link.
        const std::string aside = path + ".stale." + std::to_string(pid);
        if (std::rename(path.c_str(), aside.c_str()) == 0) std::remove(aside.c_str());
        held.reset();
    }
    // After a successful link the claim is a second name of the same file, so removing this one
    // leaves it in place.
    std::remove(tmp.c_str());
    return held;
}

void release_point(const std::string& run_dir, long pid) {
    const auto c = read_claim(run_dir);
    // A claim taken over in the meantime by another host or pid is left alone.
    if (c && c->host == this_host() && c->pid == pid) std::remove((run_dir + "/claim").c_str());
}

}  // namespace rig::sweep
