// Small text helpers shared by the FTP files.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace varnel_core::ftp::text {

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
inline std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// Digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view digits);

// Seconds since the epoch of a UTC calendar time; nothing when a field is out of range.
std::optional<std::int64_t> utc_time(int year, int month, int day, int hour, int minute, int second);

}  // namespace varnel_core::ftp::text
