#include "lib/file_io.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace varnel_core {

Status write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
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
    const ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io_os(errno);
    }
    data += n;
    len -= static_cast<std::size_t>(n);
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
    if (!n) return std::move(n).error();
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace varnel_core
