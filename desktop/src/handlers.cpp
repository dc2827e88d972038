// Plug-in point for command handlers. Every command of the table starts bound to "<name> is not
// available in this build"; a module that implements commands adds one call here, e.g.
//
//   dispatcher.bind("list_sites", [](dispatch::Context&, const nlohmann::json&) {
//     return Answer::ok(sites::list_sites());
//   });
//
// Arguments reach the handler already checked against the table (kinds, required keys), so the
// handler reads them directly: args["sessionId"].get<std::uint32_t>(), args.value("exclude", ...).
// Record arguments (`form`, `site`, `prefs`) may get their own field rules with set_record_check.
#include "handlers.hpp"

#include "app.hpp"
#include "file_commands.hpp"

namespace varnel_app {

void install_handlers(dispatch::Dispatcher& dispatcher) {
  install_shell_commands(dispatcher);
  bind_file_commands(dispatcher);
}

void setup_services(dispatch::Context&) {
  // Link subscription, start-up links and the keep-alive thread are wired in here by their module.
}

}  // namespace varnel_app
