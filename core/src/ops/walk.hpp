// Helpers shared by the folder walks: local folder reading, metadata, child paths, limits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text.hpp"
#include "ops/filter.hpp"
#include "transport/transport.hpp"
#include "types.hpp"

namespace varnel_core::ops {

// Folders more than this many levels below a walk's start are not entered: a server that reports
// a cycle must not exhaust the stack.
inline constexpr int MAX_DEPTH = 1000;

// The error of a walk that reached MAX_DEPTH.
Error too_deep();

// The remote folder path followed by the name, with one "/" between unless the folder ends in one.
std::string remote_child(std::string_view dir, std::string_view name);

// A file's modification time as one side tells it: whole seconds, and how far below the true time
// it may lie (Entry::mtime_step; 1 for local files).
struct FileTime {
  std::optional<std::int64_t> at;
  std::int64_t step = 1;
};

// The one "newer" rule of every comparison: of "only newer" for single files and folders, of sync
// and of keep-up. The source is newer only when both times are known and it is later by more than
// the coarser side's step, and by more than 2 seconds (file systems that keep even seconds). The
// same time, an older one, a difference the coarser clock cannot show, or an unknown time on either
// side: not newer, whatever the sizes.
bool source_is_newer(FileTime source, FileTime target);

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

// The entries of a local folder in the file system's order; a symbolic link is not followed, and
// an entry whose type cannot be read counts as a file. Strict: a folder that cannot be read is an
// io error that names it. Lenient: it has no entries.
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

// Why a walk passes over an entry instead of copying it: a device, pipe or socket, a link to a
// folder (links to folders are never followed).
inline constexpr const char* SPECIAL_SKIPPED = "skipped, a device, pipe or socket is not copied";
inline constexpr const char* FOLDER_LINK_SKIPPED = "skipped, the link points to a folder";
inline constexpr const char* GONE_SKIPPED = "skipped, the file is gone since the folder was listed";

// What a local entry is as the source of a copy. A link counts as what it points to; what cannot
// be copied as a file or entered as a folder is passed over, and `why` says so. Nothing is opened,
// so a pipe or device never blocks.
struct LocalSource {
  enum class Kind { File, Folder, Gone, PassedOver };
  Kind kind = Kind::Gone;
  LocalMeta meta;  // of a file, links followed
  bool is_link = false;
  std::string why;  // of an entry passed over
};
LocalSource local_source(const std::filesystem::path& p);

enum class ConflictMode : std::uint8_t {
  Overwrite = 0,     // transfer every file
  SkipExisting = 1,  // transfer only files the target lacks
  OnlyNewer = 2,     // transfer when the target lacks the file or source_is_newer
  // Sync: as OnlyNewer, and a file of another size too unless the target is the newer one.
  Sync = 3,
};

// Why a file moves: the numbers are the sync plan's reasons.
enum class MoveReason : std::uint8_t { Missing = 0, SizeDiffers = 1, Newer = 2, Overwrite = 3 };

// The file a copy would replace.
struct TargetFile {
  std::uint64_t size = 0;
  FileTime time;
};

// The one rule of every walk and of single files: whether a source file moves onto its target
// (none: there is no file of that name), and why; none when it stays as it is.
std::optional<MoveReason> needs_move(ConflictMode mode, std::uint64_t size, FileTime time,
                                     const std::optional<TargetFile>& target);

// needs_move for one file outside a walk, from the same listing a walk reads: of the remote
// file's folder, and the local file itself. Overwrite answers Overwrite without looking.
Result<std::optional<MoveReason>> file_needs_move(Transport& t, const std::filesystem::path& local,
                                                  const std::string& remote, bool download, ConflictMode mode);

// What a walk's listings say of one file: of an upload's target, or of a download's source.
struct FileHint {
  UploadTarget target;
  std::optional<DownloadSource> source;
};

// One file a walk found.
struct WalkFile {
  std::string rel;  // below the walk's start, "/"-separated
  std::filesystem::path local;
  std::string remote;
  std::uint64_t size = 0;            // the source's, as known before the copy
  std::optional<MoveReason> reason;  // none: the target is up to date
  FileHint hint;
  std::optional<std::int64_t> mtime;  // the source's, as compared
  std::optional<TargetFile> target;   // none: there is no file of that name
};

// What a walk does with what it finds. An error from any of them ends the walk.
struct WalkActions {
  // A source folder below the start, once it could be read; `missing`: the target has no folder
  // of that name.
  std::function<Status(const std::string& rel, bool missing)> folder;
  std::function<Status(const WalkFile& file)> file;
  // An entry the walk passes over, and why; the walk goes on with the others. `local` is the
  // entry's local path on either side.
  std::function<Status(const std::filesystem::path& local, const std::string& rel, const std::string& why)> passed_over;
  // An entry the filter leaves out; none: nothing is told.
  std::function<Status(const std::string& rel, bool is_dir)> masked;
};

struct WalkSpec {
  bool download = false;  // the remote folder is the source
  const Filter& filter;
  ConflictMode mode = ConflictMode::OnlyNewer;
  bool change = true;  // create the target's folders; a plan changes nothing
};

// The one folder walk of transfers, sync runs and plans: the source's folders depth first in its
// own order, each compared with one listing of its target. What it cannot read below the start
// (a folder, an entry, a link's target, a device, pipe or socket, a link to a folder) is passed
// over and named; a file is never copied from what could not be read. The start itself must be
// readable.
Status walk_tree(Transport& t, const std::filesystem::path& local, const std::string& remote, const WalkSpec& spec,
                 const WalkActions& actions);

// The first entry of that name that is not a folder: the only kind of target a file can replace.
const Entry* file_target(const std::vector<Entry>& listing, const std::string& name);

// The relative path of `name` below `prefix`.
std::string rel_path(const std::string& prefix, const std::string& name);

// What a mirror pass says of a folder whose listing left entries out: it deletes nothing there.
std::string incomplete_listing_note(const std::string& folder);

// The error that reports an entry a walk passed over, named by `shown`.
Error skipped_entry(const std::string& shown, const std::string& why);

}  // namespace varnel_core::ops
