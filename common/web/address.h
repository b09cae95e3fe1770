// Host and port texts of the listen addresses and URLs the services print.
#pragma once

#include <string>
#include <string_view>

namespace web {

// `host` in brackets when it is an IPv6 address written without them
// ("::1" -> "[::1]"); any other text unchanged.
std::string BracketHost(std::string_view host);

// "host:port" for Server::Listen and URLs: ":8080" when `host` is empty (all
// interfaces), "127.0.0.1:8080", "[::1]:8080" for IPv6 with or without brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace web
