/*
 * Splits a listening option into host and port, and tells from the host's text alone, with no name
 * lookup, whether it is loopback. Parsing checks only the port's value; a misspelt host is stored
 * as given.
 */
#include "host/net/listen_address.hpp"

#include <charconv>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace rig::net {

bool ListenAddress::loopback() const {
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;  // a name: it may be anywhere
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;  // ::ffff:127.x.y.z
}

ListenAddress parse_listen_address(std::string_view text) {
    const auto refuse = [text](const std::string& why) {
        return std::invalid_argument(
            "'" + std::string(text) + "': " + why +
            ": give PORT or HOST:PORT, e.g. 8080, 0.0.0.0:8080 or [::1]:8080 (port 0 to "
            "65535, 0 picks a free one; host 127.0.0.1 unless named)");
    };
    ListenAddress a;
    std::string_view port = text;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:8080" close is 4, so the port starts at 6; close < 2 refuses "[]:80", and the
        // size test must precede reading text[close + 1].
        const auto close = text.find(']');
        if (close == std::string_view::npos || close < 2 || close + 1 >= text.size() ||
            text[close + 1] != ':')
            throw refuse("an IPv6 host needs brackets and a port");
        a.host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        if (colon > 0) a.host = std::string(text.substr(0, colon));  // ":PORT" keeps the default host
        port = text.substr(colon + 1);
        // The split is at the last colon, so a bare "::1" leaves ":" as host and is refused here.
        if (a.host.find(':') != std::string::npos) throw refuse("put an IPv6 host in brackets");
    }
    unsigned p = 0;
    // Parsing stops at the first non-digit, so "80x" fails the end test; 70000 fits p and is
    // refused before the cast could wrap it.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535)
        throw refuse("'" + std::string(port) + "' is not a port");
    a.port = static_cast<std::uint16_t>(p);
    return a;
}

}  // namespace rig::net
