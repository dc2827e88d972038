#include "sftp/ahead.hpp"

namespace varnel_core::sftp::ahead {
namespace {

// libssh2 cuts writes into requests of this much data, each with a header of 25 bytes and the handle.
constexpr std::size_t WRITE_CHUNK = 30000;
constexpr std::size_t WRITE_HEADER = 25;
// Room kept beyond a small request's own size: handles and paths are counted in it.
constexpr std::size_t SLACK = 1024;
// Off: under load a reply read after requests sent ahead came back as libssh2's "would block"
// (Session -37) from a blocking call, failing uploads; every request now waits for its reply
// until that is understood.
constexpr bool SEND_AHEAD = false;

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

bool socket_took_all(LIBSSH2_SESSION* s) {
  return !(libssh2_session_block_directions(s) & LIBSSH2_SESSION_BLOCK_OUTBOUND);
}

}  // namespace

int send(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, std::size_t size, const std::function<int()>& call) {
  // A request cut by the channel window would let the next one's bytes into its middle.
  if (!SEND_AHEAD || window(sftp) < size + SLACK) return call();
  int rc;
  {
    NonBlocking nb(s);
    rc = call();
  }
  // Part of it still waits for the socket: nothing else may be sent before the rest.
  if (rc == LIBSSH2_ERROR_EAGAIN && !socket_took_all(s)) rc = call();
  return rc;
}

long write(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* h, const char* p, std::size_t n, bool first,
           bool& all_out) {
  all_out = false;
  if (!SEND_AHEAD) return libssh2_sftp_write(h, p, n);
  const std::size_t before = window(sftp);
  ssize_t w;
  {
    NonBlocking nb(s);
    w = libssh2_sftp_write(h, p, n);
  }
  if (w != LIBSSH2_ERROR_EAGAIN) return w;
  // Out whole only if the channel took at least every byte of every request: a request cut short
  // by the channel's packet size or window would show fewer. Only a first write can be counted so.
  const std::size_t requests = (n + WRITE_CHUNK - 1) / WRITE_CHUNK;
  const std::size_t after = window(sftp);
  all_out =
      first && socket_took_all(s) && after > 0 && before >= after && before - after >= n + requests * WRITE_HEADER;
  return 0;
}

}  // namespace varnel_core::sftp::ahead
