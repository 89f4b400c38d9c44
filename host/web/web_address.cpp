#include "host/web/web_address.hpp"

#include <stdexcept>

namespace rig::web {

std::optional<WebAddress> parse_web_address(std::string_view text, std::string& error) {
    try {
        return rig::net::parse_listen_address(text);
    } catch (const std::invalid_argument& e) {
        error = e.what();
        return std::nullopt;
    }
}

std::string web_url(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

}  // namespace rig::web
