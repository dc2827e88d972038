#include "ops/filter.hpp"

#include "lib/text.hpp"

namespace varnel_core::ops {

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Filter Filter::parse(std::string_view text) {
  Filter f;
  for (;;) {
    const auto semi = text.find(';');
    const std::string_view piece = trim(text.substr(0, semi));
    if (!piece.empty()) {
      if (piece.back() == '/') {
        f.patterns.push_back({std::string(piece.substr(0, piece.size() - 1)), true});
      } else {
        f.patterns.push_back({std::string(piece), false});
      }
    }
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  return f;
}

bool Filter::excludes(std::string_view name, bool is_dir) const {
  for (const auto& p : patterns) {
    if ((is_dir || !p.dir_only) && glob_match(p.pattern, name)) return true;
  }
  return false;
}

bool Filter::excludes_any(std::string_view name) const { return excludes(name, true); }

// Greedy match that remembers only the last "*": on a mismatch the last star takes one more byte.
// Each star only ever needs the most recent backtrack point, so hostile names cost at most
// pattern length times name length instead of exponential time.
bool glob_match(std::string_view pattern, std::string_view name, bool any_one) {
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && ((any_one && pattern[p] == '?') || fold(pattern[p]) == fold(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace varnel_core::ops
