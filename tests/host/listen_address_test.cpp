// The [HOST:]PORT of --web and --gdb: what is accepted, and what a refusal says.
#include <gtest/gtest.h>

#include <stdexcept>

#include "host/net/listen_address.hpp"

namespace {

using rig::net::parse_listen_address;

TEST(ListenAddress, PortOrHostAndPort) {
    struct Case {
        const char* text;
        const char* host;
        int port;
        bool loopback;
    } cases[] = {
        {"8080", "127.0.0.1", 8080, true},
        {":3333", "127.0.0.1", 3333, true},  // gdbserver's spelling: the default host
        {"127.0.0.1:0", "127.0.0.1", 0, true},
        {"localhost:9000", "localhost", 9000, true},
        {"[::1]:80", "::1", 80, true},
        {"0.0.0.0:1234", "0.0.0.0", 1234, false},
        {"192.168.1.5:65535", "192.168.1.5", 65535, false},
        {"[::ffff:127.0.0.1]:80", "::ffff:127.0.0.1", 80, true},  // IPv4 loopback, mapped
        {"[::ffff:10.0.0.1]:80", "::ffff:10.0.0.1", 80, false},
        {"[0:0:0:0:0:0:0:1]:80", "0:0:0:0:0:0:0:1", 80, true},
        {"[::]:80", "::", 80, false},
        {"127.example.com:80", "127.example.com", 80, false},  // a name, wherever it points
        {"127.255.0.9:80", "127.255.0.9", 80, true},
    };
    for (const auto& c : cases) {
        const auto a = parse_listen_address(c.text);
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
        EXPECT_EQ(a.loopback(), c.loopback) << c.text;
    }
}

TEST(ListenAddress, RefusalSaysWhatIsWrongAndWhatIsAccepted) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "'': '' is not a port"},
        {"http", "'http': 'http' is not a port"},
        {"65536", "'65536' is not a port"},
        {"-1", "'-1' is not a port"},
        {"12x", "'12x' is not a port"},
        {"host:", "'host:': '' is not a port"},
        {"::1:80", "put an IPv6 host in brackets"},
        {"[::1]", "an IPv6 host needs brackets and a port"},
        {"[]:80", "an IPv6 host needs brackets and a port"},
    };
    for (const auto& c : cases) {
        try {
            parse_listen_address(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.why), std::string::npos) << c.text << ": " << what;
            EXPECT_NE(what.find(": give PORT or HOST:PORT"), std::string::npos) << c.text << ": " << what;
        }
    }
}

}  // namespace
