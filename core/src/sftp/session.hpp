// One libssh2 SSH session over an owned TCP stream, with the lock every libssh2 call takes.
#pragma once

#include <libssh2.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "net/socket.hpp"
#include "types.hpp"

namespace varnel_core::sftp {

// Every library call waits at most this long until the session is authenticated.
inline constexpr std::chrono::milliseconds SETUP_CALL_LIMIT{30000};

// libssh2's error code: kind Session (negative libssh2 codes) or SFTP (a status number).
struct LibError {
  bool sftp = false;
  long code = 0;
  std::string message;
  // "[Session(-18)] message" or "[SFTP(2)] no such file".
  std::string text() const;
};

// The text for an SFTP status number.
std::string sftp_status_text(unsigned long status);

class Session {
 public:
  // A new session on `stream`, blocking, with the set-up call limit. Error::Connection on failure.
  static Result<std::unique_ptr<Session>> create(net::Socket stream, std::chrono::milliseconds call_limit);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  LIBSSH2_SESSION* get() const { return s_; }
  int fd() const { return stream_.get(); }
  std::mutex& lock() { return mu_; }
  // The session's last library error (Session kind).
  LibError last_error() const;
  // Waits until the socket is ready in the directions libssh2 is blocked on (non-blocking use).
  void wait_socket(int timeout_ms) const;

 private:
  Session(LIBSSH2_SESSION* s, net::Socket stream) : s_(s), stream_(std::move(stream)) {}
  LIBSSH2_SESSION* s_;
  net::Socket stream_;
  std::mutex mu_;
};

// The message for a failed handshake.
std::string login_stalled(const LibError& e, std::chrono::milliseconds call_limit = SETUP_CALL_LIMIT);

// Puts the host-key types recorded for host:port first, then performs the handshake.
// Error::Connection with the login_stalled text on failure.
Status handshake(Session& s, const std::string& host, std::uint16_t port, std::chrono::milliseconds call_limit);

}  // namespace varnel_core::sftp
