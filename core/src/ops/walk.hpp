// Helpers shared by the folder walks: local folder reading, metadata, child paths, limits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text.hpp"
#include "types.hpp"

namespace varnel_core::ops {

// Folders more than this many levels below a walk's start are not entered: a server that reports
// a cycle must not exhaust the stack.
inline constexpr int MAX_DEPTH = 1000;

// The error of a walk that reached MAX_DEPTH.
Error too_deep();

// The remote folder path followed by the name, with one "/" between unless the folder ends in one.
std::string remote_child(std::string_view dir, std::string_view name);

// Whether a source time counts as newer than a target time: more than 2 seconds later, both known.
bool is_newer(std::optional<std::int64_t> source, std::optional<std::int64_t> target);

// The text of a file name: bytes that are not valid UTF-8 become U+FFFD.
using varnel_core::lossy_utf8;

// The local path of a remote entry. Names that could leave the folder are refused, although
// transports should never deliver them.
Result<std::filesystem::path> local_child(const std::filesystem::path& dir, const std::string& name);

struct LocalEntry {
  std::string raw;   // the file system's bytes, for local paths
  std::string name;  // for remote paths and the filter: the same bytes, so names stay one to one
  bool is_dir = false;
  bool is_link = false;
};

// The entries of a local folder in the file system's order; a symbolic link is not followed.
// Strict: every failure is an io error that names the folder. Lenient: a folder that cannot be read has no entries,
// reading stops at an unreadable entry, and an entry of unknown type counts as a file.
Result<std::vector<LocalEntry>> read_local_dir(const std::filesystem::path& dir);
std::vector<LocalEntry> read_local_dir_lenient(const std::filesystem::path& dir);

struct LocalMeta {
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime;  // whole seconds; unknown before 1970
  bool is_dir = false;
};

// Metadata of a local path, the link itself (lstat) or what it points to (stat).
Result<LocalMeta> local_meta(const std::filesystem::path& p, bool follow_links);

// What is at a local path when deciding whether its copy may be deleted. Only "no such file" and
// "not a directory" mean gone; any other failure (permissions, input/output) leaves it unknown, and
// unknown is never deleted. Following links, a link whose target is missing is still there.
struct LocalPresence {
  enum class Kind { Gone, File, Folder, Unknown };
  Kind kind = Kind::Gone;
  bool is_link = false;  // the entry itself is a symbolic link
  int err = 0;           // the failure's error number when unknown
};
LocalPresence local_presence(const std::filesystem::path& p, bool follow_links);

// Why a symbolic link cannot be copied as a file (its target is missing or unreadable, or is a
// folder); none when it can.
std::optional<std::string> unreadable_link(const std::filesystem::path& p);

// The error that reports an entry a walk passed over, named by `shown`.
Error skipped_entry(const std::string& shown, const std::string& why);

}  // namespace varnel_core::ops
