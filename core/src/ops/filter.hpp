// The exclusion filter of folder transfers, synchronisation and keep-up, and its name match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel_core::ops {

struct Pattern {
  std::string pattern;
  // Set by a trailing "/": the pattern excludes folders only.
  bool dir_only = false;

  bool operator==(const Pattern&) const = default;
};

struct Filter {
  std::vector<Pattern> patterns;

  // Patterns separated by ";", trimmed, empty ones dropped, kept in text order.
  static Filter parse(std::string_view text);

  // A folder is excluded by any pattern; anything else only by a pattern without the folder mark.
  bool excludes(std::string_view name, bool is_dir) const;
  // Excluded under either rule: what a mirror pass never deletes, whatever the entry's kind.
  bool excludes_any(std::string_view name) const;
};

// Whole-name match where "*" is the only wildcard (and, with `any_one`, "?" stands for one byte) and
// ASCII letters match without regard to case. Runs without exponential backtracking, whatever the name.
bool glob_match(std::string_view pattern, std::string_view name, bool any_one = false);

}  // namespace varnel_core::ops
