/*
 * Tunnels an SFTP connection through a jump host. The open function connects to that host, checks
 * its key, logs in, and then hands the session to a background thread while the caller gets an
 * ordinary loopback socket. The thread accepts that one socket, opens a direct-tcpip channel to
 * the target and copies bytes both ways until an end, an error or a stop. Thread and Tunnel share
 * only the stop flag, and calls on the running session are made under its lock.
 */
#include "sftp/jump.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "net/tcp.hpp"
#include "sftp/auth.hpp"
#include "sftp/host_keys.hpp"
#include "sftp/session.hpp"

namespace varnel_core::jump {
namespace {

constexpr std::size_t BUF = 32768;
constexpr int ACCEPT_POLL_MS = 20;
constexpr int IDLE_POLL_MS = 5;
// How long the forwarding thread waits for the jump host to answer the channel request.
constexpr long CHANNEL_OPEN_LIMIT_MS = 30000;
// Closing the channel waits for the jump host's answer, at most this long.
constexpr long CLOSE_LIMIT_MS = 5000;

bool set_nonblocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// An interrupted call counts as "not now" too, so a signal makes the loops try again instead of
// ending the tunnel.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Bytes of one read, and how many of them were passed on.
struct Buffer {
  // The pending bytes are those from off to len. If a write takes 20000 of 32768 bytes, off
  // becomes 20000 and the next pass offers the remaining 12768. A buffer is refilled only when
  // empty, so order is kept and a slow receiver holds back the sender.
  std::vector<char> data = std::vector<char>(BUF);
  std::size_t len = 0;
  std::size_t off = 0;
  bool empty() const { return off == len; }
  void clear() { len = off = 0; }
};

struct Forwarder {
  std::string host;
  std::uint16_t port;
  std::unique_ptr<sftp::Session> session;
  net::Socket listener;
  std::shared_ptr<std::atomic<bool>> stop;
  // Only the connection made from this local port is served.
  std::uint16_t client_port;

  void run();
  bool accept_client(net::Socket& local);
  void pump(LIBSSH2_CHANNEL* ch, int local);
};

bool Forwarder::accept_client(net::Socket& local) {
  // The listener is non-blocking, so a pass without a connection sleeps in poll for at most
  // ACCEPT_POLL_MS and then looks at the stop flag again.
  while (!stop->load()) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      net::Socket s(fd);
      if (peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
          ntohs(peer.sin_port) == client_port) {
        local = std::move(s);
        return true;
      }
      continue;  // another local process: refused
    }
    // A connection that was aborted before it could be accepted must not end the wait for the real
    // client.
    if (!would_block(errno) && errno != ECONNABORTED) return false;
    pollfd p{listener.get(), POLLIN, 0};
    ::poll(&p, 1, ACCEPT_POLL_MS);
  }
  return false;
}

void Forwarder::pump(LIBSSH2_CHANNEL* ch, int local) {
  Buffer up, down;
  bool local_ended = false, remote_ended = false;
  LIBSSH2_SESSION* s = session->get();
  while (!stop->load()) {
    bool moved = false;
    {
      // The lock covers the libssh2 calls and is released before the send to the local socket and
      // before the wait, so other users of the session are not held up by either.
      std::lock_guard<std::mutex> g(session->lock());
      // Reading only into an empty buffer also means that end-of-file is requested after all
      // earlier bytes were handed to the channel.
      if (up.empty() && !local_ended) {
        const ssize_t n = ::recv(local, up.data.data(), BUF, 0);
        if (n == 0) {
          local_ended = true;
          libssh2_channel_send_eof(ch);
        } else if (n > 0) {
          up.len = static_cast<std::size_t>(n);
          up.off = 0;
          moved = true;
        } else if (!would_block(errno)) {
          return;
        }
      }
      if (!up.empty()) {
        // On EAGAIN off stays where it is, so the next pass offers the same bytes again, as
        // libssh2 requires.
        const ssize_t n = libssh2_channel_write(ch, up.data.data() + up.off, up.len - up.off);
        if (n > 0) {
          up.off += static_cast<std::size_t>(n);
          moved = true;
          if (up.empty()) up.clear();
        } else if (n != LIBSSH2_ERROR_EAGAIN && n != 0) {
          return;
        }
      }
      if (down.empty() && !remote_ended) {
        const ssize_t n = libssh2_channel_read(ch, down.data.data(), BUF);
        if (n > 0) {
          down.len = static_cast<std::size_t>(n);
          down.off = 0;
          moved = true;
        } else if (n == 0) {
          // Only the channel's end-of-file ends the remote side.
          if (libssh2_channel_eof(ch)) remote_ended = true;
        } else if (n != LIBSSH2_ERROR_EAGAIN) {
          return;
        }
      }
    }
    if (!down.empty()) {
      const ssize_t n = ::send(local, down.data.data() + down.off, down.len - down.off, MSG_NOSIGNAL);
      if (n > 0) {
        down.off += static_cast<std::size_t>(n);
        moved = true;
        if (down.empty()) down.clear();
      } else if (n < 0 && !would_block(errno)) {
        return;
      }
    }
    // The local side ending does not stop the loop, since replies may still arrive; it stops once
    // the remote side has ended and its last bytes were delivered.
    if (remote_ended && down.empty()) return;
    if (moved) continue;
    // The jump host's side of the link may hold a small reply back until the last one is
    // acknowledged; acknowledging at once keeps one request after another from waiting on it.
    const int one = 1;
    ::setsockopt(session->fd(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    // Wait for either side, at most the idle poll interval.
    pollfd fds[2] = {{local, 0, 0}, {session->fd(), POLLIN, 0}};
    // Input is asked for only when there is room to read it; otherwise poll would return at once
    // for bytes the loop cannot take yet.
    if (up.empty() && !local_ended) fds[0].events |= POLLIN;
    if (!down.empty()) fds[0].events |= POLLOUT;
    {
      std::lock_guard<std::mutex> g(session->lock());
      if (libssh2_session_block_directions(s) & LIBSSH2_SESSION_BLOCK_OUTBOUND) fds[1].events |= POLLOUT;
    }
    ::poll(fds, 2, IDLE_POLL_MS);
  }
}

void Forwarder::run() {
  if (stop->load()) return;
  net::Socket local;
  if (!accept_client(local)) return;
  if (!set_nonblocking(local.get())) return;
  // Without it, small SFTP replies wait for the client's delayed acknowledgement.
  net::tune_socket(local.get());
  // c_str() would end at an embedded NUL, so "a\0b" would open a channel to host "a".
  if (host.find('\0') != std::string::npos) return;
  LIBSSH2_CHANNEL* ch = nullptr;
  {
    std::lock_guard<std::mutex> g(session->lock());
    // Opening needs several exchanges, so the session blocks under a time limit here and returns
    // to non-blocking mode for pump.
    libssh2_session_set_blocking(session->get(), 1);
    libssh2_session_set_timeout(session->get(), CHANNEL_OPEN_LIMIT_MS);
    // The host and port name the destination; the last two arguments are only the origin reported
    // to the jump host.
    ch = libssh2_channel_direct_tcpip_ex(session->get(), host.c_str(), port, "127.0.0.1", 22);
    libssh2_session_set_timeout(session->get(), 0);
    libssh2_session_set_blocking(session->get(), 0);
  }
  if (!ch) return;
  if (!stop->load()) pump(ch, local.get());
  std::lock_guard<std::mutex> g(session->lock());
  // Blocking mode lets the close wait for its answer instead of returning EAGAIN, and the channel
  // is freed while the Forwarder still owns its session.
  libssh2_session_set_blocking(session->get(), 1);
  libssh2_session_set_timeout(session->get(), CLOSE_LIMIT_MS);
  libssh2_channel_close(ch);
  libssh2_channel_free(ch);
}

// With the jump host's own name and port in place, verify_host_key looks up and records its key
// under that name, not the target's.
Credentials jump_credentials(const JumpHost& j) {
  Credentials c;
  c.protocol = Protocol::Sftp;
  c.host = j.host;
  c.port = j.port;
  c.username = j.username;
  c.auth = j.auth;
  c.host_key = j.host_key;
  return c;
}

}  // namespace

Result<Opened> open(const JumpHost& jump, const std::string& target_host, std::uint16_t target_port) {
  auto stream = net::tcp_connect(jump.host, jump.port);
  if (!stream) {
    if (stream.error().kind == ErrorKind::Connection) return Error::connection("jump host: " + stream.error().text);
    return std::move(stream).error();
  }
  auto created = sftp::Session::create(std::move(stream).value(), sftp::SETUP_CALL_LIMIT);
  if (!created) return std::move(created).error();
  std::unique_ptr<sftp::Session> s = std::move(created).value();
  if (auto h = sftp::handshake(*s, jump.host, jump.port, sftp::SETUP_CALL_LIMIT); !h)
    return Error::connection("jump host handshake: " + h.error().text);
  // The key is checked before authenticate runs, so no login is attempted with a server whose key
  // was refused.
  VARNEL_TRY(sftp::verify_host_key(*s, jump_credentials(jump)));
  VARNEL_TRY(sftp::authenticate(*s, jump.username, jump.auth));
  {
    std::lock_guard<std::mutex> g(s->lock());
    if (!libssh2_userauth_authenticated(s->get())) return Error::auth("jump host authentication failed");
    // Lifts the setup limit; run sets its own limits around opening and closing the channel.
    libssh2_session_set_timeout(s->get(), 0);
  }

  net::Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return Error::io_os(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then writes into addr for the
  // connect below.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.get(), 4) != 0)
    return Error::io_os(errno);
  socklen_t len = sizeof addr;
  if (!set_nonblocking(listener.get()) || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Error::io_os(errno);

  // The client socket gets its local address first, so the thread can tell it from any other.
  net::Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in mine{};
  mine.sin_family = AF_INET;
  mine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t mine_len = sizeof mine;
  if (!client.valid() || ::bind(client.get(), reinterpret_cast<sockaddr*>(&mine), sizeof mine) != 0 ||
      ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0)
    return Error::connection("jump tunnel: " + std::string(std::strerror(errno)));

  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The session and listener move into the thread's Forwarder, so neither may be used here
  // afterwards.
  auto fwd = std::make_unique<Forwarder>(
      Forwarder{target_host, target_port, std::move(s), std::move(listener), stop, ntohs(mine.sin_port)});
  Tunnel tunnel(stop, std::thread([f = std::move(fwd)] { f->run(); }));

  // The listener's backlog completes this connect without waiting for the channel. If the channel
  // cannot be opened, the caller sees its socket close, not an error from here.
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    return Error::connection("jump tunnel: " + std::string(std::strerror(err)));  // tunnel stops as it drops
  }
  net::tune_socket(client.get());
  return Opened{std::move(client), std::move(tunnel)};
}

}  // namespace varnel_core::jump
