#pragma once
// Where a server of the rig tool listens (the dashboard of --web, the GDB server of --gdb): the
// [HOST:]PORT text of its option, 127.0.0.1 unless a host is named.
#include <cstdint>
#include <string>
#include <string_view>

namespace rig::net {

struct ListenAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: the system picks a free port (the one taken is printed)

    // 127.0.0.0/8, ::1 or localhost: only this machine can reach the server.
    bool loopback() const;
};

// "PORT", ":PORT", "HOST:PORT" or "[IPV6]:PORT" (the host without its brackets); throws
// std::invalid_argument quoting the text, saying what is wrong with it and what is accepted.
ListenAddress parse_listen_address(std::string_view text);

}  // namespace rig::net
