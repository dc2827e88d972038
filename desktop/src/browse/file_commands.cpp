#include "browse/file_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include "browse/archive.hpp"
#include "browse/checksum.hpp"
#include "diag/diag.hpp"
#include "settings/extras.hpp"
#include "browse/home.hpp"
#include "ops/remote_tree.hpp"
#include "ops/walk.hpp"
#include "platform/glib_ptr.hpp"
#include "command/runtime.hpp"
#include "session/session_commands.hpp"
#include "sftp/host_keys.hpp"
#include "text/unicode_text.hpp"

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

// A Status as the answer null, or its display text.
Answer status_answer(const core::Status& s) { return s ? Answer::ok() : Answer::fail(s.error()); }

std::string os_text(int err) { return core::os_error_text(err); }

}  // namespace

// ---- remote folders ----

Answer list_remote(const Sessions& sessions, std::uint32_t id, const std::string& path) {
  return session_transport(sessions, id, [&](core::Transport& t) {
    auto r = t.list_dir(path);
    if (!r) return Answer::fail(r.error());
    ordered_json list = ordered_json::array();
    for (const auto& e : r.value()) list.push_back(session::entry_dto(e));
    return Answer::ok(std::move(list));
  });
}

Answer remote_mkdir(const Sessions& sessions, std::uint32_t id, const std::string& path) {
  return session_transport(sessions, id, [&](core::Transport& t) { return status_answer(t.mkdir(path)); });
}

Answer remote_delete(const Sessions& sessions, std::uint32_t id, const std::string& path, bool is_dir) {
  return session_transport(sessions, id, [&](core::Transport& t) {
    return status_answer(is_dir ? core::ops::remove_dir_all(t, path) : t.remove_file(path));
  });
}

Answer remote_rename(const Sessions& sessions, std::uint32_t id, const std::string& from, const std::string& to) {
  return session_transport(sessions, id, [&](core::Transport& t) { return status_answer(t.rename(from, to)); });
}

Answer remote_chmod(const Sessions& sessions, std::uint32_t id, const std::string& path, std::uint32_t mode) {
  return session_transport(sessions, id,
                           [&](core::Transport& t) { return status_answer(t.set_permissions(path, mode)); });
}

Answer remote_copy(const Sessions& sessions, std::uint32_t id, const std::string& src, const std::string& dst) {
  return session_transport(sessions, id, [&](core::Transport& t) {
    auto r = t.copy_file(src, dst);
    return r ? Answer::ok() : Answer::fail(r.error());
  });
}

Answer remote_exec(const Sessions& sessions, std::uint32_t id, const std::string& cmd) {
  return session_transport(sessions, id, [&](core::Transport& t) {
    auto r = t.exec_command(cmd);
    if (!r) return Answer::fail(r.error());
    ordered_json j;
    j["exit_code"] = r.value().exit_code;
    j["stdout"] = r.value().stdout;
    j["stderr"] = r.value().stderr;
    return Answer::ok(std::move(j));
  });
}

Answer find_remote(const Sessions& sessions, std::uint32_t id, const std::string& base, const std::string& mask) {
  return session_transport(sessions, id, [&](core::Transport& t) {
    auto r = core::ops::find(t, base, mask);
    if (!r) return Answer::fail(r.error());
    ordered_json list = ordered_json::array();
    for (const auto& [path, e] : r.value()) {
      ordered_json hit;
      hit["path"] = path;
      hit["name"] = e.name;
      hit["is_dir"] = e.is_dir;
      list.push_back(std::move(hit));
    }
    return Answer::ok(std::move(list));
  });
}

namespace {
core::Result<std::uint64_t> dir_size_at(core::Transport& t, const std::string& path, int depth) {
  if (depth > core::ops::MAX_DEPTH) return core::ops::too_deep();
  auto listed = t.list_dir(path);
  if (!listed) return listed.error();
  std::uint64_t total = 0;
  for (const auto& e : listed.value()) {
    if (e.is_dir && !e.is_symlink) {
      auto sub = dir_size_at(t, core::ops::remote_child(path, e.name), depth + 1);
      if (sub) total += sub.value();
    } else if (!e.is_dir) {
      total += e.size;
    }
  }
  return total;
}
}  // namespace

core::Result<std::uint64_t> dir_size_walk(core::Transport& t, const std::string& path) {
  return dir_size_at(t, path, 0);
}

Answer dir_size(const Sessions& sessions, std::uint32_t id, const std::string& path) {
  return session_transport(sessions, id, [&](core::Transport& t) {
    auto r = dir_size_walk(t, path);
    return r ? Answer::ok(r.value()) : Answer::fail(r.error());
  });
}

// ---- local folders ----

namespace {

ordered_json local_entry(const std::string& name, const struct stat& st) {
  ordered_json j;
  j["name"] = name;  // the disk's bytes; the channel writes them as text
  j["is_dir"] = S_ISDIR(st.st_mode);
  j["is_symlink"] = S_ISLNK(st.st_mode);
  j["size"] = static_cast<std::uint64_t>(st.st_size);
  j["mtime"] =
      st.st_mtim.tv_sec >= 0 ? ordered_json(static_cast<std::int64_t>(st.st_mtim.tv_sec)) : ordered_json(nullptr);
  return j;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Deletes a folder tree below an open folder; links are removed as links.
MaybeFailure remove_tree_at(int parent, const char* name, int depth) {
  if (depth > core::ops::MAX_DEPTH) return os_text(ELOOP);
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_text(errno);
  DirPtr dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return os_text(err);
  }
  while (true) {
    errno = 0;
    dirent* de = ::readdir(dir.get());
    if (!de) {
      if (errno != 0) return os_text(errno);
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_text(errno);
    if (S_ISDIR(st.st_mode)) {
      if (auto f = remove_tree_at(fd, de->d_name, depth + 1)) return f;
    } else if (::unlinkat(fd, de->d_name, 0) != 0) {
      return os_text(errno);
    }
  }
  dir.reset();
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return os_text(errno);
  return std::nullopt;
}

std::uint64_t walk_at(const std::string& path, int depth) {
  if (depth > core::ops::MAX_DEPTH) return 0;
  DirPtr dir(::opendir(path.c_str()));
  if (!dir) return 0;
  std::uint64_t total = 0;
  while (dirent* de = ::readdir(dir.get())) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode))
      total += walk_at(join(path, de->d_name), depth + 1);
    else
      total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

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
  std::string text = err ? err->message : "cannot open " + path;
  if (err) g_error_free(err);
  return text;
}

}  // namespace

Answer list_local(const std::string& path) {
  DirPtr dir(::opendir(path.c_str()));
  if (!dir) return Answer::fail(os_text(errno));
  ordered_json list = ordered_json::array();
  while (true) {
    errno = 0;
    dirent* de = ::readdir(dir.get());
    if (!de) {
      if (errno != 0) return Answer::fail(os_text(errno));
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    list.push_back(local_entry(de->d_name, st));
  }
  return Answer::ok(std::move(list));
}

std::string parent_local(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return path;  // "/" or empty: no parent
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return path;  // a bare name: the parent would be empty
  std::size_t cut = slash;
  while (cut > 0 && path[cut - 1] == '/') --cut;
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

MaybeFailure local_mkdir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return os_text(EEXIST);
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return os_text(ec.value());
  return std::nullopt;
}

MaybeFailure local_delete(const std::string& path, bool is_dir) {
  if (!is_dir) {
    if (::unlink(path.c_str()) != 0) return os_text(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_text(errno);
  if (S_ISLNK(st.st_mode)) {  // the link alone, never what it points to
    if (::unlink(path.c_str()) != 0) return os_text(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) return os_text(ENOTDIR);
  return remove_tree_at(AT_FDCWD, path.c_str(), 0);
}

MaybeFailure local_rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_text(errno);
  return std::nullopt;
}

bool local_is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace local_dir_size {
std::uint64_t walk(const std::string& path) { return walk_at(path, 0); }

Answer command(const std::string& path) {
  if (!local_is_dir(path)) return Answer::fail(path + " is not a directory");
  return Answer::ok(walk(path));
}
}  // namespace local_dir_size

void open_path_in_os(const std::string& path) { (void)launch_default(path); }

namespace {
constexpr const char* kFileManager = "org.freedesktop.FileManager1";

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
  err = nullptr;
  VariantPtr names(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                               G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &err));
  if (err) g_error_free(err);
  if (!names) return false;
  VariantPtr list(g_variant_get_child_value(names.get(), 0));
  const gsize n = g_variant_n_children(list.get());
  for (gsize i = 0; i < n; ++i) {
    const gchar* s = nullptr;
    g_variant_get_child(list.get(), i, "&s", &s);
    if (s && std::strcmp(s, name) == 0) return true;
  }
  return false;
}

struct RevealCall {
  std::string parent;
};

void reveal_done(GObject* source, GAsyncResult* res, gpointer data) {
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
  if (parent == path) parent = ".";
  GError* err = nullptr;
  platform::GObj<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
  if (err) g_error_free(err);
  if (bus && bus_name_available(bus.get(), kFileManager)) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", file_uri(path).c_str());
    g_dbus_connection_call(bus.get(), kFileManager, "/org/freedesktop/FileManager1", kFileManager, "ShowItems",
                           g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                           reveal_done, new RevealCall{parent});
    g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    return std::nullopt;
  }
  return launch_default(parent);
}

// ---- previews ----

namespace {

// Reads a whole file; fills `failure` with the system's text.
std::optional<std::string> read_all(const fs::path& path, std::string& failure) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    failure = os_text(errno);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = os_text(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::uint64_t kTextLimit = 1048576;

Answer text_answer(std::optional<std::string> bytes, const std::string& failure) {
  if (!bytes) return Answer::fail(failure);
  if (!unicode_text::valid_utf8(*bytes)) return Answer::fail(kNotUtf8);
  return Answer::ok(std::move(*bytes));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

Answer remote_read_text(const Sessions& sessions, std::uint32_t id, const std::string& path) {
  auto got = extras::download_temp(sessions, id, path);
  if (auto* f = std::get_if<std::string>(&got)) return Answer::fail(*f);
  const fs::path tmp = std::get<fs::path>(got);
  std::string failure;
  auto bytes = read_all(tmp, failure);
  remove_quietly(tmp);
  return text_answer(std::move(bytes), failure);
}

Answer remote_read_image(const Sessions& sessions, std::uint32_t id, const std::string& path) {
  auto got = extras::download_temp(sessions, id, path);
  if (auto* f = std::get_if<std::string>(&got)) return Answer::fail(*f);
  const fs::path tmp = std::get<fs::path>(got);
  std::string failure;
  auto bytes = read_all(tmp, failure);
  remove_quietly(tmp);
  if (!bytes) return Answer::fail(failure);
  return extras::image_base64(*bytes);
}

Answer local_read_text(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Answer::fail(os_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kTextLimit) return Answer::fail("file too large to view (>1 MiB)");
  std::string failure;
  return text_answer(read_all(path, failure), failure);
}

Answer local_read_image(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Answer::fail(os_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > extras::IMAGE_LIMIT)
    return Answer::fail("image too large to view (>25 MiB)");
  std::string failure;
  auto bytes = read_all(path, failure);
  if (!bytes) return Answer::fail(failure);
  return extras::image_base64(*bytes);
}

// ---- trusted host keys ----

ordered_json known_hosts_list() {
  ordered_json list = ordered_json::array();
  const auto path = core::sftp::app_known_hosts_path();
  if (!path) return list;
  std::string failure;
  auto text = read_all(*path, failure);
  if (!text || !unicode_text::valid_utf8(*text)) return list;
  for (const auto& h : core::sftp::list_known_hosts(*text)) {
    ordered_json j;
    j["host"] = h.host;
    j["key_type"] = h.key_type;
    list.push_back(std::move(j));
  }
  return list;
}

Answer known_hosts_remove(const std::string& host) {
  auto r = core::sftp::remove_known_host(host);
  if (!r) return Answer::fail(r.error());
  return Answer::ok(r.value());
}

// ---- key-file picker and terminal ----

std::string key_dialog_start(const std::string& current) {
  const std::string home = home_local();
  const std::string expanded = expand_home(current);
  const fs::path parent = fs::path(expanded).parent_path();
  if (!parent.empty() && local_is_dir(parent.string())) return parent.string();
  const std::string ssh = join(home, ".ssh");
  if (local_is_dir(ssh)) return ssh;
  return home;
}

Answer pick_key_file(platform::Shell& shell, const std::string& current) {
  platform::FileDialog dialog{"Choose private key", fs::path(key_dialog_start(current))};
  auto done = std::make_shared<std::promise<std::optional<fs::path>>>();
  auto answer = done->get_future();
  runtime::spawn_blocking([&shell, dialog, done] {
    std::optional<fs::path> chosen;
    try {
      chosen = shell.pick_file(dialog);
    } catch (...) {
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
  if (!chosen || chosen->empty()) return Answer::ok();
  return Answer::ok(unicode_text::lossy_utf8(chosen->string()));
}

std::vector<std::string> ssh_operands(const std::string& host, std::uint16_t port, const std::string& user) {
  const std::string target = user.empty() ? host : user + "@" + host;
  return {"ssh", "-p", std::to_string(port), "--", target};
}

namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    if (::access(join(dir, program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// How each terminal takes the program to run: the option before its arguments, if any.
struct Terminal {
  const char* program;
  const char* run_option;
};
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
    return start_program(argv);
  }
  return os_text(ENOENT);
}

MaybeFailure start_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return os_text(rc);
  // Reaped by a thread of its own so that no zombie stays behind; nothing waits for it.
  diag::spawn_detached("varnel-reaper", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return std::nullopt;
}

// ---- binding ----

void bind_file_commands(dispatch::Dispatcher& d) {
  using dispatch::Context;
  auto id = [](const json& a) { return a["sessionId"].get<std::uint32_t>(); };
  auto text = [](const json& a, const char* k) { return a[k].get<std::string>(); };

  d.bind("list_remote", [=](Context& c, const json& a) { return list_remote(c.sessions, id(a), text(a, "path")); });
  d.bind("remote_mkdir", [=](Context& c, const json& a) { return remote_mkdir(c.sessions, id(a), text(a, "path")); });
  d.bind("remote_delete", [=](Context& c, const json& a) {
    return remote_delete(c.sessions, id(a), text(a, "path"), a["isDir"].get<bool>());
  });
  d.bind("remote_rename",
         [=](Context& c, const json& a) { return remote_rename(c.sessions, id(a), text(a, "from"), text(a, "to")); });
  d.bind("remote_chmod", [=](Context& c, const json& a) {
    return remote_chmod(c.sessions, id(a), text(a, "path"), a["mode"].get<std::uint32_t>());
  });
  d.bind("remote_copy",
         [=](Context& c, const json& a) { return remote_copy(c.sessions, id(a), text(a, "src"), text(a, "dst")); });
  d.bind("remote_exec", [=](Context& c, const json& a) { return remote_exec(c.sessions, id(a), text(a, "cmd")); });
  d.bind("find_remote",
         [=](Context& c, const json& a) { return find_remote(c.sessions, id(a), text(a, "base"), text(a, "mask")); });
  d.bind("dir_size", [=](Context& c, const json& a) { return dir_size(c.sessions, id(a), text(a, "path")); });

  d.bind("list_local", [=](Context&, const json& a) { return list_local(text(a, "path")); });
  d.bind("home_local", [](Context&, const json&) { return Answer::ok(home_local()); });
  d.bind("parent_local", [=](Context&, const json& a) { return Answer::ok(parent_local(text(a, "path"))); });
  d.bind("local_mkdir", [=](Context&, const json& a) { return answer_of(local_mkdir(text(a, "path"))); });
  d.bind("local_delete",
         [=](Context&, const json& a) { return answer_of(local_delete(text(a, "path"), a["isDir"].get<bool>())); });
  d.bind("local_rename",
         [=](Context&, const json& a) { return answer_of(local_rename(text(a, "from"), text(a, "to"))); });
  d.bind("local_is_dir", [=](Context&, const json& a) { return Answer::ok(local_is_dir(text(a, "path"))); });
  d.bind("local_dir_size", [=](Context&, const json& a) { return local_dir_size::command(text(a, "path")); });
  d.bind("reveal_path", [=](Context&, const json& a) { return answer_of(reveal_path(text(a, "path"))); });

  d.bind("remote_read_text",
         [=](Context& c, const json& a) { return remote_read_text(c.sessions, id(a), text(a, "path")); });
  d.bind("remote_read_image",
         [=](Context& c, const json& a) { return remote_read_image(c.sessions, id(a), text(a, "path")); });
  d.bind("local_read_text", [=](Context&, const json& a) { return local_read_text(text(a, "path")); });
  d.bind("local_read_image", [=](Context&, const json& a) { return local_read_image(text(a, "path")); });

  d.bind("known_hosts_list", [](Context&, const json&) { return Answer::ok(known_hosts_list()); });
  d.bind("known_hosts_remove", [=](Context&, const json& a) { return known_hosts_remove(text(a, "host")); });
  d.bind("local_checksum", [=](Context&, const json& a) { return checksum::local_checksum(text(a, "path")); });
  d.bind("remote_checksum",
         [=](Context& c, const json& a) { return checksum::remote_checksum(c.sessions, id(a), text(a, "path")); });
  d.bind("remote_compress", [=](Context& c, const json& a) {
    return answer_of(archive::remote_compress(c.sessions, id(a), text(a, "dir"),
                                              a["names"].get<std::vector<std::string>>(), text(a, "archive")));
  });
  d.bind("remote_extract", [=](Context& c, const json& a) {
    return archive::remote_extract(c.sessions, id(a), text(a, "dir"), text(a, "name"));
  });

  d.bind("pick_key_file", [=](Context& c, const json& a) { return pick_key_file(c.shell, text(a, "current")); });
  d.bind("open_ssh_terminal", [=](Context&, const json& a) {
    return answer_of(open_ssh_terminal(text(a, "host"), a["port"].get<std::uint16_t>(), text(a, "user")));
  });
}

}  // namespace varnel_app
