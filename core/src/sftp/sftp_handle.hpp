// What the SFTP transport's source files share: the owned file handle, sizes and mode bits.
#pragma once

#include <libssh2_sftp.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "sftp/sftp_transport.hpp"

namespace varnel_core::sftp {

// The size of the pieces files are read and written in; one progress call each.
inline constexpr std::size_t PIECE = 512 * 1024;
// Downloads read into a buffer of several pieces and empty it once it holds one: libssh2 keeps
// about four times each read's length in flight, so a read that asked only for what was left of
// one piece would let the pipe drain towards every piece's end.
inline constexpr std::size_t READ_BUFFER = 2 * PIECE;
inline constexpr unsigned long TYPE_MASK = 0170000, TYPE_DIR = 0040000, TYPE_LINK = 0120000;

inline std::uint64_t known_size(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  return (a.flags & LIBSSH2_SFTP_ATTR_SIZE) ? a.filesize : 0;
}

inline bool is_dir(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  return (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (a.permissions & TYPE_MASK) == TYPE_DIR;
}

struct SftpTransport::Handle {
  LIBSSH2_SFTP_HANDLE* h = nullptr;
  explicit Handle(LIBSSH2_SFTP_HANDLE* handle) : h(handle) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Handle& operator=(Handle&&) = delete;
  ~Handle() { close(); }
  // Closes now; answers whether the server confirmed.
  bool close() {
    if (!h) return true;
    const int rc = libssh2_sftp_close_handle(h);
    h = nullptr;
    return rc == 0;
  }
};

}  // namespace varnel_core::sftp
