#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>
#include <poll.h>
#include <vector>

#include "host/serial/pty_endpoint.hpp"
#include "host/serial/serial_port.hpp"

using rig::serial::is_pseudo_terminal;
using rig::serial::PtyEndpoint;
using rig::serial::SerialError;
using rig::serial::SerialPort;

using namespace std::string_literals;

namespace {

// Reads from the port until n bytes came or reads stop bringing any.
std::vector<std::uint8_t> read_n(SerialPort& p, std::size_t n) {
    std::vector<std::uint8_t> got;
    std::uint8_t buf[512];
    while (got.size() < n) {
        const std::size_t k = p.read(buf, std::chrono::milliseconds(2000));
        if (k == 0) break;
        got.insert(got.end(), buf, buf + k);
    }
    return got;
}

std::vector<std::uint8_t> read_n(PtyEndpoint& e, std::size_t n) {
    std::vector<std::uint8_t> got;
    std::uint8_t buf[512];
    while (got.size() < n) {
        const std::size_t k = e.read(buf, std::chrono::milliseconds(2000));
        if (k == 0) break;
        got.insert(got.end(), buf, buf + k);
    }
    return got;
}

std::vector<std::uint8_t> all_byte_values() {
    std::vector<std::uint8_t> v(256);
    for (int i = 0; i < 256; ++i) v[i] = static_cast<std::uint8_t>(i);
    return v;
}

TEST(PtyEndpoint, PathIsAPseudoTerminalThatASerialPortOpens) {
    PtyEndpoint pty;
    EXPECT_EQ(pty.path().rfind("/dev/pts/", 0), 0u) << pty.path();
    EXPECT_TRUE(is_pseudo_terminal(pty.path()));
    SerialPort port(pty.path());
    EXPECT_TRUE(port.is_open());
}

// Every byte value passes unchanged both ways (0x00, LF and CR are data in the telemetry), and nothing
// the client sends is echoed back to it.
TEST(PtyEndpoint, RawInBothDirections) {
    PtyEndpoint pty;
    SerialPort port(pty.path());
    const auto values = all_byte_values();

    port.write(values);
    EXPECT_EQ(read_n(pty, values.size()), values);

    std::size_t sent = 0;
    while (sent < values.size()) sent += pty.write(std::span(values).subspan(sent));
    EXPECT_EQ(read_n(port, values.size()), values);

    std::uint8_t buf[16];
    EXPECT_EQ(port.read(buf, std::chrono::milliseconds(50)), 0u) << "no echo of the client's own bytes";
}

// A client that sets nothing (cat, a script's open()) still gets the bytes as sent.
TEST(PtyEndpoint, RawForAClientThatSetsNothing) {
    PtyEndpoint pty;
    const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const std::string line = "1.5000\0@-1.0000\0@\r\n\n\r"s;
    ASSERT_EQ(pty.write(line), line.size());
    std::string got(line.size(), '?');
    std::size_t have = 0;
    while (have < line.size()) {
        const ssize_t k = ::read(fd, got.data() + have, line.size() - have);
        ASSERT_GT(k, 0);
        have += static_cast<std::size_t>(k);
    }
    EXPECT_EQ(got, line);
    ASSERT_EQ(::write(fd, "$\r", 2), 2);
    EXPECT_EQ(read_n(pty, 2), (std::vector<std::uint8_t>{'$', '\r'}));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 50), 0) << "no echo";
    ::close(fd);
}

TEST(PtyEndpoint, PathStaysValidWhileClientsComeAndGo) {
    PtyEndpoint pty;
    std::uint8_t buf[16];
    EXPECT_EQ(pty.read(buf), 0u) << "no client yet: nothing to read, and no error";
    for (int round = 0; round < 3; ++round) {
        SerialPort port(pty.path());
        port.discard_input();
        const std::string cmd = round == 1 ? ">" : "$";
        port.write(std::string_view(cmd));
        ASSERT_EQ(read_n(pty, 1), std::vector<std::uint8_t>(cmd.begin(), cmd.end())) << "round " << round;
        ASSERT_EQ(pty.write("ok\n\r"), 4u);
        const auto got = read_n(port, 4);
        EXPECT_EQ(std::string(got.begin(), got.end()), "ok\n\r") << "round " << round;
        port.close();
        // Between clients the master side sees no hang-up.
        EXPECT_EQ(pty.read(buf), 0u);
        EXPECT_EQ(pty.write("x"), 1u);
        pty.discard_unread_output();
    }
}

TEST(PtyEndpoint, DiscardDropsBytesNoClientRead) {
    PtyEndpoint pty;
    ASSERT_EQ(pty.write("stale"), 5u);
    pty.discard_unread_output();
    SerialPort port(pty.path());
    ASSERT_EQ(pty.write("new"), 3u);
    const auto got = read_n(port, 3);
    EXPECT_EQ(std::string(got.begin(), got.end()), "new");
}

TEST(SerialPort, RefusesWhatIsNotATerminal) {
    char dir[] = "/tmp/rig-serial-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/plain";
    std::ofstream(file) << "not a port";
    struct Case {
        std::string path;
        const char* says;
    };
    const Case cases[] = {
        {"/dev/null", "not a terminal"},
        {file, "not a terminal"},
        {dir, "not a terminal"},
        {std::string(dir) + "/missing", "No such file"},
    };
    for (const auto& c : cases) {
        try {
            SerialPort p(c.path);
            ADD_FAILURE() << c.path << " opened";
        } catch (const SerialError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.path), std::string::npos) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
        }
        EXPECT_FALSE(is_pseudo_terminal(c.path)) << c.path;
    }
    ::unlink(file.c_str());
    ::rmdir(dir);
}

TEST(SerialPort, RefusesAnOddBaudRate) {
    PtyEndpoint pty;
    EXPECT_THROW(SerialPort(pty.path(), 12345), SerialError);
}

}  // namespace
