// The one TCP connect of the program: every resolved address in turn, with a time-out each.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "net/socket.hpp"
#include "types.hpp"

namespace varnel_core::net {

inline constexpr int CONNECT_TIMEOUT_SECONDS = 15;

// A connected, blocking TCP stream, or Error::Connection with a plain-language text.
Result<Socket> tcp_connect(const std::string& host, std::uint16_t port);

// The same with another time-out per address (tests use a short one).
Result<Socket> tcp_connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds per_address);

// TCP_NODELAY, keep-alive probes and a user time-out, so a silently dead link ends in bounded
// time instead of hanging a session, and small requests are not held back.
void tune_socket(int fd);

}  // namespace varnel_core::net
