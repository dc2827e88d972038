// Downloads of the SFTP transport: whole files, and the rest of a partial one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "lib/file_io.hpp"
#include "lib/handles.hpp"
#include "sftp/ahead.hpp"
#include "sftp/sftp_handle.hpp"
#include "sftp/sftp_transport.hpp"

namespace varnel_core::sftp {
namespace fs = std::filesystem;
namespace {

// What a download asks for beyond the bytes the file's size promised: the end of file, or the
// first bytes of a file that has grown since.
constexpr std::size_t END_PROBE = 4096;
// Closes sent ahead whose replies are still to be read, at most.
constexpr std::size_t MAX_CLOSING = 16;

void set_local_mtime(int fd, const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
  if (!(attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME)) return;
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(attrs.mtime);
  times[1].tv_nsec = 0;
  ::futimens(fd, times);  // failure ignored
}

// What an fstat request takes on the wire, with the longest handle SFTP allows.
constexpr std::size_t FSTAT_BYTES = 13 + 256;

// What the read requests of one libssh2_sftp_read asking for `ask` bytes take at most: it keeps
// four times `ask` in flight, in requests of at most 30,000 bytes, each of 25 bytes and the handle.
std::size_t read_requests_bytes(std::size_t ask) { return (4 * ask / 30000 + 4) * (25 + 256); }

}  // namespace

// Copies the remote file into `fd` in 512 KiB pieces, one progress call per piece, to the file's
// real end: the size only says how much to ask for. The reads that reach past it go out together
// with the last ones inside it, so the end of the file costs no round trip of its own.
//
// With `after`, the open file is looked at (fstat) once every read has been answered, into
// `after` (flags 0 when the look failed). Where the first reads already reach past the file's end
// (a file of up to about a mebibyte), the fstat goes out right behind them: the server answers
// requests in order, so it sees the file after the last read, and its answer comes with theirs
// instead of a round trip later. libssh2 keeps an fstat's state in the session and a read's in
// the handle, so one of each may be under way at once; the fstat is answered before the session
// lock is let go, since another fstat on the session would take over its state.
// `lk` holds the session lock; it is let go only while the callback runs.
Result<std::uint64_t> SftpTransport::receive_file(Lock& lk, Handle& h, int fd, std::uint64_t done,
                                                  const LIBSSH2_SFTP_ATTRIBUTES& attrs, const Progress& progress,
                                                  LIBSSH2_SFTP_ATTRIBUTES* after) {
  const bool sized = attrs.flags & LIBSSH2_SFTP_ATTR_SIZE;
  const std::uint64_t total = known_size(attrs);
  // libssh2 keeps about four times each read's length in flight. Asking for no more than the
  // file still holds spares a small file dozens of read requests that all answer end-of-file;
  // once the file proves longer than its size said, every read asks for the whole rest again.
  bool grown = false;
  bool first = true;
  // The look: none yet, sent behind the reads with its answer to come, or taken.
  enum class Look { None, Sent, Taken } look = after ? Look::None : Look::Taken;
  const auto take_look = [&] {
    if (look == Look::Taken) return;
    if (libssh2_sftp_fstat_ex(h.h, after, 0) != 0) after->flags = 0;
    look = Look::Taken;
  };
  ReadBuffer buf(read_ask(h.opened_in));
  std::uint64_t count = 0;  // written
  for (bool end = false;;) {
    while (!end && buf.filled < PIECE) {
      const std::uint64_t at = done + count + buf.filled;
      std::size_t ask = buf.room();
      const std::uint64_t rest = (at < total ? total - at : 0) + END_PROBE;
      const bool to_end = sized && !grown && rest <= ask;
      if (sized && !grown) ask = static_cast<std::size_t>(std::min<std::uint64_t>(ask, rest));
      const auto read = [&] { return static_cast<int>(libssh2_sftp_read(h.h, buf.space(), ask)); };
      ssize_t n;
      if (first && to_end && look == Look::None && ahead::room(sftp_, read_requests_bytes(ask) + FSTAT_BYTES)) {
        // A fresh handle has no answers waiting: a read held from taking any in cannot complete.
        const int rc = ahead::push(session_->get(), sftp_, session_->fd(), read);
        if (ahead::pending(rc)) {
          const int st =
              ahead::push(session_->get(), sftp_, session_->fd(), [&] { return libssh2_sftp_fstat_ex(h.h, after, 0); });
          look = ahead::pending(st) ? Look::Sent : Look::Taken;
          if (st < 0 && !ahead::pending(st)) after->flags = 0;
          n = libssh2_sftp_read(h.h, buf.space(), ask);
        } else {
          n = rc;
        }
      } else {
        n = libssh2_sftp_read(h.h, buf.space(), ask);
      }
      first = false;
      if (n < 0) {
        Error e = Error::io(session_->last_error().text());
        if (look == Look::Sent) take_look();  // one left under way would answer the next fstat
        return e;
      }
      if (n == 0) end = true;
      buf.filled += static_cast<std::size_t>(n);
      if (done + count + buf.filled > total) grown = true;
    }
    if (look == Look::Sent || (end && look == Look::None)) take_look();
    const std::size_t piece = buf.piece();
    if (piece == 0) break;
    VARNEL_TRY(write_all(fd, buf.front(), piece));
    count += piece;
    buf.consume(piece);
    lk.unlock();
    const bool go = progress(done + count, total);
    lk.lock();
    if (!go) return Error::cancelled();
  }
  return count;
}

Result<std::uint64_t> SftpTransport::download_progress(const std::string& remote, const fs::path& local,
                                                       const Progress& progress) {
  return download(remote, local, progress, nullptr);
}

Result<std::uint64_t> SftpTransport::download_hinted(const std::string& remote, const fs::path& local,
                                                     const Progress& progress, const DownloadSource& source) {
  return download(remote, local, progress, &source);
}

// Without a listing's word on the source, its size and times come from the open file. With it,
// the open file is looked at after the copy: a copy that is not the whole of the file the listing
// saw is not this version's, and the local file gets the time of the version it holds.
Result<std::uint64_t> SftpTransport::download(const std::string& remote, const fs::path& local,
                                              const Progress& progress, const DownloadSource* source) {
  Lock lk(session_->lock());
  auto h = open_file(remote, LIBSSH2_FXF_READ, 0);
  if (!h) return std::move(h).error();
  reap_closes();
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (source) {
    attrs.flags = LIBSSH2_SFTP_ATTR_SIZE;
    attrs.filesize = source->size;
    if (source->mtime && *source->mtime >= 0) {
      attrs.flags |= LIBSSH2_SFTP_ATTR_ACMODTIME;
      attrs.atime = attrs.mtime = static_cast<unsigned long>(*source->mtime);
    }
  } else if (libssh2_sftp_fstat_ex(h->h, &attrs, 0) != 0) {
    attrs.flags = 0;
  }
  auto fd = open_emptied(local.c_str());
  if (!fd) return std::move(fd).error();
  LIBSSH2_SFTP_ATTRIBUTES after{};
  auto n = receive_file(lk, *h, fd->get(), 0, attrs, progress, source ? &after : nullptr);
  if (!n) return n;
  if (source) {
    if (!(after.flags & LIBSSH2_SFTP_ATTR_SIZE))
      return Error::io("the look at " + remote + " after its copy failed: " + session_->last_error().text());
    if (!transport::whole_copy(*source, seen_as(after), *n)) return transport::changed_on_server(remote);
    if (after.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) attrs = after;
  }
  set_local_mtime(fd->get(), attrs);
  close_later(*h);
  return n;
}

// A file read to its end needs no answer to its close: the request goes out now and its reply is
// read with a later request's.
void SftpTransport::close_later(Handle& h) {
  LIBSSH2_SFTP_HANDLE* raw = std::exchange(h.h, nullptr);
  if (!raw) return;
  if (closing_.size() >= MAX_CLOSING) reap_closes(true);
  const int rc =
      ahead::send(session_->get(), sftp_, session_->fd(), 64, [raw] { return libssh2_sftp_close_handle(raw); });
  if (ahead::pending(rc)) closing_.push_back(raw);
}

// Reads the replies of the closes sent ahead: those already here, or with `wait` all of them.
void SftpTransport::reap_closes(bool wait) {
  std::erase_if(closing_, [&](LIBSSH2_SFTP_HANDLE* raw) {
    const auto close = [raw] { return libssh2_sftp_close_handle(raw); };
    return !ahead::pending(wait ? close() : ahead::poll(session_->get(), close));
  });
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
  auto n = receive_file(lk, *h, fd.get(), start, attrs, progress, nullptr);
  if (!n) return n;
  set_local_mtime(fd.get(), attrs);
  return start + *n;
}

}  // namespace varnel_core::sftp
