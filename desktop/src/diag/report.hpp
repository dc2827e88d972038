// The diagnostics report that the user pastes into a problem report.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace varnel_app::report {

// The operating system and the processor architecture as the build target names them.
inline constexpr const char* SYSTEM = "linux (x86_64)";

struct Inputs {
  std::string version;
  // Answers the "Keyring:" text; runs on a short-lived thread of its own, so that a failure inside the
  // keychain layer ends only that thread ("the password keyring crashed").
  std::function<std::string()> keyring_probe;
  std::function<std::size_t()> site_count;
  // Unset while the log path is unset.
  std::optional<std::filesystem::path> log_path;
};

std::string diagnostics(const Inputs& in);

// The last `max_lines` lines of a text, split at line feeds (a carriage return before a line feed
// belongs to the break), joined by line feeds with none after the last.
std::string tail_lines(const std::string& text, std::size_t max_lines);

}  // namespace varnel_app::report
