// The user's configuration folder and whole-file reads and replacements of the files in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "text/outcome.hpp"

namespace varnel_app::config_file {

// HOME, else USERPROFILE, unchanged; nothing when neither is set.
std::optional<std::filesystem::path> home_dir();
// ".config/varnel" under the home folder: the site store, preferences, known hosts and keys.
std::optional<std::filesystem::path> settings_dir();

enum class ReadState { Ok, Missing, Unreadable };
struct ReadResult {
  ReadState state = ReadState::Missing;
  std::string text;
  int error = 0;  // the system error number when not Ok
};
// A file longer than `max_bytes` is Unreadable (EFBIG), and no more than that is read of it.
ReadResult read_whole(const std::filesystem::path& path, std::size_t max_bytes = SIZE_MAX);

// Creates the missing folders (0700), writes `text` to a 0600 temporary file beside `path` and
// renames it into place, so a failure part-way never leaves a truncated file. Answers the failure
// text ("{} (os error {})"), or nothing on success.
Status replace(const std::filesystem::path& path, const std::string& text);

// A free name beside `path` for keeping a file aside that could not be read.
std::filesystem::path aside_name(const std::filesystem::path& path);

// Moves a file that could not be read or parsed to `aside_name`, so that the next write does not
// replace data the program did not understand. A failure answers "The {what} {path} could not be
// read and could not be kept aside: {system error}".
Status keep_aside(const std::filesystem::path& path, std::string_view what);

// Before a write: keeps the file aside when it exists but cannot be read, or `understood` refuses its text.
Status keep_aside_unless(const std::filesystem::path& path, std::string_view what,
                         const std::function<bool(std::string_view text)>& understood,
                         std::size_t max_bytes = SIZE_MAX);

}  // namespace varnel_app::config_file
