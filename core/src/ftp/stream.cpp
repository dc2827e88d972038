#include "ftp/stream.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

namespace varnel_core::ftp {
namespace {

constexpr std::size_t DATA_READ_BUFFER = 256 * 1024;

// OpenSSL writes to the socket with write(), which raises SIGPIPE on a closed peer. Block it on
// this thread for the call and swallow one that the call raised, so a dropped server is an error
// value and never ends the program.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The TLS layer's own account of the last failure, with the certificate check's verdict.
std::string tls_text(SSL* ssl, int ret, int saved_errno) {
  const int err = ssl ? SSL_get_error(ssl, ret) : SSL_ERROR_SSL;
  std::string t;
  if (const unsigned long e = ERR_peek_last_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    t = buf;
  }
  ERR_clear_error();
  if (ssl) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) t += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  }
  if (!t.empty()) return t;
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return os_error_text(ETIMEDOUT);
  if (err == SSL_ERROR_SYSCALL) return saved_errno ? os_error_text(saved_errno) : "unexpected end of stream";
  return "TLS error " + std::to_string(err);
}

Error tls_io_error(SSL* ssl, int ret, int saved_errno) {
  const int err = SSL_get_error(ssl, ret);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return socket_error(ETIMEDOUT);
  }
  if (err == SSL_ERROR_SYSCALL && saved_errno != 0 && ERR_peek_error() == 0) return socket_error(saved_errno);
  return Error::connection("Connection error: " + tls_text(ssl, ret, saved_errno));
}

}  // namespace

Error socket_error(int errnum) {
  // A socket receive or send time-out shows as "would block".
  if (errnum == EAGAIN || errnum == EWOULDBLOCK) errnum = ETIMEDOUT;
  return Error::connection("Connection error: " + os_error_text(errnum));
}

Result<std::unique_ptr<TlsConfig>> TlsConfig::create(std::string host) {
  std::unique_ptr<TlsConfig> c(new TlsConfig);
  c->host_ = std::move(host);
  c->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  // The system trust store: OpenSSL's default locations (which also honour SSL_CERT_FILE and SSL_CERT_DIR).
  if (!c->ctx_ || SSL_CTX_set_min_proto_version(c->ctx_.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(c->ctx_.get()) != 1)
    return Error::connection(tls_text(nullptr, 0, 0));
  SSL_CTX_set_verify(c->ctx_.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(c->ctx_.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(c->ctx_.get(), &TlsConfig::on_new_session);
  SSL_CTX_set_app_data(c->ctx_.get(), c.get());
  return c;
}

std::unique_ptr<SSL_SESSION, SslFree> TlsConfig::take_session() {
  if (sessions_.empty()) return nullptr;
  // A ticket not yet used first, newest first; once every one has been used, the newest again:
  // servers hand out no new ticket on a resumed connection they only read from (an upload's), and
  // the ones that require resumption take a ticket more than once.
  auto pick = std::find_if(sessions_.rbegin(), sessions_.rend(), [](const Kept& k) { return !k.used; });
  Kept& kept = pick != sessions_.rend() ? *pick : sessions_.back();
  kept.used = true;
  // A copy: the TLS layer marks a TLS 1.3 session it resumed as spent, and this one is needed again.
  return std::unique_ptr<SSL_SESSION, SslFree>(SSL_SESSION_dup(kept.session.get()));
}

int TlsConfig::on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<TlsConfig*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (!self) return 0;
  self->sessions_.push_back({std::unique_ptr<SSL_SESSION, SslFree>(session), false});
  if (self->sessions_.size() > MAX_SESSIONS) self->sessions_.pop_front();
  return 1;  // we keep the reference
}

Status Stream::start_tls(TlsConfig& tls, bool data) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls.ctx()));
  if (!ssl) return Error::connection("Secure error: " + tls_text(nullptr, 0, 0));
  const std::string& host = tls.host();
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  } else {
    SSL_set1_host(ssl.get(), host.c_str());
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  }
  if (data) {
    // The closing reply on the protected control connection vouches for the data's end.
    SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Many records per read from the socket, not a header and a body each.
    SSL_set_default_read_buffer_len(ssl.get(), DATA_READ_BUFFER);
    SSL_set_read_ahead(ssl.get(), 1);
    if (auto session = tls.take_session()) SSL_set_session(ssl.get(), session.get());
  }
  SSL_set_fd(ssl.get(), sock_.get());
  NoSigpipe guard;
  errno = 0;
  const int r = SSL_connect(ssl.get());
  if (r != 1) return Error::connection("Secure error: " + tls_text(ssl.get(), r, errno));
  ssl_ = std::move(ssl);
  return {};
}

Result<std::size_t> Stream::read_some(char* buf, std::size_t cap) {
  if (ssl_) {
    NoSigpipe guard;
    return tls_read(buf, cap);
  }
  for (;;) {
    const ssize_t r = ::recv(sock_.get(), buf, cap, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return socket_error(errno);
  }
}

Result<std::size_t> Stream::read_full(char* buf, std::size_t cap) {
  // One signal guard for the whole fill: TLS hands out one record (16 KiB at most) per read.
  std::optional<NoSigpipe> guard;
  if (ssl_) guard.emplace();
  std::size_t got = 0;
  while (got < cap) {
    auto n = ssl_ ? tls_read(buf + got, cap - got) : read_some(buf + got, cap - got);
    if (!n) return n;
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Callers hold a NoSigpipe guard.
Result<std::size_t> Stream::tls_read(char* buf, std::size_t cap) {
  errno = 0;
  const int r = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<std::size_t>(cap, 1 << 30)));
  if (r > 0) return static_cast<std::size_t>(r);
  if (SSL_get_error(ssl_.get(), r) == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
  return tls_io_error(ssl_.get(), r, errno);
}

Status Stream::write_all(const char* buf, std::size_t len) {
  while (len > 0) {
    if (ssl_) {
      NoSigpipe guard;
      errno = 0;
      const int r = SSL_write(ssl_.get(), buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
      if (r <= 0) return tls_io_error(ssl_.get(), r, errno);
      buf += r;
      len -= static_cast<std::size_t>(r);
    } else {
      const ssize_t r = ::send(sock_.get(), buf, len, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return socket_error(errno);
      }
      buf += r;
      len -= static_cast<std::size_t>(r);
    }
  }
  return {};
}

Status Stream::set_timeouts(std::chrono::seconds t) {
  const timeval tv{static_cast<time_t>(t.count()), 0};
  if (setsockopt(sock_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(sock_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return Error::io_os(errno);
  return {};
}

void Stream::finish_sending() {
  if (ssl_) {
    NoSigpipe guard;
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  ::shutdown(sock_.get(), SHUT_WR);
  // Read through TLS: the server's session tickets on this connection keep later ones resumable.
  char sink[4096];
  for (;;) {
    auto r = read_some(sink, sizeof sink);
    if (!r || *r == 0) break;
  }
}

void Stream::drop() {
  // Freed without a TLS close, OpenSSL would mark the session tickets received on this connection
  // as not resumable; they are sound, and later data connections need them.
  if (ssl_) SSL_set_shutdown(ssl_.get(), SSL_SENT_SHUTDOWN);
  ssl_.reset();
  sock_.reset();
}

void Stream::finish_receiving() {
  if (!ssl_) return;
  NoSigpipe guard;
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

}  // namespace varnel_core::ftp
