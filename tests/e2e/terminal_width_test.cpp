// `rig sim`, `rig sim --pty`, `rig monitor`, `rig sweep` and `rig tune` in real pseudo-terminals of 80
// and 40 columns: no line they write is wider than the terminal, the live line and the progress bars
// included, and at 80 columns the live lines keep the roll, both pulses, the rate and the counts.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/raw_client.hpp"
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

// The rig tool with stdin, stdout and stderr on a new pty of `columns` columns, its output read as it
// comes (a tool whose terminal is not read blocks on its next write).
class TerminalRun {
  public:
    TerminalRun(const std::vector<std::string>& args, unsigned short columns) {
        winsize ws{};
        ws.ws_col = columns;
        ws.ws_row = 24;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            std::vector<char*> argv;
            std::string tool = RIG_TOOL;
            argv.push_back(tool.data());
            std::vector<std::string> copy = args;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(tool.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~TerminalRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    const std::string& output() const { return out_; }
    // Reads until `needle` has shown; false if the tool ended first. A safety net ends a hung wait.
    bool wait_for(const std::string& needle) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (out_.find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > give_up || !pump(100)) return false;
        }
        return true;
    }
    // Whatever the tool has written by now.
    void drain() {
        while (pump(0) && got_) {
        }
    }
    bool type(const std::string& keys) {
        return ::write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // Reads to the end (or until the tool stayed silent for a minute) and returns its exit code.
    int finish() {
        // A safety net for a tool that never ends (a broken q), not a measurement.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (int idle_ms = 0; idle_ms < 60000;) {
            if (std::chrono::steady_clock::now() > give_up) {
                ::kill(pid_, SIGKILL);
                break;
            }
            if (!pump(100)) break;
            idle_ms = got_ ? 0 : idle_ms + 100;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    // One read of at most timeout_ms; false once the terminal closed (EIO once the child and its
    // descendants closed the slave).
    bool pump(int timeout_ms) {
        got_ = false;
        if (master_ < 0) return false;
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return true;
        char buf[4096];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) {
            ::close(master_);
            master_ = -1;
            return false;
        }
        out_.append(buf, static_cast<std::size_t>(n));
        got_ = true;
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::string out_;
    bool got_ = false;
};

// Runs the rig tool to its end on a new pty of `columns` columns, taking the steps in order.
PtyRun run_in_terminal(const std::vector<std::string>& args, unsigned short columns,
                       const std::vector<UserStep>& steps = {}) {
    TerminalRun t(args, columns);
    for (const auto& step : steps) {
        if (!t.wait_for(step.after)) break;
        const std::string keys = step.act(t.output());
        if (!keys.empty() && !t.type(keys)) break;
    }
    PtyRun r;
    r.code = t.finish();
    r.output = t.output();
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

// Some row of the terminal starts with `first` (a live line's mark) and shows each of `parts`.
void expect_a_row_with(const PtyRun& r, const std::string& first, const std::vector<std::string>& parts) {
    for (const auto& row : screen_rows(r.output)) {
        if (row.rfind(first, 0) != 0) continue;
        bool all = true;
        for (const auto& p : parts) all = all && row.find(p) != std::string::npos;
        if (all) return;
    }
    ADD_FAILURE() << "no row starting with \"" << first << "\" shows all of its parts:\n" << r.output;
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
    if (columns >= 80) expect_a_row_with(r, "t=", {"roll true ", "CH2 ", " CH4 ", " ms", " Hz", "bad "});
}

TEST_P(TerminalWidth, RigTuneFits) {
    const unsigned short columns = GetParam();
    const auto out = std::filesystem::temp_directory_path() /
                     ("rig_tune_width_" + std::to_string(::getpid()) + "_" + std::to_string(columns));
    const auto r = run_in_terminal({"tune", "--scenario", "none", "--seeds", "1", "--duration", "1",
                                    "--budget", "2", "--jobs", "2", "--out", out.string()},
                                   columns);
    std::filesystem::remove_all(out);
    EXPECT_EQ(r.code, 0) << r.output;
    expect_fits(r, columns, "trials");  // the progress line was drawn
    expect_fits(r, columns, "tune: trials=");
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
    if (columns >= 80)
        expect_a_row_with(r, "roll ", {"CH2 ", " CH4 ", " ms", " Hz", "ok ", " bad ", " lost "});
}

// A sweep's progress bar is redrawn in place, never wrapped, at any width, and its messages fold.
TEST_P(TerminalWidth, RigSweepFits) {
    const unsigned short columns = GetParam();
    const auto root = std::filesystem::temp_directory_path() /
                      ("rig_width_sweep_" + std::to_string(::getpid()) + "_" + std::to_string(columns));
    std::filesystem::create_directories(root);
    const std::string plan = (root / "grid.json").string();
    std::ofstream(plan) << R"({"image": ")" KEL_ELF_PATH
                           R"(", "duration_s": 0.5, "axes": {"rate": [50, 100]}})";
    const auto sweep =
        run_in_terminal({"sweep", plan, "--jobs", "2", "--out", (root / "sweep").string()}, columns);
    std::filesystem::remove_all(root);
    EXPECT_EQ(sweep.code, 0) << sweep.output;
    expect_fits(sweep, columns, "2/2 points");
    expect_fits(sweep, columns, "sweep: points=2");
}

// One telemetry line from the board: the bytes up to its LF CR.
std::string read_line(rigtest::RawClient& client) {
    std::string line;
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\n\r") != 0) {
        const auto b = client.read(1, 1000);
        if (b.empty()) return {};
        line += static_cast<char>(b[0]);
    }
    return line;
}

// The number after `key` in row, if the row has one there.
std::optional<double> number_after(const std::string& row, const std::string& key) {
    const auto at = row.find(key);
    if (at == std::string::npos) return std::nullopt;
    const char* start = row.c_str() + at + key.size();
    char* end = nullptr;
    const double v = std::strtod(start, &end);
    return end == start ? std::nullopt : std::optional<double>(v);
}

std::string two_decimals(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}

// `rig sim --pty` on its own terminal while a client polls its pty: the live line puts the rig's true
// roll beside the roll of the last line the client got, adds the rate and the thrusts where the width
// allows (80 columns), and never wraps.
TEST_P(TerminalWidth, RigSimPtyShowsTheTruthBesideWhatTheClientGot) {
    const unsigned short columns = GetParam();
    TerminalRun sim({"sim", "--pty", "--image", KEL_ELF_PATH}, columns);
    ASSERT_TRUE(sim.wait_for("\r\n")) << sim.output();
    ASSERT_EQ(sim.output().rfind("pty: ", 0), 0u) << sim.output();
    const std::string path = sim.output().substr(5, sim.output().find('\r') - 5);
    ASSERT_TRUE(sim.wait_for("ready")) << sim.output();  // one word: the message is folded at 40

    rigtest::RawClient client(path);
    ASSERT_TRUE(client.ok()) << path;
    std::set<std::string> reported;  // the rolls the client got, as the live line rounds them
    for (int i = 0; i < 300; ++i) {
        client.write("$");
        const std::string line = read_line(client);
        ASSERT_FALSE(line.empty()) << "no answer to poll " << i;
        const auto roll_at = line.find('@') + 1;
        reported.insert(two_decimals(std::strtod(line.c_str() + roll_at, nullptr)));
        sim.drain();
    }
    sim.signal(SIGINT);
    EXPECT_EQ(sim.finish(), 0) << sim.output();

    std::size_t truth_rows = 0, with_report = 0;
    std::string last;
    for (const auto& row : screen_rows(sim.output())) {
        EXPECT_LE(row.size(), columns) << "too wide: " << row;
        if (row.find("roll true ") == std::string::npos) continue;
        ++truth_rows;
        last = row;
        const auto true_roll = number_after(row, "roll true ");
        ASSERT_TRUE(true_roll) << row;
        EXPECT_LE(std::fabs(*true_roll), 45.0) << row;
        ASSERT_NE(row.find(" reported "), std::string::npos) << "side by side: " << row;
        if (const auto r = number_after(row, " reported ")) {
            ++with_report;
            EXPECT_TRUE(reported.count(two_decimals(*r))) << "not a roll the client got: " << row;
        }
        if (columns >= 80) {
            // The pulses of the client's last line and the rate; the thrusts where there is room.
            EXPECT_TRUE(number_after(row, "rate ")) << row;
            if (row.find(" reported -") == std::string::npos) {
                const auto ch2 = number_after(row, "CH2 "), ch4 = number_after(row, " CH4 ");
                ASSERT_TRUE(ch2 && ch4) << row;
                EXPECT_GE(*ch2, 0.9) << row;
                EXPECT_LE(*ch4, 2.0) << row;
            }
            if (const auto ch2 = number_after(row, "thrust ")) {
                EXPECT_GE(*ch2, 0.0) << row;
                const auto ch4 = number_after(row, "/");  // the only slash: CH2/CH4
                ASSERT_TRUE(ch4) << row;
                EXPECT_GE(*ch4, 0.0) << row;
            }
        }
    }
    EXPECT_GE(truth_rows, 5u) << sim.output();
    EXPECT_GE(with_report, 3u) << "the client's lines reached the live line: " << last;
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
