// Ranged reads and writes of the SFTP transport: pieces of one file moved over several connections.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "lib/file_io.hpp"
#include "lib/handles.hpp"
#include "sftp/sftp_handle.hpp"
#include "sftp/sftp_transport.hpp"

namespace varnel_core::sftp {
namespace fs = std::filesystem;
namespace {

// libssh2 reads ahead about four times what one read asks for; near a range's end the reads ask
// for less, so it does not fetch much past the end only to throw it away.
constexpr std::size_t READ_AHEAD_FACTOR = 4;
// The floor under the taper: a quarter of what is left would shrink towards nothing, and for fewer
// than four bytes it is 0, which read_range would take for the end of the file.
constexpr std::size_t SMALLEST_ASK = 32 * 1024;

// The answer is at least 1 while `room` and `left` are both above 0. With room to spare, 1 MiB
// left asks for 256 KiB, 100 KiB left asks for the 32 KiB floor, as a quarter would be 25 KiB, and
// 10 KiB left asks for exactly 10 KiB.
std::size_t next_ask(std::size_t room, std::uint64_t left) {
  const std::uint64_t tapered =
      std::max<std::uint64_t>(left / READ_AHEAD_FACTOR, std::min<std::uint64_t>(left, SMALLEST_ASK));
  return static_cast<std::size_t>(std::min<std::uint64_t>(room, tapered));
}

}  // namespace

// seen_as leaves the name empty, so it is taken from the path: "/a/b.txt" gives "b.txt", and a
// path without a slash is the name itself.
Result<Entry> SftpTransport::stat_file(const std::string& remote) {
  std::lock_guard<std::mutex> g(session_->lock());
  auto a = stat(remote);
  if (!a) return std::move(a).error();
  Entry e = seen_as(*a);
  const auto slash = remote.rfind('/');
  e.name = slash == std::string::npos ? remote : remote.substr(slash + 1);
  return e;
}

// Moves whole pieces to `sink` with the lock released, so a slow sink or progress call does not
// hold up others using the session. A 700 KiB range is handed on as 512 KiB and then 188 KiB. A
// file that ends inside the range is no error: the count returned is then below `length`.
Result<std::uint64_t> SftpTransport::read_range(const std::string& remote, std::uint64_t offset, std::uint64_t length,
                                                const RangeSink& sink, const Progress& progress,
                                                const DownloadSource& source) {
  Lock lk(session_->lock());
  auto h = open_file(remote, LIBSSH2_FXF_READ, 0);
  if (!h) return std::move(h).error();
  // The handle's own file, not the name's: a file renamed over it since is not this one.
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_fstat_ex(h->h, &attrs, 0) != 0) return Error::io(session_->last_error().text());
  if (!transport::same_source(source, seen_as(attrs))) return transport::changed_on_server(remote);
  libssh2_sftp_seek64(h->h, offset);
  ReadBuffer buf(read_ask(h->opened_in));
  std::uint64_t count = 0;  // handed on
  for (bool end = false;;) {
    // Reading stops at a full piece, the range's end or the file's end. The last condition also
    // keeps the subtraction in the next line from wrapping below zero.
    while (!end && buf.filled < PIECE && count + buf.filled < length) {
      const ssize_t n = libssh2_sftp_read(h->h, buf.space(), next_ask(buf.room(), length - count - buf.filled));
      if (n < 0) return Error::io(session_->last_error().text());
      if (n == 0) end = true;
      buf.filled += static_cast<std::size_t>(n);
    }
    const std::size_t piece = buf.piece();
    if (piece == 0) break;
    lk.unlock();
    VARNEL_TRY(sink(offset + count, buf.front(), piece));
    count += piece;
    buf.consume(piece);
    const bool go = progress(count, length);
    // Taken again before the cancel check, because returning closes the handle, which is a libssh2
    // call.
    lk.lock();
    if (!go) return Error::cancelled();
  }
  return count;
}

// Opens without truncating, since other connections may be writing their own ranges of the same
// file. A file created here is readable by its owner alone; finish_upload sets the final mode.
Result<std::uint64_t> SftpTransport::write_range(int local, const std::string& remote, std::uint64_t offset,
                                                 std::uint64_t length, const Progress& progress) {
  Lock lk(session_->lock());
  auto h = open_file(remote, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT, 0600);
  if (!h) return std::move(h).error();
  libssh2_sftp_seek64(h->h, offset);
  auto n = send_stream(lk, transport::range_reader(local, offset, length), *h, 0, length, &progress);
  if (!n) return n;
  // Closed by hand because the destructor drops the server's answer, and a refused close must fail
  // the range.
  if (!h->close()) return Error::io(session_->last_error().text());
  return n;
}

// Gives the temp file its mode before it takes the target's name, so the target does not appear
// with the temp file's mode first. A failed replacement removes the temp file and returns the
// replacement's error.
Status SftpTransport::finish_upload(const std::string& temp, const std::string& remote, const fs::path& local) {
  std::optional<struct stat> meta;
  if (struct stat st{}; ::stat(local.c_str(), &st) == 0) meta = st;
  Lock lk(session_->lock());
  LIBSSH2_SFTP_ATTRIBUTES mode{};
  mode.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  mode.permissions = 0644;
  // Keeps the mode of the file being replaced, without its type bits: 0100755 becomes 0755. A new
  // file, or a server that sends no permissions, gets 0644.
  if (auto existing = stat(remote); existing && (existing->flags & LIBSSH2_SFTP_ATTR_PERMISSIONS))
    mode.permissions = existing->permissions & 07777;
  libssh2_sftp_stat_ex(sftp_, temp.data(), static_cast<unsigned int>(temp.size()), LIBSSH2_SFTP_SETSTAT, &mode);
  if (Status replaced = replace_with(temp, remote); !replaced) {
    libssh2_sftp_unlink_ex(sftp_, temp.data(), static_cast<unsigned int>(temp.size()));
    return replaced;
  }
  lk.unlock();
  stamp_remote_mtime(remote, meta);
  return {};
}

}  // namespace varnel_core::sftp
