// Semantic versions: the running version and the feed's are read and ordered by these rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel_app::updates {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// Nothing when the text is not a version (build metadata is checked, then left out).
std::optional<Version> parse_version(const std::string& text);
// Precedence: below zero when x comes first, zero when equal, above zero when x comes later.
int compare(const Version& x, const Version& y);

}  // namespace varnel_app::updates
