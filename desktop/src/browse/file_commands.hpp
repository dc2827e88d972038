// The file-browsing commands of both panes, bound into the dispatcher.
#pragma once

#include "browse/host_keys.hpp"
#include "browse/launch.hpp"
#include "browse/local_files.hpp"
#include "browse/previews.hpp"
#include "browse/remote_files.hpp"
#include "command/dispatcher.hpp"

namespace varnel_app {

void bind_file_commands(dispatch::Dispatcher& dispatcher);

}  // namespace varnel_app
