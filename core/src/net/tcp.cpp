/*
 * Resolves a host name, tries its addresses one after another, and hands back the first socket
 * that connects, tuned and in blocking mode. Failures travel as plain errno values out of
 * connect_one; tcp_connect alone turns them into text, and it reports the failure of the last
 * address tried.
 */
#include "net/tcp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace varnel_core::net {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Connects one address within the time-out; answers the errno of the failure, or 0.
int connect_one(const addrinfo& ai, std::chrono::milliseconds timeout, Socket& out) {
  Socket s(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol));
  if (!s.valid()) return errno;
  const int flags = fcntl(s.get(), F_GETFL);
  // A blocking connect would wait as long as the kernel likes; non-blocking, it answers
  // EINPROGRESS and poll can bound the wait.
  fcntl(s.get(), F_SETFL, flags | O_NONBLOCK);
  if (::connect(s.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return errno;
    pollfd p{s.get(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r == 0) return ETIMEDOUT;
    if (r < 0) return errno;
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return err;
  }
  fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK);
  tune_socket(s.get());
  // `out` is set on success only; on every earlier return `s` closes its descriptor.
  out = std::move(s);
  return 0;
}

std::string sys_text(int err) { return std::strerror(err); }

}  // namespace

void tune_socket(int fd) {
  const int one = 1, idle = 30, interval = 10, count = 3;
  const unsigned int user_timeout_ms = 60000;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // An idle link whose peer is silent is probed after 30 s, then every 10 s up to 3 times: about
  // 30 + 3 * 10 = 60 s, in step with the 60000 ms allowed for sent data that stays unacknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

Result<Socket> tcp_connect(const std::string& host, std::uint16_t port) {
  return tcp_connect(host, port, std::chrono::seconds(CONNECT_TIMEOUT_SECONDS));
}

Result<Socket> tcp_connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds per_address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  // Owned before `rc` is looked at, so every return below frees the whole chain.
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno; other codes have their own texts.
    const std::string why = rc == EAI_SYSTEM ? sys_text(errno) : gai_strerror(rc);
    return Error::connection("cannot resolve host \u201c" + host + "\u201d: " + why);
  }
  if (!list) return Error::connection("cannot resolve host \u201c" + host + "\u201d");

  int last = 0;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    Socket s;
    last = connect_one(*ai, per_address, s);
    if (last == 0) return s;
  }
  const std::string hp = host + ":" + service;
  switch (last) {
    case ECONNREFUSED:
      return Error::connection(hp + " refused the connection \u2014 nothing is listening on port " + service);
    case EHOSTUNREACH:
    case ENETUNREACH:
      return Error::connection(hp + " is unreachable \u2014 check the address and your network/VPN (" + sys_text(last) +
                               ")");
    case ETIMEDOUT:
    case EWOULDBLOCK:
    case EINPROGRESS:
      // Rounded up to whole seconds: 1500 ms reads as 2 s, and 200 ms as 1 s rather than 0.
      return Error::connection(hp + " did not respond within " + std::to_string((per_address.count() + 999) / 1000) +
                               " s \u2014 the host may be down, unreachable from this network, or the port is "
                               "firewalled");
    default: return Error::connection(hp + ": " + sys_text(last));
  }
}

}  // namespace varnel_core::net
