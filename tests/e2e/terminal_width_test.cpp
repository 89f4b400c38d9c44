// `rig sim` and `rig monitor` in real pseudo-terminals of 80 and 40 columns: no line they write is
// wider than the terminal, the live line included.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/sim_pty.hpp"

namespace {

struct PtyRun {
    int code = -1;
    std::string output;  // stdout and stderr as the terminal got them
};

// A step of what the user does: once `after` has shown, `act` runs (given what the terminal showed so
// far) and its result is typed.
struct UserStep {
    std::string after;
    std::function<std::string(const std::string& shown)> act;
};

// Runs the rig tool with stdin, stdout and stderr on a new pty of `columns` columns, taking the steps
// in order.
PtyRun run_in_terminal(const std::vector<std::string>& args, unsigned short columns,
                       const std::vector<UserStep>& steps = {}) {
    winsize ws{};
    ws.ws_col = columns;
    ws.ws_row = 24;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        std::vector<char*> argv;
        std::string tool = RIG_TOOL;
        argv.push_back(tool.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    PtyRun r;
    if (pid < 0) return r;
    char buf[4096];
    std::size_t step = 0;
    // A safety net for a tool that never ends (a broken q), not a measurement.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int idle_ms = 0; idle_ms < 60000;) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            idle_ms += 100;
            continue;
        }
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child and its descendants closed the slave
        r.output.append(buf, static_cast<std::size_t>(n));
        idle_ms = 0;
        while (step < steps.size() && r.output.find(steps[step].after) != std::string::npos) {
            const std::string keys = steps[step++].act(r.output);
            if (!keys.empty() &&
                ::write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
                break;
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Every stretch of text the terminal shows on one row: split at LF and CR, erase-line removed. The
// terminal's own output processing turns LF into CR LF.
std::vector<std::string> screen_rows(const std::string& out) {
    std::vector<std::string> rows;
    std::string row;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out.compare(i, 3, "\033[K") == 0) {
            i += 2;
        } else if (out[i] == '\n' || out[i] == '\r') {
            if (!row.empty()) rows.push_back(row);
            row.clear();
        } else {
            row += out[i];
        }
    }
    if (!row.empty()) rows.push_back(row);
    return rows;
}

void expect_fits(const PtyRun& r, unsigned short columns, const std::string& must_show) {
    EXPECT_NE(r.output.find(must_show), std::string::npos) << r.output;
    for (const auto& row : screen_rows(r.output)) EXPECT_LE(row.size(), columns) << "too wide: " << row;
}

class TerminalWidth : public ::testing::TestWithParam<unsigned short> {};

TEST_P(TerminalWidth, RigSimFits) {
    const unsigned short columns = GetParam();
    const auto out = std::filesystem::temp_directory_path() /
                     ("rig_width_" + std::to_string(::getpid()) + "_" + std::to_string(columns));
    const auto r = run_in_terminal(
        {"sim", "--image", KEL_ELF_PATH, "--duration", "1", "--no-plot", "--out", out.string()}, columns);
    std::filesystem::remove_all(out);
    EXPECT_EQ(r.code, 0) << r.output;
    expect_fits(r, columns, "roll true");  // the live line was drawn
    expect_fits(r, columns, "summary: sim_s=");
}

TEST_P(TerminalWidth, RigMonitorFits) {
    const unsigned short columns = GetParam();
    rigtest::SimPty sim;
    ASSERT_FALSE(sim.path().empty());
    ASSERT_TRUE(sim.wait_for("ready after"));
    const auto r = run_in_terminal({"monitor", "--port", sim.path(), "--count", "300"}, columns);
    EXPECT_EQ(r.code, 0) << r.output;
    expect_fits(r, columns, "roll ");
    expect_fits(r, columns, "summary: lines_ok=300");
}

TEST(MonitorKeys, MinusSetsARateSpacePausesAndQQuitsWithTheSummary) {
    rigtest::SimPty sim;
    ASSERT_FALSE(sim.path().empty());
    ASSERT_TRUE(sim.wait_for("ready after"));
    // No --count: only the q ends the run.
    const auto r = run_in_terminal({"monitor", "--port", sim.path()}, 80,
                                   {{"roll ", [](const std::string&) { return "- q"; }}});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("rig monitor: poll rate "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("paused (space resumes, q quits)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("summary: lines_ok="), std::string::npos) << r.output;
}

// Sends `request` to 127.0.0.1:port and reads the answer until `until` shows in it, the server closes,
// or a few seconds pass; what came back.
std::string http_exchange(int port, const std::string& request, const std::string& until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buf[4096];
        while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

// The keys and the dashboard's rate control change one rate: a rate set on the page is what + starts
// from, and the rate + gives is what the page is told.
TEST(MonitorKeys, KeysAndThePageShareOnePollRate) {
    rigtest::SimPty sim;
    ASSERT_FALSE(sim.path().empty());
    ASSERT_TRUE(sim.wait_for("ready after"));
    int port = 0;
    std::string posted, events;
    const auto web_port = [&](const std::string& out) {
        const auto at = out.find("web: http://127.0.0.1:");
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 22);
    };
    const PtyRun r = run_in_terminal(
        {"monitor", "--port", sim.path(), "--web", "127.0.0.1:0"}, 80,
        {{"roll ",
          [&](const std::string& shown) {
              port = web_port(shown);
              const std::string body = R"({"hz": 40})";
              posted = http_exchange(port,
                                     "POST /api/rate HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                     "Content-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body,
                                     "accepted");
              return "";
          }},
         {"poll rate 40.0 Hz", [](const std::string&) { return "+"; }},
         {"poll rate 50.0 Hz", [&](const std::string&) {
              events =
                  http_exchange(port, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "\"rate_hz\":50");
              return "q";
          }}});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(posted.find("200 OK"), std::string::npos) << posted;
    EXPECT_NE(r.output.find("rig monitor: poll rate 50.0 Hz"), std::string::npos)
        << "+ from the page's 40 Hz";
    EXPECT_NE(events.find("\"rate_hz\":50"), std::string::npos)
        << "the page is told the key's rate: " << events;
    EXPECT_NE(r.output.find("summary: lines_ok="), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Columns, TerminalWidth, ::testing::Values(80, 40));

}  // namespace
