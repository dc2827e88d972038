// The file-system change watcher: recursive and non-recursive watches of local folders. The Linux
// layer (fswatch_inotify.cpp) is one implementation; a macOS layer would stand beside it behind this
// same interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "text/outcome.hpp"

namespace varnel_app::platform::fswatch {

enum class Kind { Any, Access, Create, Modify, Remove, Other };

// One observed change: its kind and the absolute paths it concerns (raw file-system bytes).
struct Change {
  Kind kind = Kind::Any;
  std::vector<std::filesystem::path> paths;
  // Changes were lost (the system's queue overflowed): `paths` holds the watched root, and the
  // whole tree must be looked at again.
  bool rescan = false;
  // The watched root itself was removed or moved away (its own notice): `paths` holds the root. A
  // folder found at the root's path later is another folder, whatever its inode number.
  bool root_lost = false;
  // The two halves of one move within the watched tree (a removal and a creation) share it; 0 for
  // everything else.
  std::uint32_t cookie = 0;
};

// A failure met while watching: a folder that could not be watched (the message names it and the
// limit that applied); its changes are not reported.
struct WatchError {
  std::string message;
};

using Notification = std::variant<Change, WatchError>;

// Called on the watch's own thread, one notification at a time, until the watch is dropped. It must
// not drop its own watch.
using Callback = std::function<void(Notification)>;

// A running watch. Dropping it stops the watch, joins its thread and releases the callback.
class Watch {
 public:
  virtual ~Watch() = default;
};
using WatchPtr = std::unique_ptr<Watch>;

// How a watch is built; the defaults are the system's own. Tests shrink them.
struct Options {
  // Events the queue holds; more are lost and reported as an overflow. 0: the system's queue alone.
  std::size_t queue = 0;
  // Folders watched at most; 0: the system's limits alone.
  std::size_t max_watches = 0;
  // Called on the watch's thread before each read of the queue: a test holds the thread there to
  // let the queue fill.
  std::function<void()> before_read;
};

// Watches `root` (a folder; a link to one is followed), with `recursive` every folder below it too:
// a folder created or moved in is watched at once and its contents are reported as created. When
// `root` disappears its removal is reported, and it is watched again once a folder of that name
// exists again (its return is reported as a creation of `root`).
// A failure says why the folder cannot be watched.
Outcome<WatchPtr> watch(const std::filesystem::path& root, bool recursive, Callback callback, Options options = {});

}  // namespace varnel_app::platform::fswatch
