#include "sftp/sftp_transport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/file_io.hpp"
#include "lib/handles.hpp"
#include "lib/text.hpp"
#include "net/tcp.hpp"
#include "sftp/ahead.hpp"
#include "sftp/auth.hpp"
#include "sftp/host_keys.hpp"
#include "sftp/sftp_handle.hpp"
#include "transport/connect.hpp"

namespace varnel_core::sftp {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t PIECE = 512 * 1024;
// Unacknowledged upload data kept in flight, so the pipe does not drain after every piece.
constexpr std::size_t UPLOAD_WINDOW = 4 * PIECE;
constexpr std::size_t UPLOAD_BUFFER = 3 * UPLOAD_WINDOW;
// What a download asks for once it has all the bytes the file's size promised: the end of file,
// or the first bytes of a file that has grown since.
constexpr std::size_t END_PROBE = 4096;
constexpr int MAX_LINKS_FOLLOWED = 64;
constexpr long RENAME_FLAGS = LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;
constexpr unsigned long TYPE_MASK = 0170000, TYPE_DIR = 0040000, TYPE_LINK = 0120000;

// The "ls" mark of a device, pipe or socket; 0 for any other type.
char special_mark(unsigned long type) {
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
  return raw.empty() || raw == "." || raw == ".." || raw.find('/') != std::string::npos ||
         raw.find('\0') != std::string::npos;
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

void set_local_mtime(int fd, const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
  if (!(attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME)) return;
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(attrs.mtime);
  times[1].tv_nsec = 0;
  ::futimens(fd, times);  // failure ignored
}

std::uint64_t known_size(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  return (a.flags & LIBSSH2_SFTP_ATTR_SIZE) ? a.filesize : 0;
}

}  // namespace

// What follows an upload's last byte: one setstat of the file with the times (and the mode), then
// the close of its handle. Both may go out behind the data, before its acknowledgements have come.
// The setstat names the path, so its reply can be read after the handle is gone.
struct SftpTransport::Closing {
  std::string path;
  LIBSSH2_SFTP_ATTRIBUTES attrs{};    // flags 0: nothing to set
  bool tried = false;                 // the last write was sent without waiting
  int set_rc = LIBSSH2_ERROR_EAGAIN;  // EAGAIN: not sent, or sent with its reply still to read
  bool set_sent = false;
  int close_rc = LIBSSH2_ERROR_EAGAIN;  // likewise for the close
};

Result<std::unique_ptr<SftpTransport>> SftpTransport::connect(const Credentials& creds, net::Socket stream,
                                                              std::optional<jump::Tunnel> tunnel,
                                                              std::chrono::milliseconds call_limit) {
  // On every failure below the session and stream go first, then the tunnel (a parameter) stops.
  auto created = Session::create(std::move(stream), call_limit);
  if (!created) return std::move(created).error();
  std::unique_ptr<Session> s = std::move(created).value();
  VARNEL_TRY(handshake(*s, creds.host, creds.port, call_limit));
  VARNEL_TRY(verify_host_key(*s, creds));
  VARNEL_TRY(authenticate(*s, creds.username, creds.auth));
  std::unique_lock<std::mutex> lk(s->lock());
  if (!libssh2_userauth_authenticated(s->get())) return Error::auth("authentication rejected");
  libssh2_session_set_timeout(s->get(), 0);
  libssh2_keepalive_config(s->get(), 1, 30);
  LIBSSH2_SFTP* sftp = libssh2_sftp_init(s->get());
  if (!sftp) return Error::protocol(s->last_error().text());
  lk.unlock();
  return std::unique_ptr<SftpTransport>(new SftpTransport(std::move(s), sftp, std::move(tunnel)));
}

SftpTransport::~SftpTransport() {
  {
    std::lock_guard<std::mutex> g(session_->lock());
    libssh2_sftp_shutdown(sftp_);
  }
  session_.reset();
  tunnel_.reset();
}

Error SftpTransport::request_error() {
  if (libssh2_session_last_errno(session_->get()) == LIBSSH2_ERROR_SFTP_PROTOCOL) {
    const unsigned long st = libssh2_sftp_last_error(sftp_);
    return Error::protocol(LibError{true, static_cast<long>(st), sftp_status_text(st)}.text());
  }
  return Error::protocol(session_->last_error().text());
}

Result<SftpTransport::Handle> SftpTransport::open_file(const std::string& path, unsigned long flags, long mode) {
  LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), flags, mode,
                                                LIBSSH2_SFTP_OPENFILE);
  if (!h) return request_error();
  return Handle(h);
}

Result<LIBSSH2_SFTP_ATTRIBUTES> SftpTransport::stat(const std::string& path) {
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), LIBSSH2_SFTP_STAT, &a) != 0)
    return request_error();
  return a;
}

Status SftpTransport::rename_raw(const std::string& from, const std::string& to) {
  if (libssh2_sftp_rename_ex(sftp_, from.data(), static_cast<unsigned int>(from.size()), to.data(),
                             static_cast<unsigned int>(to.size()), RENAME_FLAGS) != 0)
    return request_error();
  return {};
}

Status SftpTransport::posix_rename(const std::string& from, const std::string& to) {
  if (libssh2_sftp_posix_rename_ex(sftp_, from.data(), from.size(), to.data(), to.size()) != 0) return request_error();
  return {};
}

// Puts the finished temporary file in the target's place.
Status SftpTransport::replace_with(const std::string& temp, const std::string& target) {
  Status first = rename_raw(temp, target);
  if (first) return first;
  return replace_refused(temp, target, std::move(first));
}

// The rest of replace_with once the plain rename was refused with `first`.
Status SftpTransport::replace_refused(const std::string& temp, const std::string& target, Status first) {
  auto existing = stat(target);
  if (!existing || (existing->flags & LIBSSH2_SFTP_ATTR_PERMISSIONS && (existing->permissions & TYPE_MASK) == TYPE_DIR))
    return first;
  // One atomic step where the server offers it: the target never goes missing.
  if (posix_rename(temp, target)) return {};
  const std::string aside = upload_temp_name(target);
  if (!rename_raw(target, aside)) return first;
  Status moved = rename_raw(temp, target);
  if (moved) {
    libssh2_sftp_unlink_ex(sftp_, aside.data(), static_cast<unsigned int>(aside.size()));
    return {};
  }
  if (!rename_raw(aside, target)) leftovers_.push_back(aside);  // put the old file back
  return moved;
}

// Puts the temporary file over an existing file of the target's name: one request where the server
// replaces in one step, else the slower way.
Status SftpTransport::put_over(const std::string& temp, const std::string& target) {
  if (posix_rename(temp, target)) return {};
  return replace_with(temp, target);
}

// Renames without the overwrite flag, which every server version refuses when the target exists:
// for a target that was missing, nothing is replaced blind.
Status SftpTransport::rename_new(const std::string& temp, const std::string& target) {
  if (libssh2_sftp_rename_ex(sftp_, temp.data(), static_cast<unsigned int>(temp.size()), target.data(),
                             static_cast<unsigned int>(target.size()),
                             LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE) != 0)
    return request_error();
  return {};
}

// After rename_new was refused with `refused`: something has taken the name since the listing,
// and it is replaced as a known target would be, keeping its mode.
Status SftpTransport::new_refused(const std::string& temp, const std::string& target, Status refused) {
  auto now = stat(target);
  if (!now || ((now->flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (now->permissions & TYPE_MASK) == TYPE_DIR))
    return refused;
  if (now->flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
    LIBSSH2_SFTP_ATTRIBUTES mode{};
    mode.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
    mode.permissions = now->permissions & 07777;
    libssh2_sftp_stat_ex(sftp_, temp.data(), static_cast<unsigned int>(temp.size()), LIBSSH2_SFTP_SETSTAT, &mode);
  }
  return put_over(temp, target);
}

Result<std::vector<Entry>> SftpTransport::list_dir(const std::string& path) {
  std::lock_guard<std::mutex> g(session_->lock());
  LIBSSH2_SFTP_HANDLE* raw =
      libssh2_sftp_open_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
  if (!raw) return request_error();
  Handle dir(raw);
  std::vector<Entry> entries;
  std::vector<char> name(64 * 1024);
  int followed = 0;
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES a{};
    const int rc = libssh2_sftp_readdir_ex(dir.h, name.data(), name.size(), nullptr, 0, &a);
    if (rc == LIBSSH2_ERROR_BUFFER_TOO_SMALL && name.size() < (1u << 22)) {
      name.resize(name.size() * 2);
      continue;
    }
    if (rc < 0) return request_error();
    // 0 is both the end and an entry with an empty name; only the end comes without attributes.
    if (rc == 0 && a.flags == 0) break;
    const std::string raw_name(name.data(), static_cast<std::size_t>(rc));
    if (unsafe_name(raw_name)) continue;
    Entry e;
    // The server's bytes, UTF-8 or not: every later request addresses the entry by them.
    e.name = raw_name;
    const bool has_perms = a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS;
    if (has_perms && (a.permissions & TYPE_MASK) == TYPE_LINK) {
      e.is_symlink = true;
      e.perms = perm_string(static_cast<std::uint32_t>(a.permissions));
      if (followed < MAX_LINKS_FOLLOWED) {
        ++followed;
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
  return entries;
}

// Copies the remote file into `fd` in 512 KiB pieces, one progress call per piece.
// `lk` holds the session lock; it is let go only while the callback runs.
Result<std::uint64_t> SftpTransport::receive_file(Lock& lk, Handle& h, int fd, std::uint64_t done,
                                                  const LIBSSH2_SFTP_ATTRIBUTES& attrs, const Progress& progress) {
  const bool sized = attrs.flags & LIBSSH2_SFTP_ATTR_SIZE;
  const std::uint64_t total = known_size(attrs);
  // libssh2 keeps about four times each read's length in flight. Asking for no more than the
  // file still holds spares a small file dozens of read requests that all answer end-of-file;
  // once the file proves longer than its size said, every read asks for the whole rest again.
  bool grown = false;
  // Left uninitialised: a small file should not pay for clearing a whole piece.
  const auto buf = std::make_unique_for_overwrite<char[]>(PIECE);
  std::uint64_t count = 0;
  for (bool end = false; !end;) {
    std::size_t filled = 0;
    while (filled < PIECE) {
      const std::uint64_t at = done + count + filled;
      std::size_t ask = PIECE - filled;
      if (sized && !grown)
        ask = static_cast<std::size_t>(std::min<std::uint64_t>(ask, at < total ? total - at : END_PROBE));
      const ssize_t n = libssh2_sftp_read(h.h, buf.get() + filled, ask);
      if (n < 0) return Error::io(session_->last_error().text());
      if (n == 0) {
        end = true;
        break;
      }
      filled += static_cast<std::size_t>(n);
      if (done + count + filled > total) grown = true;
    }
    if (filled == 0) break;
    VARNEL_TRY(write_all(fd, buf.get(), filled));
    count += filled;
    lk.unlock();
    const bool go = progress(done + count, total);
    lk.lock();
    if (!go) return Error::cancelled();
  }
  return count;
}

// Sends everything `read` delivers, keeping up to UPLOAD_WINDOW bytes in flight; one progress
// call per 512 KiB piece the server has acknowledged.
Result<std::uint64_t> SftpTransport::send_stream(Lock& lk, const transport::Reader& read, Handle& h, std::uint64_t done,
                                                 std::uint64_t total, const Progress* progress, Closing* closing) {
  // The bytes in flight stay in one run from `head`; room for several windows behind them means
  // they are moved to the front only after several windows have gone, not after every reply.
  // Left uninitialised, so a small file touches only the pages it fills.
  const auto buf = std::make_unique_for_overwrite<char[]>(UPLOAD_BUFFER);
  std::size_t head = 0, tail = 0;
  bool eof = false;
  std::uint64_t acked = 0, reported = 0;
  bool first = true;
  for (;;) {
    // Whole pieces only: fewer, larger reads of the source.
    while (!eof && tail - head + PIECE <= UPLOAD_WINDOW) {
      if (UPLOAD_BUFFER - tail < PIECE) {
        std::memmove(buf.get(), buf.get() + head, tail - head);
        tail -= head;
        head = 0;
      }
      auto n = read(buf.get() + tail, PIECE);
      if (!n) return std::move(n).error();
      if (*n == 0)
        eof = true;
      else
        tail += *n;
    }
    if (head == tail) break;
    // libssh2 remembers what of this buffer is already in flight and sends only the rest.
    ssize_t w;
    if (closing && eof && !closing->tried) {
      // The last bytes: the closing requests may follow them without waiting for their replies.
      closing->tried = true;
      bool all_out = false;
      w = ahead::write(session_->get(), sftp_, h.h, buf.get() + head, tail - head, first, all_out);
      if (all_out) send_closing(h, *closing);
    } else {
      w = libssh2_sftp_write(h.h, buf.get() + head, tail - head);
    }
    first = false;
    if (w < 0) return Error::io(session_->last_error().text());
    head += static_cast<std::size_t>(w);
    acked += static_cast<std::uint64_t>(w);
    while (progress && (acked - reported >= PIECE || (eof && head == tail && acked > reported))) {
      reported += std::min<std::uint64_t>(PIECE, acked - reported);
      lk.unlock();
      const bool go = (*progress)(done + reported, total);
      lk.lock();
      if (!go) return Error::cancelled();
    }
  }
  return acked;
}

Result<std::uint64_t> SftpTransport::send_file(Lock& lk, int fd, Handle& h, std::uint64_t done, std::uint64_t total,
                                               const Progress* progress, Closing* closing) {
  return send_stream(
      lk, [fd](char* p, std::size_t n) { return read_some(fd, p, n); }, h, done, total, progress, closing);
}

void SftpTransport::send_closing(Handle& h, Closing& c) {
  LIBSSH2_SESSION* s = session_->get();
  if (c.attrs.flags) {
    c.set_rc = ahead::send(s, sftp_, c.path.size() + 64, [&] { return set_attrs(c); });
    c.set_sent = true;
  }
  c.close_rc = ahead::send(s, sftp_, 64, [&] { return libssh2_sftp_close_handle(h.h); });
  if (!ahead::pending(c.close_rc)) h.h = nullptr;  // closed already, and freed
}

int SftpTransport::set_attrs(Closing& c) {
  return libssh2_sftp_stat_ex(sftp_, c.path.data(), static_cast<unsigned int>(c.path.size()), LIBSSH2_SFTP_SETSTAT,
                              &c.attrs);
}

// Reads the replies of what went ahead, or sends now what did not go (the attributes only when the
// data is complete). Answers whether the attributes were set; `closed` whether the server
// confirmed the close. Every request sent is answered here, whatever failed before.
bool SftpTransport::finish_closing(Handle& h, Closing& c, bool data_ok, bool& closed) {
  // libssh2 clears the attributes of a successful setstat.
  const bool wanted = c.set_sent || c.attrs.flags != 0;
  if (ahead::pending(c.set_rc) && (c.set_sent || (data_ok && wanted))) c.set_rc = set_attrs(c);
  if (ahead::pending(c.close_rc)) {
    c.close_rc = libssh2_sftp_close_handle(h.h);
    h.h = nullptr;
  }
  closed = c.close_rc == 0;
  return wanted && c.set_rc == 0;
}

Result<std::uint64_t> SftpTransport::download_progress(const std::string& remote, const fs::path& local,
                                                       const Progress& progress) {
  Lock lk(session_->lock());
  auto h = open_file(remote, LIBSSH2_FXF_READ, 0);
  if (!h) return std::move(h).error();
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_fstat_ex(h->h, &attrs, 0) != 0) attrs.flags = 0;
  UniqueFd fd(::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return Error::io_os(errno);
  auto n = receive_file(lk, *h, fd.get(), 0, attrs, progress);
  if (!n) return n;
  set_local_mtime(fd.get(), attrs);
  return n;
}

namespace {

// The times a finished upload gets: the local file's modification time, when known and not
// before 1970.
LIBSSH2_SFTP_ATTRIBUTES stamp_of(const std::optional<struct stat>& local) {
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (!local || local->st_mtim.tv_sec < 0) return a;
  a.flags = LIBSSH2_SFTP_ATTR_ACMODTIME;
  a.atime = a.mtime = static_cast<unsigned long>(local->st_mtim.tv_sec);
  return a;
}

}  // namespace

Result<std::uint64_t> SftpTransport::upload_progress(const fs::path& local, const std::string& remote,
                                                     const Progress& progress) {
  return upload_hinted(local, remote, progress, UploadTarget{});
}

Result<std::uint64_t> SftpTransport::upload_hinted(const fs::path& local, const std::string& remote,
                                                   const Progress& progress, const UploadTarget& target) {
  UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::io_os(errno);
  std::optional<struct stat> meta;
  if (struct stat st{}; ::fstat(fd.get(), &st) == 0) meta = st;
  const bool atomic = ATOMIC_UPLOADS.load();
  leftovers_.clear();
  Lock lk(session_->lock());
  if (!atomic) return upload_direct(lk, fd.get(), meta, remote, progress);
  return upload_atomic(lk, fd.get(), meta, remote, progress, target);
}

Result<std::uint64_t> SftpTransport::upload_direct(Lock& lk, int fd, const std::optional<struct stat>& meta,
                                                   const std::string& remote, const Progress& progress) {
  const std::uint64_t total = meta ? static_cast<std::uint64_t>(meta->st_size) : 0;
  auto h = open_file(remote, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
  if (!h) return std::move(h).error();
  Closing c{remote, stamp_of(meta)};
  auto n = send_file(lk, fd, *h, 0, total, &progress, &c);
  bool closed = false;
  const bool stamped = finish_closing(*h, c, n.ok(), closed);
  if (!n) return n;
  lk.unlock();
  if (!stamped) stamp_remote_mtime(remote, meta);
  return n;
}

// The temporary file is private while it fills; with its last byte it gets the target's mode, or
// the mode of a created file when there is no target, so the file put in place is never private
// by mistake.
Result<std::uint64_t> SftpTransport::upload_atomic(Lock& lk, int fd, const std::optional<struct stat>& meta,
                                                   const std::string& remote, const Progress& progress,
                                                   const UploadTarget& target) {
  const std::uint64_t total = meta ? static_cast<std::uint64_t>(meta->st_size) : 0;
  const std::string temp = upload_temp_name(remote);
  // The target's stat goes out together with the creation of the temporary file.
  LIBSSH2_SFTP_ATTRIBUTES existing{};
  auto stat_target = [&] {
    return libssh2_sftp_stat_ex(sftp_, remote.data(), static_cast<unsigned int>(remote.size()), LIBSSH2_SFTP_STAT,
                                &existing);
  };
  int stat_rc = LIBSSH2_ERROR_SFTP_PROTOCOL;
  if (!target.absent) stat_rc = ahead::send(session_->get(), sftp_, remote.size() + 64, stat_target);
  auto h = open_file(temp, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0600);
  if (ahead::pending(stat_rc)) stat_rc = stat_target();
  if (!h) return std::move(h).error();
  const bool replaces = stat_rc == 0;
  const bool over_folder =
      replaces && (existing.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (existing.permissions & TYPE_MASK) == TYPE_DIR;
  long final_mode = 0644;
  if (replaces && (existing.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS))
    final_mode = static_cast<long>(existing.permissions & 07777);

  auto drop_temp = [&] {
    if (libssh2_sftp_unlink_ex(sftp_, temp.data(), static_cast<unsigned int>(temp.size())) != 0)
      leftovers_.push_back(temp);
  };
  Closing c{temp, stamp_of(meta)};
  auto n = send_file(lk, fd, *h, 0, total, &progress, &c);
  bool closed = false;
  const bool stamped = finish_closing(*h, c, n.ok(), closed);
  if (!n) {
    drop_temp();
    return n;
  }
  if (!closed) {
    Error e = Error::io(session_->last_error().text());
    drop_temp();
    return e;
  }
  // The mode only once every byte is in, sent just ahead of the rename. Its failure is ignored:
  // the file then stays private.
  LIBSSH2_SFTP_ATTRIBUTES mode{};
  mode.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  mode.permissions = static_cast<unsigned long>(final_mode);
  auto set_mode = [&] {
    return libssh2_sftp_stat_ex(sftp_, temp.data(), static_cast<unsigned int>(temp.size()), LIBSSH2_SFTP_SETSTAT,
                                &mode);
  };
  const int mode_rc = ahead::send(session_->get(), sftp_, temp.size() + 64, set_mode);
  Status replaced = target.absent              ? rename_new(temp, remote)
                    : replaces && !over_folder ? posix_rename(temp, remote)
                                               : rename_raw(temp, remote);
  if (ahead::pending(mode_rc)) set_mode();  // its reply, before any other stat-like request
  if (!replaced) {
    replaced = target.absent              ? new_refused(temp, remote, std::move(replaced))
               : replaces && !over_folder ? replace_with(temp, remote)
                                          : replace_refused(temp, remote, std::move(replaced));
  }
  if (!replaced) {
    drop_temp();  // e.g. the target is a folder: leave no hidden file behind
    return std::move(replaced).error();
  }
  lk.unlock();
  if (!stamped) stamp_remote_mtime(remote, meta);
  return n;
}

void SftpTransport::stamp_remote_mtime(const std::string& remote, const std::optional<struct stat>& local) {
  if (!local || local->st_mtim.tv_sec < 0) return;
  std::lock_guard<std::mutex> g(session_->lock());
  LIBSSH2_SFTP_ATTRIBUTES a{};
  a.flags = LIBSSH2_SFTP_ATTR_ACMODTIME;
  a.atime = a.mtime = static_cast<unsigned long>(local->st_mtim.tv_sec);
  libssh2_sftp_stat_ex(sftp_, remote.data(), static_cast<unsigned int>(remote.size()), LIBSSH2_SFTP_SETSTAT, &a);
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
  a.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  a.permissions = mode;
  if (libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), LIBSSH2_SFTP_SETSTAT, &a) != 0)
    return request_error();
  return {};
}

Result<std::uint64_t> SftpTransport::download_resume(const std::string& remote, const fs::path& local, std::uint64_t,
                                                     const Progress& progress) {
  UniqueFd fd(::open(local.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return Error::io_os(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::io_os(errno);
  std::uint64_t start = static_cast<std::uint64_t>(st.st_size);

  Lock lk(session_->lock());
  auto h = open_file(remote, LIBSSH2_FXF_READ, 0);
  if (!h) return std::move(h).error();
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_fstat_ex(h->h, &attrs, 0) != 0) attrs.flags = 0;
  const std::uint64_t total = known_size(attrs);
  if (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) {
    if (start == total) return start;
    // A local part longer than the source cannot be its beginning: start again.
    if (start > total) {
      if (::ftruncate(fd.get(), 0) != 0) return Error::io_os(errno);
      start = 0;
    }
  }
  libssh2_sftp_seek64(h->h, start);
  auto n = receive_file(lk, *h, fd.get(), start, attrs, progress);
  if (!n) return n;
  set_local_mtime(fd.get(), attrs);
  return start + *n;
}

Result<std::uint64_t> SftpTransport::upload_resume(const fs::path& local, const std::string& remote,
                                                   const Progress& progress) {
  Lock lk(session_->lock());
  std::uint64_t start = 0;
  if (auto a = stat(remote)) start = known_size(*a);
  UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::io_os(errno);
  std::optional<struct stat> meta;
  if (struct stat st{}; ::fstat(fd.get(), &st) == 0) meta = st;
  const std::uint64_t total = meta ? static_cast<std::uint64_t>(meta->st_size) : 0;
  if (start == total) return start;
  // A remote part longer than the source cannot be its beginning: start again.
  const bool restart = start > total;
  if (restart) start = 0;
  if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return Error::io_os(errno);
  const unsigned long flags =
      LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | (restart ? LIBSSH2_FXF_TRUNC : LIBSSH2_FXF_APPEND);
  auto h = open_file(remote, flags, 0644);
  if (!h) return std::move(h).error();
  libssh2_sftp_seek64(h->h, start);
  auto n = send_file(lk, fd.get(), *h, start, total, &progress);
  if (!n) return n;
  h->close();
  lk.unlock();
  stamp_remote_mtime(remote, meta);
  return start + *n;
}

Status SftpTransport::keepalive() {
  std::lock_guard<std::mutex> g(session_->lock());
  int next = 0;
  libssh2_keepalive_send(session_->get(), &next);  // failure ignored: the stat decides
  if (!stat(".")) return request_error();
  return {};
}

Result<std::string> SftpTransport::home_folder() {
  std::lock_guard<std::mutex> g(session_->lock());
  char buf[4096];
  const int n = libssh2_sftp_symlink_ex(sftp_, ".", 1, buf, sizeof buf - 1, LIBSSH2_SFTP_REALPATH);
  if (n < 0) return request_error();
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<ExecResult> SftpTransport::exec_command(const std::string& command) {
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
  libssh2_channel_send_eof(ch.get());

  // Both streams are read together: a command that fills one must not stall on the other.
  ExecResult out;
  struct Blocking {
    LIBSSH2_SESSION* s;
    ~Blocking() { libssh2_session_set_blocking(s, 1); }
  } restore{s};
  libssh2_session_set_blocking(s, 0);
  std::vector<char> buf(64 * 1024);
  bool done[2] = {false, false};
  std::string* sinks[2] = {&out.stdout, &out.stderr};
  while (!done[0] || !done[1]) {
    bool moved = false;
    for (int stream = 0; stream < 2; ++stream) {
      if (done[stream]) continue;
      const ssize_t n = libssh2_channel_read_ex(ch.get(), stream, buf.data(), buf.size());
      if (n > 0) {
        sinks[stream]->append(buf.data(), static_cast<std::size_t>(n));
        moved = true;
      } else if (n == 0) {
        if (libssh2_channel_eof(ch.get())) done[stream] = true;
      } else if (n != LIBSSH2_ERROR_EAGAIN) {
        return Error::io(session_->last_error().text());
      }
    }
    if (!moved && (!done[0] || !done[1])) session_->wait_socket(1000);
  }
  libssh2_session_set_blocking(s, 1);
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
  if (!valid_utf8(out.stdout) || !valid_utf8(out.stderr)) return Error::io("command output is not valid UTF-8");
  return out;
}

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
