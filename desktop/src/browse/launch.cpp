/*
 * Hands work to other programs: the desktop's file manager, default applications, a file dialog
 * and a terminal running ssh. Revealing a path prefers the file manager's D-Bus interface and
 * falls back to opening the parent folder, either at once or later from the reply callback. The
 * terminal route picks the first known terminal on PATH, builds an argument list and spawns it
 * without a shell, while a detached thread collects the exit status.
 */
#include "browse/launch.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>

#include "browse/home.hpp"
#include "browse/local_files.hpp"
#include "command/runtime.hpp"
#include "diag/diag.hpp"
#include "lib/text.hpp"
#include "platform/glib_ptr.hpp"

// Passed to posix_spawnp so that the child inherits this process's environment.
extern char** environ;

namespace varnel_app {

namespace core = varnel_core;
namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The file URI of a local path (absolute: relative paths are taken from the working folder).
std::string file_uri(const std::string& path) {
  platform::GObj<GFile> file(g_file_new_for_path(path.c_str()));
  platform::GChars uri(g_file_get_uri(file.get()));
  return uri ? std::string(uri.get()) : std::string();
}

MaybeFailure launch_default(const std::string& path) {
  const std::string uri = file_uri(path);
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return std::nullopt;
  // The message belongs to the error, so it is copied before the error is freed.
  std::string text = err ? err->message : "cannot open " + path;
  if (err) g_error_free(err);
  return text;
}

}  // namespace

void open_path_in_os(const std::string& path) { (void)launch_default(path); }

namespace {
constexpr const char* kFileManager = "org.freedesktop.FileManager1";

// True if the name has an owner now or the bus could start one on demand. Each question waits at
// most one second, and a failed call counts as a no.
bool bus_name_available(GDBusConnection* bus, const char* name) {
  GError* err = nullptr;
  VariantPtr owned(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                               G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &err));
  if (err) g_error_free(err);
  if (owned) {
    gboolean has = FALSE;
    g_variant_get(owned.get(), "(b)", &has);
    if (has) return true;
  }
  // GLib requires a null error on entry, and the pointer may still refer to the one just freed.
  err = nullptr;
  VariantPtr names(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                               G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &err));
  if (err) g_error_free(err);
  if (!names) return false;
  // The reply is a tuple; its only child is the array of names.
  VariantPtr list(g_variant_get_child_value(names.get(), 0));
  const gsize n = g_variant_n_children(list.get());
  for (gsize i = 0; i < n; ++i) {
    const gchar* s = nullptr;
    // "&s" borrows the text from the list, so it must not be freed here.
    g_variant_get_child(list.get(), i, "&s", &s);
    if (s && std::strcmp(s, name) == 0) return true;
  }
  return false;
}

// Keeps the fallback folder for the callback, which runs after reveal_path has let go of its
// locals.
struct RevealCall {
  std::string parent;
};

void reveal_done(GObject* source, GAsyncResult* res, gpointer data) {
  // Takes ownership of the object allocated in reveal_path and frees it on every way out.
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (v) g_variant_unref(v);
  if (err) {
    g_error_free(err);
    (void)launch_default(call->parent);  // the file manager refused: open the folder instead
  }
}
}  // namespace

MaybeFailure reveal_path(const std::string& path) {
  std::string parent = parent_local(path);
  // parent_local returns a bare name such as "notes.txt" unchanged; its folder is the working
  // folder.
  if (parent == path) parent = ".";
  GError* err = nullptr;
  platform::GObj<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
  if (err) g_error_free(err);
  if (bus && bus_name_available(bus.get(), kFileManager)) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", file_uri(path).c_str());
    // g_variant_new consumes the builder, and reveal_done takes over the RevealCall. A null reply
    // type accepts whatever comes back.
    g_dbus_connection_call(bus.get(), kFileManager, "/org/freedesktop/FileManager1", kFileManager, "ShowItems",
                           g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                           reveal_done, new RevealCall{parent});
    g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    // Success here means only that the request was sent; a refusal is handled in reveal_done.
    return std::nullopt;
  }
  return launch_default(parent);
}

// ---- key-file picker and terminal ----

std::string key_dialog_start(const std::string& current) {
  const std::string home = home_local();
  const std::string expanded = expand_home(current);
  const fs::path parent = fs::path(expanded).parent_path();
  // With home "/home/u", "~/keys/work" starts in "/home/u/keys" if that folder exists. An empty or
  // bare name has no parent and goes on to ".ssh", then home.
  if (!parent.empty() && local_is_dir(parent.string())) return parent.string();
  const std::string ssh = join(home, ".ssh");
  if (local_is_dir(ssh)) return ssh;
  return home;
}

Answer pick_key_file(platform::Shell& shell, const std::string& current) {
  platform::FileDialog dialog{"Choose private key", fs::path(key_dialog_start(current))};
  auto done = std::make_shared<std::promise<std::optional<fs::path>>>();
  auto answer = done->get_future();
  // The dialog runs on another thread while this one waits for the promise. The shell is captured
  // by reference and must outlive the task.
  runtime::spawn_blocking([&shell, dialog, done] {
    std::optional<fs::path> chosen;
    try {
      chosen = shell.pick_file(dialog);
    } catch (...) {
      // An exception counts as a cancelled choice; the promise must still be set, or the waiting
      // side would get no value.
      chosen.reset();
    }
    done->set_value(std::move(chosen));
  });
  std::optional<fs::path> chosen;
  try {
    chosen = answer.get();
  } catch (...) {
    return Answer::ok();
  }
  // Cancelling, failing and an empty path all give a success without a value.
  if (!chosen || chosen->empty()) return Answer::ok();
  return Answer::ok(varnel_core::lossy_utf8(chosen->string()));
}

std::vector<std::string> ssh_operands(const std::string& host, std::uint16_t port, const std::string& user) {
  const std::string target = user.empty() ? host : user + "@" + host;
  // "--" ends the options, so a target starting with a dash is not read as one. User "ann", host
  // "h1" and port 2222 give: ssh -p 2222 -- ann@h1.
  return {"ssh", "-p", std::to_string(port), "--", target};
}

namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Joined with the program, an empty entry would wrongly point at the root folder.
    if (dir.empty()) continue;
    if (::access(join(dir, program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// How each terminal takes the program to run: the option before its arguments, if any.
struct Terminal {
  const char* program;
  // Null where the program's arguments follow the terminal's name directly.
  const char* run_option;
};
// Order is preference: the first one found on PATH is used.
constexpr Terminal kTerminals[] = {
    {"x-terminal-emulator", "-e"}, {"gnome-terminal", "--"}, {"konsole", "-e"},  {"xfce4-terminal", "-x"},
    {"mate-terminal", "-x"},       {"alacritty", "-e"},      {"kitty", nullptr}, {"xterm", "-e"},
};

}  // namespace

MaybeFailure open_ssh_terminal(const std::string& host, std::uint16_t port, const std::string& user) {
  for (const Terminal& term : kTerminals) {
    if (!on_path(term.program)) continue;
    std::vector<std::string> argv{term.program};
    if (term.run_option) argv.emplace_back(term.run_option);
    for (auto& a : ssh_operands(host, port, user)) argv.push_back(std::move(a));
    // A failed start is returned as it is; later terminals are tried only when earlier ones are
    // not on PATH.
    return start_program(argv);
  }
  return core::os_error_text(ENOENT);
}

// The list must hold at least the program name, which is looked up on PATH.
MaybeFailure start_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The spawn call finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return core::os_error_text(rc);
  // Reaped by a thread of its own so that no zombie stays behind; nothing waits for it.
  diag::spawn_detached("varnel-reaper", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return std::nullopt;
}

}  // namespace varnel_app
