/*
 * Checks and repairs UTF-8, and splits, lowers and compares text byte by byte without regard to
 * the locale. One decoder judges the bytes at a given position, and the validating and repairing
 * loops walk the text by the length it answers. On invalid input the repair steps by the length of
 * the bad part, which is at least 1, so it always moves on.
 */
#include "lib/text.hpp"

namespace varnel_core {
namespace {

bool cont(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// Length of the valid sequence at `i`, or 0 with `bad` set to the length of the invalid subpart.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t left = s.size() - i;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  bad = 1;
  if (b < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; they end at
  // the last return.
  if (b >= 0xC2 && b <= 0xDF) {
    if (left >= 2 && cont(at(1))) return 2;
    return 0;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (left < 2) return 0;
    // After E0 a second byte below A0 would be overlong, and after ED one above 9F would encode a
    // surrogate.
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    if (at(1) < lo || at(1) > hi) return 0;
    bad = 2;
    if (left < 3 || !cont(at(2))) return 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (left < 2) return 0;
    // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
    // U+10FFFF.
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    if (at(1) < lo || at(1) > hi) return 0;
    bad = 2;
    if (left < 3 || !cont(at(2))) return 0;
    bad = 3;
    if (left < 4 || !cont(at(3))) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

// `pos` must lie inside `bytes`, as it is not checked; 0 means no valid sequence starts there.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos) {
  std::size_t bad = 0;
  return sequence_at(bytes, pos, bad);
}

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // For E2 82 41 `bad` is 2, so one replacement character stands for both bytes and the 41 is
      // kept.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char sep) {
  // Starting with one field makes empty text answer one empty string, and "a,," split at commas
  // answer three fields.
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == sep)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  // `<=` allows a last pass at the very end, so "a\n" gives "a" and an empty line.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace varnel_core
