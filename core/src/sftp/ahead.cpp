#include "sftp/ahead.hpp"

#include <poll.h>

#include <cerrno>

namespace varnel_core::sftp::ahead {
namespace {

// Room kept beyond a small request's own size: handles and paths are counted in it.
constexpr std::size_t SLACK = 1024;

struct NonBlocking {
  LIBSSH2_SESSION* s;
  explicit NonBlocking(LIBSSH2_SESSION* session) : s(session) { libssh2_session_set_blocking(s, 0); }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;
  ~NonBlocking() { libssh2_session_set_blocking(s, 1); }
};

std::size_t window(LIBSSH2_SFTP* sftp) {
  return libssh2_channel_window_write_ex(libssh2_sftp_get_channel(sftp), nullptr);
}

// libssh2 sets the outbound mark whenever the socket takes only part of a packet and clears it
// only once a later send finds nothing left over, so a clear mark means nothing is half sent.
bool half_sent(LIBSSH2_SESSION* s) { return libssh2_session_block_directions(s) & LIBSSH2_SESSION_BLOCK_OUTBOUND; }

LIBSSH2_RECV_FUNC(refuse_recv) {
  (void)socket, (void)buffer, (void)length, (void)flags, (void)abstract;
  return -EAGAIN;
}

// Non-blocking, and the socket reads as empty: no reply can be taken in, nor can a key exchange
// the server began finish, so no later request overtakes one held up by it.
struct ReadsHeld {
  NonBlocking nb;
  libssh2_cb_generic* recv;
  explicit ReadsHeld(LIBSSH2_SESSION* s)
      : nb(s),
        recv(libssh2_session_callback_set2(s, LIBSSH2_CALLBACK_RECV,
                                           reinterpret_cast<libssh2_cb_generic*>(&refuse_recv))) {}
  ReadsHeld(const ReadsHeld&) = delete;
  ReadsHeld& operator=(const ReadsHeld&) = delete;
  ~ReadsHeld() { libssh2_session_callback_set2(nb.s, LIBSSH2_CALLBACK_RECV, recv); }
};

}  // namespace

int send(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, int fd, std::size_t size, const std::function<int()>& call) {
  // A request cut by the channel window would let the next one's bytes into its middle.
  if (!room(sftp, size)) return call();
  return push(s, sftp, fd, call);
}

bool room(LIBSSH2_SFTP* sftp, std::size_t size) { return window(sftp) >= size + SLACK; }

int push(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, int fd, const std::function<int()>& call) {
  int rc;
  bool sent;
  {
    ReadsHeld held(s);
    // With nothing read no window adjustment comes in, so a smaller window means the request
    // went out.
    const std::size_t before = window(sftp);
    rc = call();
    while (pending(rc) && half_sent(s)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      rc = call();
    }
    sent = window(sftp) < before;
  }
  // A key exchange the server began holds every request back, and libssh2 keeps the held one
  // half made: the next request would go out under its header. It is finished first, blocking.
  if (pending(rc) && !sent) rc = call();
  return rc;
}

int poll(LIBSSH2_SESSION* s, const std::function<int()>& call) {
  NonBlocking nb(s);
  return call();
}

}  // namespace varnel_core::sftp::ahead
