// What the SFTP transport's source files share: the owned file handle, sizes and mode bits.
#pragma once

#include <libssh2_sftp.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "sftp/sftp_transport.hpp"

namespace varnel_core::sftp {

// The size of the pieces files are read and written in; one progress call each.
inline constexpr std::size_t PIECE = 512 * 1024;

// libssh2 keeps about four times each read's length in flight (8 MiB at most), and over a long
// round trip what is in flight is what one connection moves per round trip. A read asks for at
// least a piece and, on a connection whose open took `round_trip`, for enough that a connection
// moving READ_RATE bytes a second keeps its pipe full.
inline constexpr double READ_RATE = 200e6;
inline constexpr std::size_t MOST_ASK = 2 * 1024 * 1024;
inline std::size_t read_ask(std::chrono::steady_clock::duration round_trip) {
  const double wanted = std::chrono::duration<double>(round_trip).count() * READ_RATE / 4;
  return std::clamp(static_cast<std::size_t>(wanted), PIECE, MOST_ASK);
}

// What a download has read and not yet handed on. A read that asked only for what was left of
// one piece would let the pipe drain towards every piece's end: reads land after what the buffer
// holds, with room for `ask` more, and pieces are handed on from its front.
struct ReadBuffer {
  explicit ReadBuffer(std::size_t ask = PIECE) : size(PIECE + ask) {}
  std::size_t size;
  // Left uninitialised: a small file should not pay for clearing the buffer.
  std::unique_ptr<char[]> data = std::make_unique_for_overwrite<char[]>(size);
  std::size_t begin = 0;  // where what is not yet handed on starts
  std::size_t filled = 0;

  const char* front() const { return data.get() + begin; }
  char* space() { return data.get() + begin + filled; }
  std::size_t room() const { return size - begin - filled; }
  // The next piece to hand on: a whole one, or what is left at the end.
  std::size_t piece() const { return std::min(filled, PIECE); }
  // Drops the first `n` bytes once they are handed on. The rest moves to the front only when
  // less than a piece is left, as reads come only then: never more than a piece moved per piece.
  void consume(std::size_t n) {
    begin += n;
    filled -= n;
    if (filled >= PIECE) return;
    std::memmove(data.get(), front(), filled);
    begin = 0;
  }
};
inline constexpr unsigned long TYPE_MASK = 0170000, TYPE_DIR = 0040000, TYPE_LINK = 0120000;

inline std::uint64_t known_size(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  return (a.flags & LIBSSH2_SFTP_ATTR_SIZE) ? a.filesize : 0;
}

inline bool is_dir(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  return (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (a.permissions & TYPE_MASK) == TYPE_DIR;
}

// The file as a stat or fstat saw it: what it is, its size and modification time; no name.
inline Entry seen_as(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  Entry e;
  e.is_dir = is_dir(a);
  e.size = known_size(a);
  if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) e.mtime = static_cast<std::int64_t>(a.mtime);
  return e;
}

struct SftpTransport::Handle {
  LIBSSH2_SFTP_HANDLE* h = nullptr;
  // How long the open took: one round trip, which sizes what an upload keeps in flight.
  std::chrono::steady_clock::duration opened_in{};
  explicit Handle(LIBSSH2_SFTP_HANDLE* handle, std::chrono::steady_clock::duration took = {})
      : h(handle), opened_in(took) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)), opened_in(o.opened_in) {}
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
