#include "jobs/edit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "browse/file_commands.hpp"
#include "connect/connect.hpp"
#include "diag/diag.hpp"
#include "jobs/local_copy.hpp"
#include "ops/copy.hpp"

namespace varnel_app {

EditSet& EDITS = *new EditSet;

namespace edit {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path copy_relative(std::uint32_t session_id, const std::string& remote_path) {
  return fs::path("varneledit-" + std::to_string(::getpid()) + "-" +
                  local_copy::hex(local_copy::hash(session_id, remote_path))) /
         local_copy::file_name(remote_path);
}

nlohmann::ordered_json to_json(const Saved& saved) { return dispatch::write_record(saved); }

namespace {

using MTime = std::optional<std::pair<std::int64_t, long>>;  // seconds, nanoseconds

bool readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

MTime mtime(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
}

// Whether the server's listing of the file's folder lacks it. A folder that cannot be listed tells
// nothing (the upload reports what is wrong).
bool gone_on_server(varnel_core::Transport& t, std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto listing = t.list_dir(folder);
  if (!listing) return false;
  return std::none_of(listing->begin(), listing->end(), [&](const varnel_core::Entry& e) { return e.name == name; });
}

bool in_edits(const fs::path& p) {
  std::lock_guard lock(EDITS.mutex);
  return EDITS.paths.count(p) > 0;
}

void leave_edits(const fs::path& p) {
  std::lock_guard lock(EDITS.mutex);
  EDITS.paths.erase(p);
}

struct Watcher {
  fs::path local;
  std::string remote;
  std::string name;
  SessionRef session;
  platform::Shell* shell;
  Wait wait;
  varnel_core::ops::Writes writes;

  void run() {
    MTime last = mtime(local);
    while (true) {
      wait();
      if (!readable(local)) return leave_edits(local);
      const MTime now = mtime(local);
      if (now == last) continue;
      // Claimed before the session is locked: while another job writes the file, the session's
      // other commands go on.
      auto claim = writes.claim(remote);
      std::unique_lock lock(session->transport_mutex);
      if (!session->transport) {
        lock.unlock();
        return leave_edits(local);
      }
      const bool gone = gone_on_server(*session->transport, remote);
      auto r = claim ? varnel_core::ops::upload_file(*session->transport, local, remote,
                                                     [](std::uint64_t, std::uint64_t) { return true; })
                     : varnel_core::Result<std::uint64_t>(claim.error());
      shell->emit_ordered("edit",
                          to_json(Saved{name, static_cast<bool>(r), r ? std::string() : r.error().display(), gone}));
      lock.unlock();
      last = now;  // also after a failed upload: the next save tries again
    }
  }
};

}  // namespace

Answer edit_remote(const Sessions& sessions, platform::Shell& shell, std::uint32_t id, const std::string& path,
                   Wait wait) {
  SessionRef session = sessions.get(id);
  if (!session) return Answer::fail(std::string(NOT_CONNECTED));
  const fs::path relative = copy_relative(id, path);
  auto dir = local_copy::folder(relative.parent_path());
  if (!dir.is_ok()) return std::move(dir).error();
  const fs::path local = *dir / relative.filename();

  // Already under edit and still there: reopen it; unsaved edits stay and the watcher goes on.
  if (in_edits(local) && readable(local)) {
    open_path_in_os(local.string());
    return Answer::ok();
  }
  {
    std::lock_guard lock(session->transport_mutex);
    if (!session->transport) return Answer::fail(std::string(NOT_CONNECTED));
    auto got = local_copy::download(*session->transport, path, local);
    if (!got.is_ok()) return std::move(got).error();
  }
  open_path_in_os(local.string());
  {
    std::lock_guard lock(EDITS.mutex);
    if (!EDITS.paths.insert(local).second) return Answer::ok();  // its watcher still runs
  }
  if (!wait) wait = [] { std::this_thread::sleep_for(INTERVAL); };
  varnel_core::ops::Writes writes{sessions.writes, {}, {}};
  {
    std::lock_guard lock(session->creds_mutex);
    if (session->creds) writes.server = varnel_core::transport::server_key(*session->creds);
  }
  auto watcher = std::make_shared<Watcher>(Watcher{local, path, relative.filename().string(), std::move(session),
                                                   &shell, std::move(wait), std::move(writes)});
  try {
    std::thread([watcher] { diag::guarded([&] { watcher->run(); }); }).detach();
  } catch (...) {
    leave_edits(local);  // no watcher: a later edit must download and watch again
    throw;
  }
  return Answer::ok();
}

void bind_commands(dispatch::Dispatcher& d) {
  d.bind("edit_remote", [](dispatch::Context& c, std::uint32_t id, const std::string& path) {
    return edit_remote(c.sessions, c.shell, id, path);
  });
}

}  // namespace edit
}  // namespace varnel_app
