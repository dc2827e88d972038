// The one place where command handlers and start-up services of the application's modules are wired in.
#pragma once

#include "command/dispatcher.hpp"

namespace varnel_app {

// Binds every command handler that this build has.
void install_handlers(dispatch::Dispatcher& dispatcher);

// The parts of the setup step that follow the log: link subscription, start-up links, keep-alive.
void setup_services(dispatch::Context& ctx);

}  // namespace varnel_app
