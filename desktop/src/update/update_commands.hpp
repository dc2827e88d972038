// The update commands: check_update and install_update with the built-in updater settings.
#pragma once

#include "command/dispatcher.hpp"

namespace varnel_app::updates {

void bind_commands(dispatch::Dispatcher& dispatcher);

}  // namespace varnel_app::updates
