// The trash through GIO, which follows the freedesktop.org trash layout (the home trash under the
// XDG data folder, or a trash folder at the top of another file system).
#include <gio/gio.h>

#include "platform/glib_ptr.hpp"
#include "platform/trash.hpp"

namespace varnel_app::platform::trash {

Status move_to_trash(const std::string& path) {
  GObj<GFile> file(g_file_new_for_path(path.c_str()));
  GError* raw = nullptr;
  if (g_file_trash(file.get(), nullptr, &raw)) return {};
  GErr err(raw);
  const bool missing = err && g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
  return Failure{err ? err->message : "the trash refused the file",
                 missing ? FailureKind::Missing : FailureKind::Unavailable};
}

}  // namespace varnel_app::platform::trash
