// Local deletes that go to the desktop's trash, so that a mistaken delete can be undone there.
#pragma once

#include <string>

#include "command/answer.hpp"
#include "command/dispatcher.hpp"

namespace varnel_app {

// The start of the failure text when the trash cannot take the path; the front end then asks
// before it deletes permanently.
inline constexpr const char* TRASH_UNAVAILABLE = "trash unavailable: ";

Status local_trash(const std::string& path);

void bind_local_trash(dispatch::Dispatcher& d);

}  // namespace varnel_app
