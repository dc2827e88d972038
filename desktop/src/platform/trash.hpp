// The desktop's trash: local files and folders moved there instead of being deleted.
#pragma once

#include <optional>
#include <string>

namespace varnel_app::platform::trash {

enum class FailureKind {
  Missing,      // the path does not exist
  Unavailable,  // the trash cannot take this path (none on its file system, cannot be created, refused)
};

struct Failure {
  FailureKind kind = FailureKind::Unavailable;
  std::string message;  // the system's own text
};

// Moves the path (a link as the link itself, a folder with everything in it) to the trash.
std::optional<Failure> move_to_trash(const std::string& path);

}  // namespace varnel_app::platform::trash
