// What a hostile client on loopback can send the dashboard: each request gets its error status, the
// server's memory stays flat, and the dashboard still answers a plain request afterwards.
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/net/http_server.hpp"
#include "test_dashboard.hpp"

namespace {

using namespace std::chrono_literals;

long rss_kb() {
    std::ifstream f("/proc/self/status");
    std::string key;
    long value = 0;
    while (f >> key) {
        if (key == "VmRSS:") {
            f >> value;
            return value;
        }
        f.ignore(1 << 20, '\n');
    }
    return 0;
}

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Reply {
    int status = 0;  // 0: no answer at all
    std::string text;
};

// Sends `head`, then the pieces `more` yields (empty: done) with `pause` between them, as a client
// that keeps sending until the server answers or hangs up; then reads the answer, up to `wait`.
Reply talk(int port, const std::string& head, const std::function<std::string()>& more = {},
           std::chrono::milliseconds pause = 0ms, std::chrono::milliseconds wait = 10s) {
    Reply r;
    const int fd = connect_to(port);
    if (fd < 0) return r;
    const auto answered = [fd] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    while (ok && more && !answered()) {
        const std::string piece = more();
        if (piece.empty()) break;
        ok = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(piece.size());
        if (pause > 0ms) std::this_thread::sleep_for(pause);
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        r.text.append(buf, static_cast<std::size_t>(n));
        if (r.text.size() > (1u << 20)) break;
    }
    ::close(fd);
    if (r.text.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(r.text.c_str() + 9);
    return r;
}

std::string chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// A generator of `count` pieces made by `make`, then nothing.
std::function<std::string()> pieces(long count, std::function<std::string()> make) {
    auto left = std::make_shared<long>(count);
    return [left, make = std::move(make)]() -> std::string {
        if (*left <= 0) return "";
        --*left;
        return make();
    };
}

struct HostileCase {
    const char* name;
    std::function<std::string(int port)> head;
    std::function<std::string()> more;  // what follows the head, piece by piece
    std::chrono::milliseconds pause;
    int status;
    const char* says;  // in the answer's body
};

class HostileHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        auto o = rigtest::test_dashboard_options(true);
        o.http.head_deadline = 600ms;
        o.http.body_deadline = 600ms;
        dashboard = std::make_unique<rig::web::Dashboard>(o);
        port = dashboard->port();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::unique_ptr<rig::web::Dashboard> dashboard;
    int port = 0;
};

TEST_F(HostileHttp, EachHostileRequestIsRefusedWithItsStatusInBoundedMemory) {
    const std::string mb(1 << 20, 'x');
    const std::string post_rate_chunked = "POST /api/rate HTTP/1.1\r\nTransfer-Encoding: chunked\r\n";
    const HostileCase cases[] = {
        {"chunked body of 256 MB", [&](int) { return post_rate_chunked + "Host: " + host() + "\r\n\r\n"; },
         pieces(256, [&] { return chunk(mb); }), 0ms, 413, "larger than 4096 bytes"},
        {"chunked JSON 100000 levels deep",
         [&](int) { return post_rate_chunked + "Host: " + host() + "\r\n\r\n"; },
         pieces(100, [] { return chunk(std::string(1000, '[')); }), 0ms, 413, "larger than 4096 bytes"},
        {"chunked JSON 3000 levels deep, inside the size limit",
         [&](int) { return post_rate_chunked + "Host: " + host() + "\r\n\r\n"; },
         pieces(1, [] { return chunk(std::string(3000, '[')) + "0\r\n\r\n"; }), 0ms, 400, "nested deeper"},
        {"one chunk claiming 2^64-1 bytes",
         [&](int) { return post_rate_chunked + "Host: " + host() + "\r\n\r\n"; },
         pieces(1, [] { return std::string("ffffffffffffffff\r\n"); }), 0ms, 413, "larger than"},
        {"a chunk size that is not hexadecimal",
         [&](int) { return post_rate_chunked + "Host: " + host() + "\r\n\r\n"; },
         pieces(1, [] { return std::string("zz\r\n"); }), 0ms, 400, "not hexadecimal"},
        {"Content-Length of 10 MB",
         [&](int) {
             return "POST /api/rate HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 10000000\r\n\r\n";
         },
         pieces(10, [&] { return mb; }), 0ms, 413, "larger than 4096 bytes"},
        {"Content-Length beside chunked",
         [&](int) {
             return "POST /api/rate HTTP/1.1\r\nHost: " + host() +
                    "\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n";
         },
         {},
         0ms,
         400,
         "not both"},
        {"200000 header lines", [&](int) { return "GET / HTTP/1.1\r\nHost: " + host() + "\r\n"; },
         pieces(2000,
                [] {
                    std::string s;
                    for (int i = 0; i < 100; ++i) s += "X-Filler: 1\r\n";
                    return s;
                }),
         0ms, 431, "larger than 8192 bytes"},
        {"100 short header lines",
         [&](int) {
             std::string h = "GET / HTTP/1.1\r\nHost: " + host() + "\r\n";
             for (int i = 0; i < 100; ++i) h += "A: b\r\n";
             return h + "\r\n";
         },
         {},
         0ms,
         431,
         "more than 64 header lines"},
        {"one header line of 64 MB", [&](int) { return "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Big: "; },
         pieces(64, [&] { return mb; }), 0ms, 431, "larger than 8192 bytes"},
        {"a rebinding Host on a control",
         [](int p) {
             const std::string h = "evil.example:" + std::to_string(p);
             return "POST /api/rate HTTP/1.1\r\nHost: " + h + "\r\nOrigin: http://" + h +
                    "\r\nContent-Length: 11\r\n\r\n{\"hz\": 50}\n";
         },
         {},
         0ms,
         403,
         "is not this server"},
        {"a rebinding Host on the session's CSV",
         [](int p) {
             return "GET /session.csv HTTP/1.1\r\nHost: evil.example:" + std::to_string(p) + "\r\n\r\n";
         },
         {},
         0ms,
         403,
         "is not this server"},
        {"a rebinding Host on the event stream",
         [](int p) { return "GET /events HTTP/1.1\r\nHost: evil.example:" + std::to_string(p) + "\r\n\r\n"; },
         {},
         0ms,
         403,
         "is not this server"},
        {"our name on another port",
         [](int p) { return "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(p + 1) + "\r\n\r\n"; },
         {},
         0ms,
         403,
         "is not this server"},
        {"no Host", [](int) { return std::string("GET / HTTP/1.1\r\n\r\n"); }, {}, 0ms, 400, "Host"},
        {"slow headers, one line every 100 ms",
         [&](int) { return "GET / HTTP/1.1\r\nHost: " + host() + "\r\n"; },
         pieces(100, [] { return std::string("X-Slow: 1\r\n"); }), 100ms, 408, "did not arrive"},
        {"a body that stops arriving",
         [&](int) {
             return "POST /api/rate HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 100\r\n\r\n{\"hz\"";
         },
         {},
         0ms,
         408,
         "did not arrive"},
        {"a request line of garbage",
         [](int) { return std::string("\x16\x03\x01 / x\r\n\r\n"); },
         {},
         0ms,
         400,
         "not METHOD /PATH"},
        {"HTTP/2 prior knowledge",
         [](int) { return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"); },
         {},
         0ms,
         400,
         "not METHOD /PATH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = rss_kb();
        const Reply r = talk(port, c.head(port), c.more, c.pause);
        const long grown_mb = (rss_kb() - before) / 1024;
        EXPECT_EQ(r.status, c.status) << r.text.substr(0, 300);
        EXPECT_NE(r.text.find(c.says), std::string::npos) << r.text.substr(0, 300);
        EXPECT_LT(grown_mb, 24) << "the server's memory grew by " << grown_mb << " MB";
        // And a plain request is still answered.
        EXPECT_EQ(
            talk(port, "GET /api/info HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n").status,
            200);
    }
}

TEST_F(HostileHttp, ARangeOfManyPartsGetsTheWholeBodyOnce) {
    std::string range = "bytes=0-";
    for (int i = 0; i < 1500; ++i) range += ",0-";
    const Reply whole = talk(port, "GET / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
    const Reply ranged = talk(
        port, "GET / HTTP/1.1\r\nHost: " + host() + "\r\nRange: " + range + "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.text.size(), whole.text.size());
}

TEST_F(HostileHttp, NamesOfThisServerAreServed) {
    const std::string p = std::to_string(port);
    for (const std::string& h :
         {"127.0.0.1:" + p, "localhost:" + p, "LOCALHOST:" + p, "[::1]:" + p, std::string("127.0.0.1")}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(talk(port, "GET /api/info HTTP/1.1\r\nHost: " + h + "\r\nConnection: close\r\n\r\n").status,
                  200);
    }
}

TEST_F(HostileHttp, SlowClientsMakeRoomForAPlainRequest) {
    // More connections than the server holds, each trickling its head: the oldest are closed to make
    // room, and a plain request is answered at once.
    std::vector<int> held;
    for (int i = 0; i < 80; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) break;
        const std::string start = "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: 1\r\n";
        (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        held.push_back(fd);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const Reply r = talk(port, "GET /api/info HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n",
                         {}, 0ms, 2s);
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms)
        << "answered only after the slow clients timed out";
    for (int fd : held) ::close(fd);
}

TEST(HostNames, WhatNamesThisServer) {
    const rig::net::ListenAddress loop{"127.0.0.1", 0}, named{"rig-bench.lan", 0}, any{"0.0.0.0", 0};
    struct Case {
        const char* host;
        const rig::net::ListenAddress& bound;
        bool ok;
    } cases[] = {
        {"127.0.0.1:8080", loop, true},
        {"localhost:8080", loop, true},
        {"[::1]:8080", loop, true},
        {"127.0.0.1", loop, true},
        {"192.168.1.7:8080", any, true},
        {"[fe80::1]:8080", any, true},
        {"rig-bench.lan:8080", named, true},
        {"evil.example:8080", loop, false},
        {"evil.example", any, false},
        {"127.0.0.1:8081", loop, false},
        {"127.0.0.1:", loop, false},
        {"127.0.0.1:80a", loop, false},
        {"localhost.evil.example:8080", loop, false},
        {"[::1", loop, false},
        {"::1:8080", loop, false},
        {"", loop, false},
        {"[127.0.0.1]:8080", loop, false},
        {"rig-bench.lan:8080", loop, false},
    };
    for (const auto& c : cases) EXPECT_EQ(rig::net::host_names_server(c.host, c.bound, 8080), c.ok) << c.host;
}

}  // namespace
