#pragma once
// The --web [HOST:]PORT option: where the dashboard listens.
#include <optional>
#include <string>
#include <string_view>

#include "host/net/listen_address.hpp"

namespace rig::web {

using WebAddress = rig::net::ListenAddress;

// rig::net::parse_listen_address for callers that report a problem themselves: nullopt with `error`
// saying what is wrong and what is accepted.
std::optional<WebAddress> parse_web_address(std::string_view text, std::string& error);

// "http://HOST:PORT/" with an IPv6 host in brackets.
std::string web_url(const std::string& host, int port);

}  // namespace rig::web
