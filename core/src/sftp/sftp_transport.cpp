/*
 * Builds a logged-in SFTP connection and carries out its folder, rename, permission, command and
 * server-side copy requests. The free connect picks a direct stream or a jump-host tunnel, and
 * SftpTransport::connect takes that stream through handshake, host-key check and login before it
 * opens the SFTP channel. Requests lock the session's mutex for their library calls, since one
 * libssh2 session cannot serve two threads at once. Helpers such as stat, open_file and
 * request_error take no lock and expect the caller to hold it. Teardown runs from the inside out:
 * pending closes, SFTP channel, session, tunnel.
 */
#include "sftp/sftp_transport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/file_io.hpp"
#include "lib/handles.hpp"
#include "lib/text.hpp"
#include "net/tcp.hpp"
#include "sftp/auth.hpp"
#include "sftp/host_keys.hpp"
#include "sftp/sftp_handle.hpp"

namespace varnel_core::sftp {
namespace fs = std::filesystem;
namespace {

// Each link followed costs a round trip, so a folder full of links would list slowly. Links past
// the 64th in a listing are still listed, but with the link's own size and not marked as folders.
constexpr int MAX_LINKS_FOLLOWED = 64;

// The "ls" mark of a device, pipe or socket; 0 for any other type.
char special_mark(unsigned long type) {
  // Expects the type bits alone, already masked with TYPE_MASK.
  switch (type) {
    case 0020000: return 'c';
    case 0060000: return 'b';
    case 0010000: return 'p';
    case 0140000: return 's';
    default: return 0;
  }
}

// Names a hostile server could use to reach outside the folder being listed.
bool unsafe_name(const std::string& raw) {
  // An empty name or "." would address the folder itself, ".." its parent, and a slash some other
  // folder. A NUL would cut the path short wherever it is used as a C string.
  return raw.empty() || raw == "." || raw == ".." || raw.find('/') != std::string::npos ||
         raw.find('\0') != std::string::npos;
}

// The root keeps a single slash: "/" and "a" give "/a", "/x" and "a" give "/x/a".
std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

Result<std::unique_ptr<SftpTransport>> SftpTransport::connect(const Credentials& creds, net::Socket stream,
                                                              std::optional<jump::Tunnel> tunnel,
                                                              std::chrono::milliseconds call_limit) {
  // On every failure below the session and stream go first, then the tunnel (a parameter) stops.
  auto created = Session::create(std::move(stream), call_limit);
  if (!created) return std::move(created).error();
  std::unique_ptr<Session> s = std::move(created).value();
  // The order is binding: the host key can be checked only after the key exchange, and must be
  // accepted before any credentials are sent.
  VARNEL_TRY(handshake(*s, creds.host, creds.port, call_limit));
  VARNEL_TRY(verify_host_key(*s, creds));
  VARNEL_TRY(authenticate(*s, creds.username, creds.auth));
  // Taken only now because handshake locks the same mutex, which is not recursive. Being declared
  // after `s`, the lock is released before the session is freed on an early return.
  std::unique_lock<std::mutex> lk(s->lock());
  if (!libssh2_userauth_authenticated(s->get())) return Error::auth("authentication rejected");
  // 0 means no limit: after login a request may take as long as the server needs.
  libssh2_session_set_timeout(s->get(), 0);
  // Asks for a reply to each keepalive, at most one every 30 seconds. libssh2 sends none by
  // itself; keepalive() below does.
  libssh2_keepalive_config(s->get(), 1, 30);
  LIBSSH2_SFTP* sftp = libssh2_sftp_init(s->get());
  if (!sftp) return Error::protocol(s->last_error().text());
  lk.unlock();
  return std::unique_ptr<SftpTransport>(new SftpTransport(std::move(s), sftp, std::move(tunnel)));
}

// Every step still talks to the server, so each layer goes before the one that carries it. Left to
// the members' own destructors, tunnel_ would go first, being declared after session_, and freeing
// the session would have no connection to write to.
SftpTransport::~SftpTransport() {
  {
    std::lock_guard<std::mutex> g(session_->lock());
    reap_closes(true);
    libssh2_sftp_shutdown(sftp_);
  }
  session_.reset();
  tunnel_.reset();
}

// Call it straight after the failed call, as both error sources keep only the latest. A protocol
// error means the server answered with a status, such as 2 for "[SFTP(2)] no such file"; anything
// else is a session error. A full disk and an exceeded quota are marked as lack of room.
Error SftpTransport::request_error() {
  if (libssh2_session_last_errno(session_->get()) == LIBSSH2_ERROR_SFTP_PROTOCOL) {
    const unsigned long st = libssh2_sftp_last_error(sftp_);
    Error e = Error::protocol(LibError{true, static_cast<long>(st), sftp_status_text(st)}.text());
    if (st == LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM || st == LIBSSH2_FX_QUOTA_EXCEEDED)
      return transport::no_space(std::move(e));
    return e;
  }
  return Error::protocol(session_->last_error().text());
}

// The time taken is kept in the handle as an estimate of the round trip; read_range sizes its
// reads by it.
Result<SftpTransport::Handle> SftpTransport::open_file(const std::string& path, unsigned long flags, long mode) {
  const auto start = std::chrono::steady_clock::now();
  LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), flags, mode,
                                                LIBSSH2_SFTP_OPENFILE);
  if (!h) return request_error();
  return Handle(h, std::chrono::steady_clock::now() - start);
}

Result<LIBSSH2_SFTP_ATTRIBUTES> SftpTransport::stat(const std::string& path) {
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), LIBSSH2_SFTP_STAT, &a) != 0)
    return request_error();
  return a;
}

Result<std::vector<Entry>> SftpTransport::list_dir(const std::string& path) {
  std::lock_guard<std::mutex> g(session_->lock());
  // False until the end is reached, so a listing that fails midway does not pass for a complete
  // one.
  listing_complete_ = false;
  LIBSSH2_SFTP_HANDLE* raw =
      libssh2_sftp_open_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
  if (!raw) return request_error();
  Handle dir(raw);
  bool complete = true;
  std::vector<Entry> entries;
  std::vector<char> name(64 * 1024);
  int followed = 0;
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES a{};
    const int rc = libssh2_sftp_readdir_ex(dir.h, name.data(), name.size(), nullptr, 0, &a);
    // The name buffer doubles from 64 KiB up to 4 MiB; a name too long even for that fails the
    // listing through the check below.
    if (rc == LIBSSH2_ERROR_BUFFER_TOO_SMALL && name.size() < (1u << 22)) {
      name.resize(name.size() * 2);
      continue;
    }
    if (rc < 0) return request_error();
    // 0 is both the end and an entry with an empty name; only the end comes without attributes.
    if (rc == 0 && a.flags == 0) break;
    const std::string raw_name(name.data(), static_cast<std::size_t>(rc));
    if (raw_name == "." || raw_name == "..") continue;
    // Names no request can address again; what else the folder holds is still listed.
    if (unsafe_name(raw_name)) {
      complete = false;
      continue;
    }
    Entry e;
    // The server's bytes, UTF-8 or not: every later request addresses the entry by them.
    e.name = raw_name;
    // Without permissions the type is unknown, and the entry is listed as neither link, folder nor
    // special file.
    const bool has_perms = a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS;
    if (has_perms && (a.permissions & TYPE_MASK) == TYPE_LINK) {
      e.is_symlink = true;
      e.perms = perm_string(static_cast<std::uint32_t>(a.permissions));
      if (followed < MAX_LINKS_FOLLOWED) {
        ++followed;
        // A link whose target cannot be read, such as a dangling one, stays in the listing as a
        // link that is no folder. Its time and owner below are the link's own.
        auto target = stat(join(path, raw_name));
        if (target) {
          e.is_dir = (target->flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (target->permissions & TYPE_MASK) == TYPE_DIR;
          e.size = known_size(*target);
        }
      } else {
        e.size = known_size(a);
      }
    } else {
      e.is_dir = has_perms && (a.permissions & TYPE_MASK) == TYPE_DIR;
      if (has_perms) e.special = special_mark(a.permissions & TYPE_MASK);
      e.size = known_size(a);
      if (has_perms) e.perms = perm_string(static_cast<std::uint32_t>(a.permissions));
    }
    if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) e.mtime = static_cast<std::int64_t>(a.mtime);
    if (a.flags & LIBSSH2_SFTP_ATTR_UIDGID) {
      e.uid = static_cast<std::uint32_t>(a.uid);
      e.gid = static_cast<std::uint32_t>(a.gid);
    }
    entries.push_back(std::move(e));
  }
  listing_complete_ = complete;
  return entries;
}

Status SftpTransport::mkdir(const std::string& path) {
  std::lock_guard<std::mutex> g(session_->lock());
  if (libssh2_sftp_mkdir_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), 0755) != 0)
    return request_error();
  return {};
}

Status SftpTransport::remove_file(const std::string& path) {
  std::lock_guard<std::mutex> g(session_->lock());
  if (libssh2_sftp_unlink_ex(sftp_, path.data(), static_cast<unsigned int>(path.size())) != 0) return request_error();
  return {};
}

Status SftpTransport::remove_dir(const std::string& path) {
  std::lock_guard<std::mutex> g(session_->lock());
  if (libssh2_sftp_rmdir_ex(sftp_, path.data(), static_cast<unsigned int>(path.size())) != 0) return request_error();
  return {};
}

Status SftpTransport::rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> g(session_->lock());
  return rename_raw(from, to);
}

Status SftpTransport::set_permissions(const std::string& path, std::uint32_t mode) {
  std::lock_guard<std::mutex> g(session_->lock());
  LIBSSH2_SFTP_ATTRIBUTES a{};
  // Only the permissions flag is set, so the server leaves size, owner and times alone.
  a.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  a.permissions = mode;
  if (libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), LIBSSH2_SFTP_SETSTAT, &a) != 0)
    return request_error();
  return {};
}

Status SftpTransport::keepalive() {
  std::lock_guard<std::mutex> g(session_->lock());
  int next = 0;
  libssh2_keepalive_send(session_->get(), &next);  // failure ignored: the stat decides
  // Sending a keepalive does not show that the server is alive; the stat has to wait for an
  // answer.
  if (!stat(".")) return request_error();
  return {};
}

Result<std::string> SftpTransport::home_folder() {
  std::lock_guard<std::mutex> g(session_->lock());
  char buf[4096];
  // Resolves ".", which on a fresh SFTP channel is the folder the server starts the user in. The
  // length comes from the return value, so no terminator is needed.
  const int n = libssh2_sftp_symlink_ex(sftp_, ".", 1, buf, sizeof buf - 1, LIBSSH2_SFTP_REALPATH);
  if (n < 0) return request_error();
  return std::string(buf, static_cast<std::size_t>(n));
}

// Holds the lock until the command ends, so other requests on this connection wait for it. A
// command that fails is still a result, with its exit code; errors are for the channel and for
// output that is not UTF-8.
Result<ExecResult> SftpTransport::exec_command(const std::string& command, const std::string& input) {
  std::lock_guard<std::mutex> g(session_->lock());
  LIBSSH2_SESSION* s = session_->get();
  struct ChannelFree {
    void operator()(LIBSSH2_CHANNEL* c) const { libssh2_channel_free(c); }
  };
  std::unique_ptr<LIBSSH2_CHANNEL, ChannelFree> ch(libssh2_channel_open_session(s));
  if (!ch) return Error::protocol(session_->last_error().text());
  if (libssh2_channel_process_startup(ch.get(), "exec", 4, command.data(), static_cast<unsigned int>(command.size())) !=
      0)
    return Error::protocol(session_->last_error().text());

  // The input is written and both streams are read together: a command that fills one must not
  // stall on the others.
  ExecResult out;
  // Declared after the channel, so it is destroyed first: an early return is back in blocking mode
  // before the channel is freed, and freeing may have to wait for the server.
  struct Blocking {
    LIBSSH2_SESSION* s;
    ~Blocking() { libssh2_session_set_blocking(s, 1); }
  } restore{s};
  libssh2_session_set_blocking(s, 0);
  std::vector<char> buf(64 * 1024);
  std::size_t sent = 0;
  bool input_ended = false;
  bool done[2] = {false, false};
  std::string* sinks[2] = {&out.stdout, &out.stderr};
  while (!done[0] || !done[1]) {
    bool moved = false;
    if (!input_ended) {
      if (sent < input.size()) {
        // At most 32 KiB per turn, so that a large input leaves room for reading output in
        // between.
        const ssize_t n =
            libssh2_channel_write(ch.get(), input.data() + sent, std::min<std::size_t>(input.size() - sent, 32768));
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
          moved = true;
        } else if (n != LIBSSH2_ERROR_EAGAIN && n != 0) {
          return Error::io(session_->last_error().text());
        }
      }
      // Tells the command its input is over; with empty input this happens on the first turn. If
      // libssh2 cannot send it yet, the next turn tries again.
      if (sent == input.size()) {
        const int rc = libssh2_channel_send_eof(ch.get());
        if (rc == 0) {
          input_ended = moved = true;
        } else if (rc != LIBSSH2_ERROR_EAGAIN) {
          return Error::io(session_->last_error().text());
        }
      }
    }
    for (int stream = 0; stream < 2; ++stream) {
      if (done[stream]) continue;
      const ssize_t n = libssh2_channel_read_ex(ch.get(), stream, buf.data(), buf.size());
      if (n > 0) {
        sinks[stream]->append(buf.data(), static_cast<std::size_t>(n));
        moved = true;
      } else if (n == 0) {
        // 0 bytes may just mean nothing for this stream yet, so only the channel's end finishes
        // it.
        if (libssh2_channel_eof(ch.get())) done[stream] = true;
      } else if (n != LIBSSH2_ERROR_EAGAIN) {
        return Error::io(session_->last_error().text());
      }
    }
    // Waits only after a turn in which nothing moved, to avoid spinning. The second is a limit on
    // one wait, not on the command.
    if (!moved && (!done[0] || !done[1])) session_->wait_socket(1000);
  }
  libssh2_session_set_blocking(s, 1);
  // The exit status may arrive after the last output, so it is read only once the server has
  // closed the channel.
  if (libssh2_channel_close(ch.get()) != 0 || libssh2_channel_wait_closed(ch.get()) != 0)
    return Error::protocol(session_->last_error().text());
  char* signal = nullptr;
  std::size_t signal_len = 0;
  libssh2_channel_get_exit_signal(ch.get(), &signal, &signal_len, nullptr, nullptr, nullptr, nullptr);
  if (signal) {
    // Ended by a signal: no exit status, and never reported as success.
    libssh2_free(s, signal);
    out.exit_code = -1;
  } else {
    out.exit_code = libssh2_channel_get_exit_status(ch.get());
  }
  // Checked on the whole output, because a read can end in the middle of a multi-byte character.
  if (!valid_utf8(out.stdout) || !valid_utf8(out.stderr)) return Error::io("command output is not valid UTF-8");
  return out;
}

// The data comes down to this client and goes back up over the same session, one handle reading
// while the other writes. The target is emptied on opening. No size is asked for and no progress
// reported, hence the 0 total and the null.
Result<std::uint64_t> SftpTransport::copy_file(const std::string& from, const std::string& to) {
  Lock lk(session_->lock());
  auto src = open_file(from, LIBSSH2_FXF_READ, 0);
  if (!src) return std::move(src).error();
  auto dst = open_file(to, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
  if (!dst) return std::move(dst).error();
  LIBSSH2_SFTP_HANDLE* in = src->h;
  auto reader = [this, in](char* p, std::size_t cap) -> Result<std::size_t> {
    const ssize_t n = libssh2_sftp_read(in, p, cap);
    if (n < 0) return Error::io(session_->last_error().text());
    return static_cast<std::size_t>(n);
  };
  return send_stream(lk, reader, *dst, 0, 0, nullptr);
}

Status SftpTransport::disconnect() {
  std::lock_guard<std::mutex> g(session_->lock());
  // Replies to earlier closes can no longer be read once the session has disconnected.
  reap_closes(true);
  libssh2_session_disconnect_ex(session_->get(), SSH_DISCONNECT_BY_APPLICATION, "bye", "");
  return {};
}

Result<TransportPtr> connect(const Credentials& creds) {
  if (creds.jump) {
    auto opened = jump::open(*creds.jump, creds.host, creds.port);
    if (!opened) return std::move(opened).error();
    auto t = SftpTransport::connect(creds, std::move(opened->stream), std::move(opened->tunnel));
    if (!t) return std::move(t).error();
    return TransportPtr(std::move(t).value());
  }
  auto stream = net::tcp_connect(creds.host, creds.port);
  if (!stream) return std::move(stream).error();
  auto t = SftpTransport::connect(creds, std::move(stream).value(), std::nullopt);
  if (!t) return std::move(t).error();
  return TransportPtr(std::move(t).value());
}

}  // namespace varnel_core::sftp
