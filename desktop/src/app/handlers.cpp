// Plug-in point for command handlers. Every command of the table starts bound to "<name> is not
// available in this build"; a module that implements commands adds one call here, e.g.
//
//   dispatcher.bind("list_remote", [](dispatch::Context& c, std::uint32_t id, const std::string& path) {
//     return list_remote(c.sessions, id, path);
//   });
//
// The handler's parameters follow the table's arguments in order; the dispatcher decodes each one
// (records by their own Param, see dispatcher.hpp) after checking the request against the table.
#include "app/handlers.hpp"

#include "app/app.hpp"
#include "browse/file_commands.hpp"
#include "browse/local_trash.hpp"
#include "jobs/dragout.hpp"
#include "jobs/edit.hpp"
#include "jobs/keepup.hpp"
#include "jobs/localwatch.hpp"
#include "jobs/sync.hpp"
#include "jobs/transfers.hpp"
#include "session/diagnostics_command.hpp"
#include "session/keepalive.hpp"
#include "session/links.hpp"
#include "session/session_commands.hpp"
#include "settings/site_commands.hpp"
#include "update/update_commands.hpp"

namespace varnel_app {

void install_handlers(dispatch::Dispatcher& dispatcher) {
  install_shell_commands(dispatcher);
  session::bind_commands(dispatcher);
  session::bind_diagnostics(dispatcher);
  links::bind_commands(dispatcher);
  updates::bind_commands(dispatcher);
  bind_file_commands(dispatcher);
  bind_local_trash(dispatcher);
  install_site_commands(dispatcher);
  transfers::bind_commands(dispatcher);
  sync::bind_commands(dispatcher);
  keepup::bind_commands(dispatcher);
  dispatcher.bind("watch_local", [](dispatch::Context& ctx, const std::string& path) {
    return localwatch::watch_local(ctx.shell, path);
  });
  dragout::bind_commands(dispatcher);
  edit::bind_commands(dispatcher);
}

void setup_services(dispatch::Context& ctx) {
  platform::Shell* shell = &ctx.shell;
  const links::EmitOpenUrl open_url = [shell] { shell->emit("open-url", nullptr); };
  // Links of later launches, then the links this one was started with.
  ctx.shell.on_links(
      [open_url](std::vector<std::string> args) { links::queue_open_urls(open_url, links::links_in_args(args)); });
  links::queue_open_urls(open_url, links::links_in_args(ctx.shell.startup_links()));
  keepalive::start(ctx.sessions);
}

}  // namespace varnel_app
