/*
 * Loops over the descriptor system calls that turn short writes, interrupted calls and errno into
 * one result. The whole-buffer functions repeat a call until the count is met, while the `_some`
 * ones stop at the first call that succeeds, so a short count from them is normal. Nothing here
 * keeps state between calls. Descriptors passed in stay the caller's; those opened here go into an
 * owner that closes them on an early return.
 */
#include "lib/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace varnel_core {

Status write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    // The kernel may take fewer bytes than offered, so pointer and length move by what it took.
    // 70,000 bytes go out as 32,768, 32,768 and 4,464 when each call is served in full.
    const ssize_t n = ::write(fd, data, std::min(len, FILE_WRITE_MOST));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io_os(errno);
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

Status pwrite_all(int fd, const char* data, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    const ssize_t n = ::pwrite(fd, data, std::min(len, FILE_WRITE_MOST), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io_os(errno);
    }
    data += n;
    len -= static_cast<std::size_t>(n);
    // pwrite does not move the file position, so without this step each chunk would land on the
    // first.
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::size_t> read_some(int fd, char* buf, std::size_t cap) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, cap);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::io_os(errno);
  }
}

Result<std::size_t> pread_some(int fd, char* buf, std::size_t cap, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf, cap, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::io_os(errno);
  }
}

Result<std::size_t> read_full(int fd, char* buf, std::size_t cap) {
  std::size_t got = 0;
  while (got < cap) {
    auto n = read_some(fd, buf + got, cap - got);
    // Bytes read before the failure are in `buf`, but their count is lost: the caller gets the
    // error alone.
    if (!n) return std::move(n).error();
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<UniqueFd> open_emptied(const char* path) {
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return Error::io_os(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::io_os(errno);
  // Only a regular file is truncated, as ftruncate fails on a pipe or terminal that can still be
  // written to.
  if (S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(fd.get(), 0) != 0) return Error::io_os(errno);
  return fd;
}

Result<Pipe> open_pipe(std::size_t want) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::io_os(errno);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1]), 0};
  // On success this answers the size really set, which the kernel rounds up: 100,000 becomes
  // 131,072 with 4 KiB pages, so `capacity` can exceed `want`.
  int size = ::fcntl(p.write.get(), F_SETPIPE_SZ, static_cast<int>(want));
  // Past the system's pipe limits the pipe keeps its default size, which still works, only slower.
  if (size < 0) size = ::fcntl(p.write.get(), F_GETPIPE_SZ);
  if (size <= 0) return Error::io_os(errno);
  p.capacity = static_cast<std::size_t>(size);
  return p;
}

Spliced splice_some(int from, int to, std::size_t len) {
  for (;;) {
    // With null offsets splice uses and advances a file's own position, so the next call continues
    // where this one stopped.
    const ssize_t n = ::splice(from, nullptr, to, nullptr, len, SPLICE_F_MOVE);
    if (n >= 0) return {static_cast<std::size_t>(n), 0};
    if (errno != EINTR) return {0, errno};
  }
}

namespace {
LocalVersion version_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}
}  // namespace

Result<LocalVersion> local_version(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::io_os(errno);
  return version_of(st);
}

Result<LocalVersion> local_version_at(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return Error::io_os(errno);
  return version_of(st);
}

Result<LocalVersion> local_version_through(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return Error::io_os(errno);
  return version_of(st);
}

}  // namespace varnel_core
