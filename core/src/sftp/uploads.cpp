// Uploads of the SFTP transport: whole files, atomic or in place, and the rest of a partial one;
// the renames that put a finished temporary file in its target's place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>

#include "lib/file_io.hpp"
#include "lib/handles.hpp"
#include "sftp/ahead.hpp"
#include "sftp/sftp_handle.hpp"
#include "sftp/sftp_transport.hpp"

namespace varnel_core::sftp {
namespace fs = std::filesystem;
namespace {

// Unacknowledged upload data kept in flight, so the pipe does not drain after every piece.
constexpr std::size_t UPLOAD_WINDOW = 4 * PIECE;
constexpr std::size_t UPLOAD_BUFFER = 3 * UPLOAD_WINDOW;
// Over a short round trip what is in flight waits in the server's buffers instead of on the line,
// and OpenSSH's sshd grows its channel buffer by copying it whole, several times the processor
// time of the data itself: there half as much is kept in flight, which still covers 50 MB/s per
// connection at the bound (a busy machine's loopback answers an open within it, a 40 ms line never).
constexpr std::size_t NEAR_WINDOW = 2 * PIECE;
constexpr auto NEAR_ROUND_TRIP = std::chrono::milliseconds(20);
constexpr long RENAME_FLAGS = LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;
// A file this small goes out in one write, with its attributes and its close right behind.
constexpr std::size_t SMALL_FILE = 64 * 1024;
// The channel room those requests take beyond the file's bytes: libssh2's three write headers, a
// setstat and a close, each with the longest handle.
constexpr std::size_t SMALL_REQUESTS = 5 * (64 + 256);

}  // namespace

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
  // Apart from the temporary file's own name, which is the target's too.
  const std::string aside = upload_temp_name(temp);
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

// Sends everything `read` delivers, keeping up to UPLOAD_WINDOW bytes in flight (NEAR_WINDOW where
// the open came back quickly); one progress call per 512 KiB piece the server has acknowledged.
Result<std::uint64_t> SftpTransport::send_stream(Lock& lk, const transport::Reader& read, Handle& h, std::uint64_t done,
                                                 std::uint64_t total, const Progress* progress) {
  // The bytes in flight stay in one run from `head`; room for several windows behind them means
  // they are moved to the front only after several windows have gone, not after every reply.
  // Left uninitialised, so a small file touches only the pages it fills.
  const auto buf = std::make_unique_for_overwrite<char[]>(UPLOAD_BUFFER);
  std::size_t head = 0, tail = 0;
  bool eof = false;
  std::uint64_t acked = 0, reported = 0;
  const std::size_t window = h.opened_in < NEAR_ROUND_TRIP ? NEAR_WINDOW : UPLOAD_WINDOW;
  for (;;) {
    // Whole pieces only: fewer, larger reads of the source.
    while (!eof && tail - head + PIECE <= window) {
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
    const ssize_t w = libssh2_sftp_write(h.h, buf.get() + head, tail - head);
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
                                               const Progress* progress) {
  return send_stream(
      lk, [fd](char* p, std::size_t n) { return read_some(fd, p, n); }, h, done, total, progress);
}

// Sends the file, sets `attrs` on `path` (when it has any) and closes `h`; `set` answers whether
// the attributes were set. A small file's write, setstat and close go out together and cost one
// round trip.
Result<std::uint64_t> SftpTransport::send_closing(Lock& lk, int fd, Handle& h, const std::string& path,
                                                  const LIBSSH2_SFTP_ATTRIBUTES& attrs, std::uint64_t total,
                                                  const Progress& progress, bool& set) {
  std::unique_ptr<char[]> head;
  std::size_t held = 0, acked = 0;
  if (total <= SMALL_FILE) {
    // One byte more than the bound tells a file that has grown since its size was taken.
    head = std::make_unique_for_overwrite<char[]>(SMALL_FILE + 1);
    auto n = read_full(fd, head.get(), SMALL_FILE + 1);
    if (!n) return std::move(n).error();
    held = *n;
    if (held > 0 && held <= SMALL_FILE && ahead::room(sftp_, held + SMALL_REQUESTS + path.size())) {
      const char* data = head.get();
      const int w = ahead::push(session_->get(), sftp_, session_->fd(),
                                [&] { return static_cast<int>(libssh2_sftp_write(h.h, data, held)); });
      if (ahead::pending(w))
        return close_behind(lk, h, std::string_view(data, held), path, attrs, total, progress, set);
      if (w < 0) return Error::io(session_->last_error().text());
      acked = static_cast<std::size_t>(w);  // a request went out in part: finished below
    }
  }
  std::size_t given = acked;
  const auto read = [&](char* p, std::size_t cap) -> Result<std::size_t> {
    if (given == held) return read_some(fd, p, cap);
    const std::size_t n = std::min(cap, held - given);
    std::memcpy(p, head.get() + given, n);
    given += n;
    return n;
  };
  auto n = send_stream(lk, read, h, acked, total, &progress);
  if (!n) return n;
  if (!close_with(h, path, attrs, set)) return Error::io(session_->last_error().text());
  return acked + *n;
}

// After the write of `data` has gone out unanswered: sends the setstat and the close behind it,
// then reads the replies. The write's come first, since a close that completes frees the handle
// and drops what libssh2 knows of its writes.
Result<std::uint64_t> SftpTransport::close_behind(Lock& lk, Handle& h, std::string_view data, const std::string& path,
                                                  LIBSSH2_SFTP_ATTRIBUTES attrs, std::uint64_t total,
                                                  const Progress& progress, bool& set) {
  LIBSSH2_SFTP_HANDLE* const raw = std::exchange(h.h, nullptr);
  const auto setstat = [&] {
    return libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), LIBSSH2_SFTP_SETSTAT,
                                &attrs);
  };
  const auto close = [raw] { return libssh2_sftp_close_handle(raw); };
  int set_rc = attrs.flags ? ahead::push(session_->get(), sftp_, session_->fd(), setstat) : LIBSSH2_ERROR_SFTP_PROTOCOL;
  int close_rc = ahead::push(session_->get(), sftp_, session_->fd(), close);
  // A close that did not stay pending has failed and taken the write's answer with it.
  Status wrote = ahead::pending(close_rc) ? await_write(raw, data) : Error::io(session_->last_error().text());
  if (ahead::pending(set_rc)) set_rc = setstat();
  set = set_rc == 0;
  if (ahead::pending(close_rc)) close_rc = close();
  if (!wrote) return std::move(wrote).error();
  if (close_rc != 0) return Error::io(session_->last_error().text());
  lk.unlock();
  const bool go = progress(data.size(), total);
  lk.lock();
  if (!go) return Error::cancelled();
  return data.size();
}

// Reads the acknowledgements of a write sent ahead: a blocking write returns after each chunk.
Status SftpTransport::await_write(LIBSSH2_SFTP_HANDLE* raw, std::string_view data) {
  for (std::size_t acked = 0; acked < data.size();) {
    const ssize_t w = libssh2_sftp_write(raw, data.data() + acked, data.size() - acked);
    if (w < 0) return Error::io(session_->last_error().text());
    acked += static_cast<std::size_t>(w);
  }
  return {};
}

// Closes an upload's handle with `attrs` set by name just before it: the setstat goes out without
// waiting, so both cost one round trip. Answers whether the server confirmed the close; `set`
// whether it set the attributes.
bool SftpTransport::close_with(Handle& h, const std::string& path, LIBSSH2_SFTP_ATTRIBUTES attrs, bool& set) {
  const auto setstat = [&] {
    return libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), LIBSSH2_SFTP_SETSTAT,
                                &attrs);
  };
  int rc = attrs.flags ? ahead::send(session_->get(), sftp_, session_->fd(), path.size() + 64, setstat)
                       : LIBSSH2_ERROR_SFTP_PROTOCOL;
  const bool closed = h.close();
  if (ahead::pending(rc)) rc = setstat();  // its reply came before the close's
  set = rc == 0;
  return closed;
}

// Its failure is ignored: the file then stays private.
void SftpTransport::set_mode(const std::string& path, long mode) {
  LIBSSH2_SFTP_ATTRIBUTES a{};
  a.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  a.permissions = static_cast<unsigned long>(mode);
  libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()), LIBSSH2_SFTP_SETSTAT, &a);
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
  auto src = transport::open_local(local);
  if (!src) return std::move(src).error();
  return upload_from(*src, remote, progress, target);
}

Result<std::uint64_t> SftpTransport::upload_from(const transport::LocalSource& src, const std::string& remote,
                                                 const Progress& progress, const UploadTarget& target) {
  VARNEL_TRY(transport::read_from(src, 0));
  std::optional<struct stat> meta;
  if (struct stat st{}; ::fstat(src.fd.get(), &st) == 0) meta = st;
  const bool atomic = ATOMIC_UPLOADS.load();
  leftovers_.clear();
  Lock lk(session_->lock());
  auto r =
      atomic ? upload_atomic(lk, src, meta, remote, progress, target) : upload_direct(lk, src, meta, remote, progress);
  if (r || r.error().kind == ErrorKind::Cancelled || !lk.owns_lock()) return r;
  Error e = std::move(r).error();
  mark_no_space(remote, meta ? static_cast<std::uint64_t>(meta->st_size) : 0, e);
  return e;
}

// SFTP has codes for it (see request_error), but OpenSSH's server answers a full disk with a plain
// "failure", and the status is gone once the upload has cleaned up: a write that failed where the
// file system has less room left than the file needs tells it.
void SftpTransport::mark_no_space(const std::string& path, std::uint64_t size, Error& e) {
  if (e.cause == Cause::NoSpace || e.kind != ErrorKind::Io) return;
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  LIBSSH2_SFTP_STATVFS vfs{};
  if (libssh2_sftp_statvfs(sftp_, dir.data(), dir.size(), &vfs) != 0) return;
  if (vfs.f_bavail != 0 && vfs.f_bavail * vfs.f_frsize >= size) return;
  e = transport::no_space(std::move(e));
}

Result<std::uint64_t> SftpTransport::upload_direct(Lock& lk, const transport::LocalSource& src,
                                                   const std::optional<struct stat>& meta, const std::string& remote,
                                                   const Progress& progress) {
  const std::uint64_t total = meta ? static_cast<std::uint64_t>(meta->st_size) : 0;
  auto h = open_file(remote, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
  if (!h) return std::move(h).error();
  bool stamped = false;
  auto n = send_closing(lk, src.fd.get(), *h, remote, stamp_of(meta), total, progress, stamped);
  if (!n) return n;
  VARNEL_TRY(transport::unchanged_in_place(src, remote));
  lk.unlock();
  if (!stamped) stamp_remote_mtime(remote, meta);
  return n;
}

// The temporary file is private while it fills; with its last byte it gets the target's mode, or
// the mode of a created file when there is no target, so the file put in place is never private
// by mistake. The target's stat goes out together with the creation of the temporary file.
Result<std::uint64_t> SftpTransport::upload_atomic(Lock& lk, const transport::LocalSource& src,
                                                   const std::optional<struct stat>& meta, const std::string& remote,
                                                   const Progress& progress, const UploadTarget& target) {
  const std::uint64_t total = meta ? static_cast<std::uint64_t>(meta->st_size) : 0;
  const std::string temp = upload_temp_name(remote);
  LIBSSH2_SFTP_ATTRIBUTES existing{};
  auto stat_target = [&] {
    return libssh2_sftp_stat_ex(sftp_, remote.data(), static_cast<unsigned int>(remote.size()), LIBSSH2_SFTP_STAT,
                                &existing);
  };
  int stat_rc = LIBSSH2_ERROR_SFTP_PROTOCOL;
  if (!target.absent) stat_rc = ahead::send(session_->get(), sftp_, session_->fd(), remote.size() + 64, stat_target);
  // Created exclusively: a temporary file of that name belongs to another writer, or to none.
  constexpr unsigned long CREATE_TEMP = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL;
  auto first = open_file(temp, CREATE_TEMP, 0600);
  if (ahead::pending(stat_rc)) stat_rc = stat_target();
  if (!first) {
    lk.unlock();
    Status way = transport::make_way_for_temp(*this, temp, remote);
    lk.lock();
    if (!way) return std::move(way).error();
  }
  auto h = first ? std::move(first) : open_file(temp, CREATE_TEMP, 0600);
  if (!h) return std::move(h).error();
  const bool replaces = stat_rc == 0;
  const bool over_folder = replaces && is_dir(existing);
  long final_mode = 0644;
  if (replaces && (existing.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS))
    final_mode = static_cast<long>(existing.permissions & 07777);

  auto drop_temp = [&] {
    if (libssh2_sftp_unlink_ex(sftp_, temp.data(), static_cast<unsigned int>(temp.size())) != 0)
      leftovers_.push_back(temp);
  };
  // The mode only once every byte is in, with the times. A refusal of the times leaves the mode
  // to be set alone: otherwise the file would stay private.
  LIBSSH2_SFTP_ATTRIBUTES attrs = stamp_of(meta);
  attrs.flags |= LIBSSH2_SFTP_ATTR_PERMISSIONS;
  attrs.permissions = static_cast<unsigned long>(final_mode);
  bool stamped = false;
  auto n = send_closing(lk, src.fd.get(), *h, temp, attrs, total, progress, stamped);
  if (!n) {
    h->close();
    drop_temp();
    return n;
  }
  // A copy of a file that changed meanwhile never takes the target's place.
  if (Status same = transport::unchanged(src); !same) {
    drop_temp();
    return std::move(same).error();
  }
  if (!stamped) set_mode(temp, final_mode);
  Status replaced = target.absent              ? rename_new(temp, remote)
                    : replaces && !over_folder ? posix_rename(temp, remote)
                                               : rename_raw(temp, remote);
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

Result<std::uint64_t> SftpTransport::upload_resume(const fs::path& local, const std::string& remote,
                                                   const Progress& progress) {
  auto src = transport::open_local(local);
  if (!src) return std::move(src).error();
  return upload_resume_from(*src, remote, progress);
}

Result<std::uint64_t> SftpTransport::upload_resume_from(const transport::LocalSource& src, const std::string& remote,
                                                        const Progress& progress) {
  Lock lk(session_->lock());
  std::uint64_t start = 0;
  if (auto a = stat(remote)) start = known_size(*a);
  const UniqueFd& fd = src.fd;
  std::optional<struct stat> meta;
  if (struct stat st{}; ::fstat(fd.get(), &st) == 0) meta = st;
  const std::uint64_t total = src.version.size;
  if (start == total) return start;
  // A remote part longer than the source cannot be its beginning: start again.
  const bool restart = start > total;
  if (restart) start = 0;
  VARNEL_TRY(transport::read_from(src, start));
  const unsigned long flags =
      LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | (restart ? LIBSSH2_FXF_TRUNC : LIBSSH2_FXF_APPEND);
  auto h = open_file(remote, flags, 0644);
  if (!h) return std::move(h).error();
  libssh2_sftp_seek64(h->h, start);
  auto n = send_file(lk, fd.get(), *h, start, total, &progress);
  if (!n) return n;
  h->close();
  VARNEL_TRY(transport::unchanged_in_place(src, remote));
  lk.unlock();
  stamp_remote_mtime(remote, meta);
  return start + *n;
}

}  // namespace varnel_core::sftp
