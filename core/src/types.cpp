/*
 * Turns system error numbers, permission bits and Error values into text for people to read,
 * keeping no state between calls.
 */
#include "types.hpp"

#include <cstring>

namespace varnel_core {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may answer a static string instead of filling buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  // The message may lie in buf, so it is copied into a string before buf goes out of scope.
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

Error Error::io_os(int errnum) { return {ErrorKind::Io, os_error_text(errnum)}; }

std::string perm_string(std::uint32_t mode) {
  static const char marks[] = "rwxrwxrwx";
  std::string out(9, '-');
  // Bit i is tested from 0400 downwards, so mode 0644 gives "rw-r--r--".
  for (int i = 0; i < 9; ++i)
    if (mode & (0400u >> i)) out[static_cast<std::size_t>(i)] = marks[i];
  return out;
}

std::string Error::display() const {
  switch (kind) {
    case ErrorKind::Connection: return "connection failed: " + text;
    case ErrorKind::Auth: return "authentication failed: " + text;
    case ErrorKind::Io: return "io error: " + text;
    case ErrorKind::Protocol: return "protocol error: " + text;
    case ErrorKind::NotImplemented: return "not implemented: " + text;
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::UnknownHostKey: return "unknown server host key: " + text;
    case ErrorKind::HostKeyMismatch:
      return "HOST KEY MISMATCH \u2014 the server's key (" + text +
             ") contradicts the stored one; possible man-in-the-middle attack";
  }
  // Reached only when kind holds a value outside the enumerators.
  return text;
}

}  // namespace varnel_core
