/*
 * Starts the desktop application and decides when it may quit. run binds the command handlers,
 * gives the shell its options and a set of hooks, then hands control to the shell, which calls
 * back through those hooks for setup, page requests, closing and later launches. The pages and the
 * quit guard meet in two atomics: set_unfinished_transfers stores the count that hold_quit reads,
 * and quit_app raises the flag that lets an exit through.
 */
#include "app/app.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "app/app_config.hpp"
#include "app/handlers.hpp"
#include "config/config_file.hpp"
#include "diag/diag.hpp"
#include "jobs/ended.hpp"
#include "lib/private_files.hpp"
#include "platform/gtk_shell.hpp"

namespace varnel_app {

std::atomic<bool> QUIT_CONFIRMED{false};
std::atomic<std::uint32_t> UNFINISHED_TRANSFERS{0};

bool hold_quit(platform::Shell& shell) {
  // Tested first, so that a confirmed quit passes even while the transfer count is above zero.
  if (QUIT_CONFIRMED.load()) return false;
  if (UNFINISHED_TRANSFERS.load() == 0) return false;
  // Without a main window there is no place to ask the user, so the quit goes ahead.
  if (!shell.has_window("main")) return false;
  shell.show_window("main");
  shell.focus_window("main");
  shell.emit("quit-requested", nullptr);
  return true;
}

void second_instance(platform::Shell& shell) {
  if (!shell.has_window("main")) return;
  shell.unminimize_window("main");
  shell.show_window("main");
  shell.focus_window("main");
}

// Folders and files of the program's own found readable by others (left so by an earlier version)
// are narrowed to their owner once, at start.
void narrow_own_folders(platform::Shell& shell) {
  std::vector<std::filesystem::path> roots;
  if (auto dir = config_file::settings_dir()) roots.push_back(*dir);
  if (auto dir = shell.config_dir()) roots.push_back(*dir);
  if (auto dir = shell.log_dir()) roots.push_back(*dir);
  for (auto& dir : shell.data_dirs()) roots.push_back(std::move(dir));
  for (const auto& root : roots) {
    const auto narrowed = varnel_core::narrow_to_owner(root);
    if (!narrowed.empty())
      diag::log("info", "narrowed " + std::to_string(narrowed.size()) + " files and folders in " + root.string() +
                            " to owner-only access");
  }
}

void setup(dispatch::Context& ctx) {
  // The log comes first because the narrowing step writes to it.
  diag::init(ctx.shell);
  narrow_own_folders(ctx.shell);
  // Without a settings folder, no log of ended transfers is handed to the sessions.
  if (auto dir = config_file::settings_dir())
    ctx.sessions.set_ended(transfers::EndedLog::start(*dir / "ended-transfers", transfers::EndedLog::new_run_name()));
  setup_services(ctx);
}

void install_shell_commands(dispatch::Dispatcher& d) {
  using dispatch::Context;
  using nlohmann::json;
  d.bind("quit_app", [](Context& ctx) {
    // Raised before the exit is requested, so a hold_quit call that follows from the request
    // already lets it through.
    QUIT_CONFIRMED.store(true);
    if (!ctx.shell.request_exit(0)) {
      // The shell did not take the request, so the process ends here. _exit skips the flushing of
      // stdio buffers, hence the explicit flush.
      std::fflush(nullptr);
      ::_exit(0);
    }
    return Answer::ok();
  });
  d.bind("set_unfinished_transfers", [](Context&, std::uint32_t n) {
    UNFINISHED_TRANSFERS.store(n);
    return Answer::ok();
  });
  d.bind("open_transfers_window", [](Context& ctx) {
    // A repeated request focuses the existing window instead of opening a second one with the same
    // label.
    if (ctx.shell.has_window("transfers")) {
      ctx.shell.focus_window("transfers");
      return Answer::ok();
    }
    return answer_of(ctx.shell.open_window(config::transfers_window()));
  });
  d.bind("notify", [](Context& ctx, const std::string& title, const std::string& body) {
    ctx.shell.notify(title, body);
    return Answer::ok();
  });
  d.bind("log_event", [](Context&, const std::string& level, const std::string& message) {
    diag::log(level, message);
    return Answer::ok();
  });
  d.bind("log_dir", [](Context&) {
    auto path = diag::log_path();
    // The answer is the folder that holds the log file, or null when there is no log path.
    return path ? Answer::ok(path->parent_path().string()) : Answer::ok(nullptr);
  });
}

namespace {

// Everything the running application holds; it lives until the process ends.
struct Application {
  Sessions sessions;
  dispatch::Dispatcher dispatcher;
  std::unique_ptr<platform::GtkShell> shell;
  std::unique_ptr<dispatch::Context> ctx;
};

platform::ShellOptions build_configuration(const assets::Table& files) {
  platform::ShellOptions o;
  o.app_id = std::string(config::IDENTIFIER);
  o.name = std::string(config::PRODUCT_NAME);
  o.version = std::string(config::VERSION);
  o.link_scheme = std::string(config::LINK_SCHEME);
  // The lambda keeps only the table's address, so the table must outlive the shell.
  o.asset = [table = &files](const std::string& path) -> std::optional<platform::Asset> {
    auto bytes = assets::load(*table, path);
    if (!bytes) return std::nullopt;
    return platform::Asset{std::move(*bytes), std::string(assets::mime_type(path))};
  };
  o.allowed = config::allowed;
  o.start_windows = {config::main_window()};
  o.window_state_file = ".window-state.json";
  return o;
}

}  // namespace

int run(int argc, char** argv, const assets::Table& files, const std::function<void(dispatch::Dispatcher&)>& extra) {
  // Never deleted: the hooks below hold this raw pointer for as long as the process runs.
  auto* app = new Application();
  platform::ShellHooks hooks;
  // The hooks look up ctx and shell only when called, so they can be made before either exists;
  // both are set before the shell runs.
  hooks.command = [app](platform::Request& r) { return app->dispatcher.dispatch(*app->ctx, r); };
  hooks.setup = [app] { setup(*app->ctx); };
  hooks.exit_requested = [app] { return hold_quit(*app->shell); };
  // For any label but "main" the && stops before hold_quit, so closing the transfers window
  // neither brings up main nor emits "quit-requested".
  hooks.close_requested = [app](const std::string& label) { return label == "main" && hold_quit(*app->shell); };
  hooks.second_instance = [app] { second_instance(*app->shell); };
  install_handlers(app->dispatcher);
  if (extra) extra(app->dispatcher);

  auto options = build_configuration(files);
  // Checked before the shell is built, so a bad identifier ends in a message on stderr and code
  // 101.
  if (!g_application_id_is_valid(options.app_id.c_str())) {
    std::fprintf(stderr, "error while building Varnel: invalid application identifier \"%s\"\n",
                 options.app_id.c_str());
    return 101;
  }
  app->shell = std::make_unique<platform::GtkShell>(std::move(options), std::move(hooks));
  // Built after the shell, because the context is made from *app->shell.
  app->ctx = std::make_unique<dispatch::Context>(dispatch::Context{app->sessions, *app->shell});
  return app->shell->run(argc, argv);
}

int main(int argc, char** argv) {
  diag::set_thread_name("main");
  const int code = run(argc, argv, assets::builtin());
  // Nothing of the program's own runs at exit: sessions stay open and workers are not joined.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace varnel_app
