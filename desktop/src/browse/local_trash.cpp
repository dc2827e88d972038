/*
 * Moves a local path to the desktop's trash and binds that as a command, checking first that the
 * path exists and sorting failures into missing and unavailable.
 */
#include "browse/local_trash.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/trash.hpp"
#include "types.hpp"

namespace varnel_app {

Status local_trash(const std::string& path) {
  // The path itself, never what a link points to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Failure{varnel_core::os_error_text(errno)};
  const auto moved = platform::trash::move_to_trash(path);
  if (moved.is_ok()) return {};
  // A path that vanished after the check above gets the same text as one that was never there.
  if (moved.error().is(FailureKind::Missing)) return Failure{varnel_core::os_error_text(ENOENT)};
  return Failure{std::string(TRASH_UNAVAILABLE) + moved.error().text};
}

void bind_local_trash(dispatch::Dispatcher& d) {
  d.bind("local_trash", [](dispatch::Context&, const std::string& path) { return answer_of(local_trash(path)); });
}

}  // namespace varnel_app
