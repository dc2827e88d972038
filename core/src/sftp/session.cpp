/*
 * Creates, negotiates and frees a libssh2 session on a TCP stream, and turns library errors into
 * messages. A session starts in create, which sets blocking mode and the call limit, and then goes
 * through handshake, which must set its algorithm preferences before the key exchange reads them.
 * handshake takes the session's lock itself, so its caller must not hold it. last_error and
 * wait_socket take no lock and rely on the caller's.
 */
#include "sftp/session.hpp"

#include <poll.h>

#include <mutex>
#include <string>
#include <vector>

#include "sftp/host_keys.hpp"

namespace varnel_core::sftp {
namespace {

// Applies to each blocking library call during teardown. It is needed because
// SftpTransport::connect lifts the limit altogether after login.
constexpr long CLOSE_LIMIT_MS = 5000;

// libssh2_init is not thread-safe, and sessions may be created on several threads at once;
// call_once makes later callers wait until the first has finished.
void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

// The AES-GCM ciphers first, then the rest in libssh2's own order: they run in OpenSSL's
// hardware-assisted code, while libssh2's ChaCha20-Poly1305 is plain C and costs several times
// the processor time per byte.
std::string cipher_preference(LIBSSH2_SESSION* s) {
  const char** algs = nullptr;
  const int n = libssh2_session_supported_algs(s, LIBSSH2_METHOD_CRYPT_CS, &algs);
  // An empty answer makes handshake leave libssh2's own cipher order in place.
  if (n <= 0) return {};
  std::vector<std::string> first, rest;
  for (int i = 0; i < n; ++i) {
    const std::string a = algs[i];
    (a.find("-gcm@") != std::string::npos ? first : rest).push_back(a);
  }
  libssh2_free(s, algs);
  std::string list;
  // Order within each group is kept: a, b-gcm@x, c becomes "b-gcm@x,a,c". Ciphers are only moved,
  // not dropped, so a server without GCM can still agree on one.
  for (const auto* part : {&first, &rest})
    for (const std::string& a : *part) list += (list.empty() ? "" : ",") + a;
  return list;
}

}  // namespace

// The status number is the index into the table, so the order of the texts matters. 0 and anything
// above 21 give "unknown error".
std::string sftp_status_text(unsigned long status) {
  static const char* const texts[] = {"",
                                      "end of file",
                                      "no such file",
                                      "permission denied",
                                      "failure",
                                      "bad message",
                                      "no connection",
                                      "connection lost",
                                      "operation unsupported",
                                      "invalid handle",
                                      "no such path",
                                      "file already exists",
                                      "file is write protected",
                                      "no media available",
                                      "no space on filesystem",
                                      "quota exceeded",
                                      "unknown principal",
                                      "lock conflict",
                                      "directory not empty",
                                      "not a directory",
                                      "invalid filename",
                                      "link loop"};
  if (status >= 1 && status <= 21) return texts[status];
  return "unknown error";
}

std::string LibError::text() const {
  return std::string("[") + (sftp ? "SFTP(" : "Session(") + std::to_string(code) + ")] " + message;
}

Result<std::unique_ptr<Session>> Session::create(net::Socket stream, std::chrono::milliseconds call_limit) {
  init_library_once();
  LIBSSH2_SESSION* s = libssh2_session_init();
  if (!s) return Error::connection(LibError{false, LIBSSH2_ERROR_ALLOC, "unable to create an SSH session"}.text());
  // From here the Session owns both the library session and the stream, so its destructor cleans
  // up on any later exit.
  std::unique_ptr<Session> session(new Session(s, std::move(stream)));
  libssh2_session_set_blocking(s, 1);
  libssh2_session_set_timeout(s, static_cast<long>(call_limit.count()));
  return session;
}

Session::~Session() {
  // Freeing closes open channels, which waits for the server: blocking, but bounded, so a
  // dead peer cannot hold the caller.
  libssh2_session_set_blocking(s_, 1);
  libssh2_session_set_timeout(s_, CLOSE_LIMIT_MS);
  libssh2_session_free(s_);
  // stream_ closes after the session is gone.
}

// Must follow the failed call directly, before another library call replaces the error. The text
// stays libssh2's own (the last argument is 0), so it is copied and not freed.
LibError Session::last_error() const {
  char* msg = nullptr;
  int len = 0;
  const int code = libssh2_session_last_error(s_, &msg, &len, 0);
  return {false, code, msg && len > 0 ? std::string(msg, static_cast<std::size_t>(len)) : std::string()};
}

// Poll's result is not needed: callers try their library call again whether the socket became
// ready or the time ran out. With no direction reported it waits for input, as poll with no events
// would notice only errors and hang-ups.
void Session::wait_socket(int timeout_ms) const {
  const int dir = libssh2_session_block_directions(s_);
  pollfd p{stream_.get(), 0, 0};
  if (dir & LIBSSH2_SESSION_BLOCK_INBOUND) p.events |= POLLIN;
  if (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) p.events |= POLLOUT;
  if (p.events == 0) p.events = POLLIN;
  ::poll(&p, 1, timeout_ms);
}

// Only a timeout gets the friendlier sentence, with whole seconds: 30000 ms reads "30 s", 1500 ms
// reads "1 s".
std::string login_stalled(const LibError& e, std::chrono::milliseconds call_limit) {
  if (!e.sftp && e.code == LIBSSH2_ERROR_TIMEOUT)
    return "the server accepted the connection but did not complete the SSH handshake within " +
           std::to_string(call_limit.count() / 1000) + " s";
  return e.text();
}

Status handshake(Session& s, const std::string& host, std::uint16_t port, std::chrono::milliseconds call_limit) {
  std::lock_guard<std::mutex> g(s.lock());
  const std::string pref = host_key_preference(s, host, port);
  if (!pref.empty()) libssh2_session_method_pref(s.get(), LIBSSH2_METHOD_HOSTKEY, pref.c_str());
  if (const std::string ciphers = cipher_preference(s.get()); !ciphers.empty()) {
    // CS is client to server and SC the reverse; each direction is negotiated separately, so both
    // need the list.
    libssh2_session_method_pref(s.get(), LIBSSH2_METHOD_CRYPT_CS, ciphers.c_str());
    libssh2_session_method_pref(s.get(), LIBSSH2_METHOD_CRYPT_SC, ciphers.c_str());
  }
  if (libssh2_session_handshake(s.get(), s.fd()) != 0)
    return Error::connection(login_stalled(s.last_error(), call_limit));
  return {};
}

}  // namespace varnel_core::sftp
