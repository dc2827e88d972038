// Start-up, the setup step, the quit guard and the small commands of the shell itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "command/dispatcher.hpp"
#include "frontend/assets.hpp"
#include "platform/shell.hpp"

namespace varnel_app {

// Set by quit_app; nothing resets it.
extern std::atomic<bool> QUIT_CONFIRMED;
// The front end's count of running transfers; only the quit guard reads it.
extern std::atomic<std::uint32_t> UNFINISHED_TRANSFERS;

// True when quitting must be held back: `main` is then shown and focused and "quit-requested" sent.
bool hold_quit(platform::Shell& shell);

// The second-instance handler: bring `main` back, show and focus it.
void second_instance(platform::Shell& shell);

// The setup step, once when the loop is ready: the log and failure hook, the program's own folders
// narrowed to their owner, then the services that other modules own (setup_services in handlers.cpp).
void setup(dispatch::Context& ctx);
// Narrows the program's own folders and everything in them to owner-only access, logging each
// folder where it had to.
void narrow_own_folders(platform::Shell& shell);

// Binds quit_app, set_unfinished_transfers, open_transfers_window, notify, log_event and log_dir.
void install_shell_commands(dispatch::Dispatcher& dispatcher);

// The application's entry point; answers the exit code.
int main(int argc, char** argv);
// The same with another set of packed files and extra bindings (tests serve pages of their own).
int run(int argc, char** argv, const assets::Table& files,
        const std::function<void(dispatch::Dispatcher&)>& extra = {});

}  // namespace varnel_app
