#include "sftp/ahead.hpp"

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

}  // namespace

int send(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, std::size_t size, const std::function<int()>& call) {
  // A request cut by the channel window would let the next one's bytes into its middle.
  if (window(sftp) < size + SLACK) return call();
  int rc;
  {
    NonBlocking nb(s);
    rc = call();
  }
  if (pending(rc) && half_sent(s)) rc = call();
  return rc;
}

}  // namespace varnel_core::sftp::ahead
