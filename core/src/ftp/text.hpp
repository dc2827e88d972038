// Small text helpers shared by the FTP files.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace varnel_core::ftp::text {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view digits);

// Seconds since the epoch of a UTC calendar time; nothing when a field is out of range.
std::optional<std::int64_t> utc_time(int year, int month, int day, int hour, int minute, int second);

}  // namespace varnel_core::ftp::text
