// The desktop's trash: local files and folders moved there instead of being deleted.
#pragma once

#include <string>

#include "text/outcome.hpp"

namespace varnel_app::platform::trash {

// Moves the path (a link as the link itself, a folder with everything in it) to the trash. A
// failure carries the system's own text and the kind Missing (the path does not exist) or
// Unavailable (the trash cannot take this path: none on its file system, cannot be created, refused).
Status move_to_trash(const std::string& path);

}  // namespace varnel_app::platform::trash
