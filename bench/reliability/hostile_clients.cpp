#include "bench/reliability/hostile_clients.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "host/web/dashboard.hpp"

namespace reliability {

namespace {

using namespace std::chrono_literals;

double rss_mb() {
    std::ifstream f("/proc/self/status");
    for (std::string key; f >> key;) {
        if (key == "VmRSS:") {
            double kb = 0;
            f >> kb;
            return kb / 1024;
        }
        f.ignore(1 << 20, '\n');
    }
    return 0;
}

// Sends `head` and then what `more` yields until the server answers; the answer's status, 0 for none.
int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

int talk(int port, const std::string& head, const std::function<std::string()>& more = {}) {
    const int fd = connect_loopback(port);
    if (fd < 0) return 0;
    const auto answered = [fd] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    while (ok && more && !answered()) {
        const std::string piece = more();
        if (piece.empty()) break;
        ok = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0;
    }
    std::string reply;
    const auto until = std::chrono::steady_clock::now() + 10s;
    char buf[4096];
    while (reply.size() < 12 && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

std::function<std::string()> repeat(long count, std::string piece) {
    auto left = std::make_shared<long>(count);
    return
        [left, piece = std::move(piece)]() -> std::string { return (*left)-- > 0 ? piece : std::string(); };
}

std::string chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

}  // namespace

HostileHttpResult hostile_http() {
    HostileHttpResult r;
    rig::web::DashboardOptions o;
    o.address = {"127.0.0.1", 0};
    o.tool = "rig sim";
    o.source = "the reliability campaign";
    o.limits.simulation = true;
    o.limits.max_tilt_deg = 45;
    rig::web::Dashboard d(o);
    const int port = d.port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string evil = "Host: evil.example:" + std::to_string(port) + "\r\n";
    const std::string mb(1 << 20, 'x');
    std::string many_parts = "Range: bytes=0-";
    for (int i = 0; i < 2000; ++i) many_parts += ",0-";
    struct Case {
        const char* name;
        std::string head;
        std::function<std::string()> more;
        bool refused;  // a 4xx, or (false) a plain 200
    } cases[] = {
        {"chunked body of 1 GB", "POST /api/rate HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
         repeat(1024, chunk(mb)), true},
        {"chunked JSON 100000 deep",
         "POST /api/rate HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
         repeat(100, chunk(std::string(1000, '['))), true},
        {"JSON 4000 deep",
         "POST /api/event HTTP/1.1\r\n" + host + "Content-Length: 4000\r\n\r\n" + std::string(4000, '['),
         {},
         true},
        {"Content-Length of 10 GB",
         "POST /api/rate HTTP/1.1\r\n" + host + "Content-Length: 10000000000\r\n\r\n", repeat(64, mb), true},
        {"2 million header lines", "GET / HTTP/1.1\r\n" + host,
         repeat(20000, std::string(100, 'a') + ": b\r\n"), true},
        {"a 256 MB header line", "GET / HTTP/1.1\r\n" + host + "X: ", repeat(256, mb), true},
        {"2000 Range parts",
         "GET / HTTP/1.1\r\n" + host + many_parts + "\r\nConnection: close\r\n\r\n",
         {},
         false},
        {"a rebinding Host on a control",
         "POST /api/poke HTTP/1.1\r\n" + evil + "Origin: http://evil.example:" + std::to_string(port) +
             "\r\nContent-Length: 20\r\n\r\n{\"torque_nms\": 0.5} ",
         {},
         true},
        {"a rebinding Host on the CSV", "GET /session.csv HTTP/1.1\r\n" + evil + "\r\n", {}, true},
        {"a chunk of 2^64-1 bytes",
         "POST /api/rate HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
         repeat(1, "ffffffffffffffff\r\n"), true},
        {"Content-Length and chunked",
         "POST /api/rate HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         {},
         true},
    };
    for (const auto& c : cases) {
        ++r.sent;
        const double before = rss_mb();
        const int status = talk(port, c.head, c.more);
        const double grown = rss_mb() - before;
        r.rss_growth_max_mb = std::max(r.rss_growth_max_mb, grown);
        const int after = talk(port, "GET /api/info HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
        const bool right = c.refused ? status >= 400 && status < 500 : status == 200;
        if (right && after == 200 && grown < 32)
            ++r.survived;
        else
            r.failures.push_back(std::string(c.name) + ": status " + std::to_string(status) + ", then " +
                                 std::to_string(after) + ", grew " + std::to_string(grown) + " MB");
    }
    // Slow clients: more than the server holds, each trickling its head; a plain request still gets in.
    ++r.sent;
    std::vector<int> slow;
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_loopback(port);
        if (fd < 0) break;
        const std::string start = "GET / HTTP/1.1\r\n" + host;
        (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    const int plain = talk(port, "GET /api/info HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    if (plain == 200)
        ++r.survived;
    else
        r.failures.push_back("200 slow clients: a plain request got " + std::to_string(plain));
    for (int fd : slow) ::close(fd);
    return r;
}

namespace {

struct Run {
    int code = -1;
    std::string out;
};

// Runs the tool with its output in a file; `during` gets its pid while it runs.
Run run_tool(const std::string& tool, const std::vector<std::string>& args, const std::string& log,
             const std::function<void(pid_t)>& during = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> argv = {const_cast<char*>(tool.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    if (during) during(pid);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Run r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream f(log);
    std::stringstream s;
    s << f.rdbuf();
    r.out = s.str();
    return r;
}

bool whole_rows(const std::string& csv, std::size_t& rows) {
    std::ifstream f(csv, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    const std::string text = s.str();
    if (text.empty() || text.back() != '\n') return false;
    rows = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line); ++rows)
        if (std::count(line.begin(), line.end(), ',') < 10) return false;
    return rows >= 2;
}

}  // namespace

OutputFailureResult output_failures(const std::string& tool, const std::string& image) {
    namespace fs = std::filesystem;
    OutputFailureResult r;
    char base[] = "/tmp/rig-reliability-XXXXXX";
    if (!::mkdtemp(base)) return r;
    const std::string dir = base;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void(pid_t)> during;
        const char* says;
        bool needs_mount;
    } cases[] = {
        {"trace on /dev/full",
         {"--duration", "3", "--trace", "/dev/full"},
         {},
         "interrupted=1 reason=disk full",
         false},
        {"a full --out (64 KB tmpfs)", {"--duration", "20"}, {}, "interrupted=1 reason=disk full", true},
        {"two SIGINTs",
         {"--duration", "60"},
         [](pid_t pid) {
             std::this_thread::sleep_for(6s);  // past the boot
             ::kill(pid, SIGINT);
             ::kill(pid, SIGINT);
         },
         "interrupted=1",
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string out = dir + "/run" + std::to_string(n++);
        fs::create_directories(out);
        if (c.needs_mount && ::mount("tmpfs", out.c_str(), "tmpfs", 0, "size=65536") != 0) {
            r.notes.push_back(std::string(c.name) + ": not run (no tmpfs can be mounted here)");
            continue;
        }
        std::vector<std::string> args = {"sim", "--image", image, "--out", out, "--no-plot"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ++r.runs;
        const Run run = run_tool(tool, args, dir + "/log" + std::to_string(n), c.during);
        std::size_t rows = 0;
        const bool kept = run.code != 0 && whole_rows(out + "/telemetry.csv", rows) &&
                          run.out.find(c.says) != std::string::npos;
        if (kept) ++r.kept;
        r.notes.push_back(std::string(c.name) + ": exit " + std::to_string(run.code) + ", telemetry.csv " +
                          (kept ? std::to_string(rows - 1) + " whole rows" : std::string("NOT kept")));
        if (c.needs_mount) ::umount2(out.c_str(), MNT_DETACH);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return r;
}

}  // namespace reliability
