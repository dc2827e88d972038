// Binds the commands of the site store, the preferences, the keychain and the importers.
#pragma once

#include "command/dispatcher.hpp"

namespace varnel_app {

void install_site_commands(dispatch::Dispatcher& dispatcher);

}  // namespace varnel_app
