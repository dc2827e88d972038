// A TCP stream of an FTP connection, plain or TLS-protected, and the TLS client configuration that a
// control connection shares with its data connections.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "net/socket.hpp"
#include "types.hpp"

namespace varnel_core::ftp {

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};

// System trust store, chain and host verification, TLS 1.2 or newer. Keeps the sessions the
// server handed out, because data connections must resume the control connection's session.
class TlsConfig {
 public:
  // Failures carry the TLS layer's text alone.
  static Result<std::unique_ptr<TlsConfig>> create(std::string host);
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  SSL_CTX* ctx() const { return ctx_.get(); }
  const std::string& host() const { return host_; }
  // The session a new data connection resumes; nothing before the first handshake.
  std::unique_ptr<SSL_SESSION, SslFree> take_session();

 private:
  TlsConfig() = default;
  static int on_new_session(SSL* ssl, SSL_SESSION* session);
  std::unique_ptr<SSL_CTX, SslFree> ctx_;
  std::string host_;
  static constexpr std::size_t MAX_SESSIONS = 8;
  struct Kept {
    std::unique_ptr<SSL_SESSION, SslFree> session;
    bool used = false;
  };
  std::deque<Kept> sessions_;  // oldest first
};

// Failures are Error::Connection with "Connection error: ..." (socket) or "Secure error: ..." (handshake).
class Stream {
 public:
  explicit Stream(net::Socket sock) : sock_(std::move(sock)) {}

  // From here on everything is encrypted. A data stream resumes the configuration's session.
  Status start_tls(TlsConfig& tls, bool data);
  Result<std::size_t> read_some(char* buf, std::size_t cap);
  // Reads until `cap` bytes or the end of the stream (then fewer).
  Result<std::size_t> read_full(char* buf, std::size_t cap);
  Status write_all(const char* buf, std::size_t len);
  // Receive and send time-outs; zero clears them.
  Status set_timeouts(std::chrono::seconds t);
  // The regular end of an upload: close_notify, our half closed, then the server's close awaited,
  // so that nothing unread makes the kernel reset the connection under the server's last reads.
  void finish_sending();
  // The regular end of a download: answers the server's close_notify.
  void finish_receiving();
  // An interrupted transfer: closes at once.
  void drop();
  bool encrypted() const { return ssl_ != nullptr; }
  int fd() const { return sock_.get(); }

 private:
  Result<std::size_t> tls_read(char* buf, std::size_t cap);
  net::Socket sock_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// "Connection error: <system text>"; a receive time-out reads as the time-out text.
Error socket_error(int errnum);

}  // namespace varnel_core::ftp
