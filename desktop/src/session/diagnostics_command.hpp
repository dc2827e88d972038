// The diagnostics command: the report the user pastes into a problem report, with this program's
// keychain health, site count and log.
#pragma once

#include "command/dispatcher.hpp"

namespace varnel_app::session {

void bind_diagnostics(dispatch::Dispatcher& dispatcher);

}  // namespace varnel_app::session
