// Byte-level text helpers: UTF-8 validation and repair, ASCII white space and case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnel_core {

// The length of the valid UTF-8 sequence that starts at `pos`, or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos);
bool valid_utf8(std::string_view bytes);
// Every ill-formed sequence (each maximal invalid subpart) becomes U+FFFD. Only for text shown
// or compared: names that commands address keep their bytes.
std::string lossy_utf8(std::string_view bytes);

inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
inline std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  return s;
}
inline std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}
// Without ASCII white space at either end.
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// The pieces between the separators, empty ones included: "a..b" is "a", "", "b"; "" is one empty piece.
std::vector<std::string> split(std::string_view text, char sep);

// The lines of a text, each without its line feed and a carriage return before it; a text that ends
// with a line feed ends with an empty line.
std::vector<std::string_view> lines(std::string_view text);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace varnel_core
