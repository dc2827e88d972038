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
#include "ops/walk.hpp"
#include "transport/transport.hpp"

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

// The server's file as a listing of its folder shows it. Not listed: the folder could not be
// listed, and `error` says why; listed without a version: the file is not there.
struct Look {
  bool listed = false;
  std::optional<Version> version;
  std::string error;
};

Look look(varnel_core::Transport& t, const std::string& remote) {
  const auto [folder, name] = varnel_core::split_remote(remote);
  auto listing = t.list_dir(folder);
  if (!listing) return {false, std::nullopt, listing.error().display()};
  for (const auto& e : *listing)
    if (e.name == name) return {true, Version{e.size, e.mtime}, {}};
  return {true, std::nullopt, {}};
}

bool in_edits(const fs::path& p) {
  std::lock_guard lock(EDITS.mutex);
  return EDITS.paths.count(p) > 0;
}

void leave_edits(const fs::path& p) {
  std::lock_guard lock(EDITS.mutex);
  EDITS.paths.erase(p);
  EDITS.states.erase(p);
}

std::shared_ptr<EditState> state_of(const fs::path& p) {
  std::lock_guard lock(EDITS.mutex);
  auto it = EDITS.states.find(p);
  return it == EDITS.states.end() ? nullptr : it->second;
}

// Where an edit's uploads claim their targets.
varnel_core::ops::Writes writes_of(const Sessions& sessions, SessionState& session) {
  varnel_core::ops::Writes writes{sessions.writes, {}, {}, {}};
  std::lock_guard lock(session.creds_mutex);
  if (session.creds) {
    writes.server = varnel_core::transport::server_key(*session.creds);
    writes.user = session.creds->username;
  }
  return writes;
}

// After an upload of its own the edit's base is the server's file as the upload left it.
void uploaded(varnel_core::Transport& t, EditState& state, const std::string& remote) {
  const Look after = look(t, remote);
  std::lock_guard lock(state.mutex);
  state.remote = remote;
  state.base = after.version;
  state.conflict = false;
}

struct Watcher {
  fs::path local;
  SessionRef session;
  platform::Shell* shell;
  Wait wait;
  varnel_core::ops::Writes writes;
  std::shared_ptr<EditState> state;

  enum class Try { Uploaded, Held, Failed, Ended };

  void emit(Saved saved) {
    saved.session = session->id;
    shell->emit_ordered("edit", to_json(saved));
  }

  // Reports the first failure of a save; its retries stay quiet until one goes through.
  Try failed(const std::string& message, bool& failing, const std::string& target) {
    if (!failing) emit(Saved{local_copy::file_name(target), false, message, false, false, 0, target});
    failing = true;
    return Try::Failed;
  }

  // Uploads the save unless the server's file is no longer the one the edit opened.
  Try upload(bool& failing) {
    std::string target;
    bool held = false;
    {
      std::lock_guard lock(state->mutex);
      held = state->conflict;
      target = state->remote;
    }
    // A new save while the choice is open: the user hears again that it waits.
    if (held) {
      emit(Saved{local_copy::file_name(target), false, CHANGED_ON_SERVER, false, true, 0, target});
      return Try::Held;
    }
    // Claimed before the session is locked: while another job writes the file, the session's
    // other commands go on.
    auto claim = writes.claim(target);
    std::unique_lock lock(session->transport_mutex);
    if (!session->transport) return Try::Ended;
    auto& t = *session->transport;
    const Look before = look(t, target);
    if (!before.listed) return failed(before.error, failing, target);
    {
      std::lock_guard st(state->mutex);
      if (state->base && before.version && *before.version != *state->base) {
        state->conflict = true;
        failing = false;
        emit(Saved{local_copy::file_name(target), false, CHANGED_ON_SERVER, false, true, 0, target});
        return Try::Held;
      }
    }
    auto r = claim ? varnel_core::ops::upload_file(t, local, target, [](std::uint64_t, std::uint64_t) { return true; })
                   : varnel_core::Result<std::uint64_t>(claim.error());
    if (!r) return failed(r.error().display(), failing, target);
    uploaded(t, *state, target);
    failing = false;
    emit(Saved{local_copy::file_name(target), true, {}, !before.version, false, 0, target});
    return Try::Uploaded;
  }

  void run() {
    MTime last = mtime(local);
    bool due = false;      // a save that is not uploaded yet: tried again at every look
    bool missed = false;   // the copy was not there at the last look
    bool failing = false;  // the failure of the save that is due was reported
    while (true) {
      wait();
      if (!readable(local)) {
        // An editor that saves by moving the old file away before it writes the new one.
        if (!missed) {
          missed = true;
          continue;
        }
        return leave_edits(local);
      }
      missed = false;
      const MTime now = mtime(local);
      if (now != last) {
        last = now;
        due = true;
      }
      if (!due) continue;
      const Try done = upload(failing);
      if (done == Try::Ended) return leave_edits(local);
      due = done == Try::Failed;
    }
  }
};

// The local copy's path, its folder made.
Outcome<fs::path> copy_path(std::uint32_t id, const std::string& path) {
  const fs::path relative = copy_relative(id, path);
  auto dir = local_copy::folder(relative.parent_path());
  if (!dir.is_ok()) return dir;
  return *dir / relative.filename();
}

}  // namespace

Answer edit_remote(const Sessions& sessions, platform::Shell& shell, std::uint32_t id, const std::string& path,
                   Wait wait) {
  SessionRef session = sessions.get(id);
  if (!session) return Answer::fail(std::string(NOT_CONNECTED));
  auto place = copy_path(id, path);
  if (!place.is_ok()) return std::move(place).error();
  const fs::path local = *place;

  // Already under edit and still there: reopen it; unsaved edits stay and the watcher goes on.
  if (in_edits(local) && readable(local)) {
    open_path_in_os(local.string());
    return Answer::ok();
  }
  std::optional<Version> base;
  {
    std::lock_guard lock(session->transport_mutex);
    if (!session->transport) return Answer::fail(std::string(NOT_CONNECTED));
    // Looked at first: a change between the look and the download then holds a save back
    // rather than letting it overwrite.
    base = look(*session->transport, path).version;
    auto got = local_copy::download(*session->transport, path, local);
    if (!got.is_ok()) return std::move(got).error();
  }
  open_path_in_os(local.string());
  auto state = std::make_shared<EditState>();
  state->remote = path;
  state->base = base;
  {
    std::lock_guard lock(EDITS.mutex);
    if (!EDITS.paths.insert(local).second) {
      // Its watcher still runs and now watches the new copy of the server's file.
      if (auto& kept = EDITS.states[local]) {
        std::lock_guard st(kept->mutex);
        kept->remote = path;
        kept->base = base;
        kept->conflict = false;
      } else {
        kept = state;
      }
      return Answer::ok();
    }
    EDITS.states[local] = state;
  }
  if (!wait) wait = [] { std::this_thread::sleep_for(INTERVAL); };
  auto writes = writes_of(sessions, *session);
  auto watcher =
      std::make_shared<Watcher>(Watcher{local, std::move(session), &shell, std::move(wait), std::move(writes), state});
  try {
    diag::spawn_detached("varnel-edit-watch", [watcher] { watcher->run(); });
  } catch (...) {
    leave_edits(local);  // no watcher: a later edit must download and watch again
    throw;
  }
  return Answer::ok();
}

std::string conflict_name(const std::string& name, int n) {
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  return stem + (n == 1 ? " (conflict)" : " (conflict " + std::to_string(n) + ")") + ext;
}

Answer edit_resolve(const Sessions& sessions, platform::Shell& shell, std::uint32_t id, const std::string& path,
                    const std::string& choice) {
  if (choice != "overwrite" && choice != "keep-both") return Answer::fail("unknown choice: " + choice);
  SessionRef session = sessions.get(id);
  if (!session) return Answer::fail(std::string(NOT_CONNECTED));
  auto place = copy_path(id, path);
  if (!place.is_ok()) return std::move(place).error();
  auto state = state_of(*place);
  if (!state) return Answer::fail("the file is not being edited");
  auto writes = writes_of(sessions, *session);
  std::unique_lock lock(session->transport_mutex);
  if (!session->transport) return Answer::fail(std::string(NOT_CONNECTED));
  auto& t = *session->transport;
  std::string target;
  {
    std::lock_guard st(state->mutex);
    if (!state->conflict) return Answer::fail("the save was not held back");
    target = state->remote;
  }
  if (choice == "keep-both") {
    const auto [folder, name] = varnel_core::split_remote(target);
    auto listing = t.list_dir(folder);
    if (!listing) return Answer::fail(listing.error());
    for (int n = 1;; ++n) {
      const std::string candidate = conflict_name(name, n);
      if (std::none_of(listing->begin(), listing->end(),
                       [&](const varnel_core::Entry& e) { return e.name == candidate; })) {
        target = varnel_core::ops::remote_child(folder, candidate);
        break;
      }
    }
  }
  auto claim = writes.claim(target);
  if (!claim) return Answer::fail(claim.error());
  auto r = varnel_core::ops::upload_file(t, *place, target, [](std::uint64_t, std::uint64_t) { return true; });
  if (!r) return Answer::fail(r.error());
  uploaded(t, *state, target);
  Saved saved{local_copy::file_name(target), true, {}, false, false, id, target};
  if (choice == "keep-both") saved.saved_as = target;
  shell.emit_ordered("edit", to_json(saved));
  return Answer::ok();
}

void bind_commands(dispatch::Dispatcher& d) {
  d.bind("edit_remote", [](dispatch::Context& c, std::uint32_t id, const std::string& path) {
    return edit_remote(c.sessions, c.shell, id, path);
  });
  d.bind("edit_resolve", [](dispatch::Context& c, std::uint32_t id, const std::string& path,
                            const std::string& choice) { return edit_resolve(c.sessions, c.shell, id, path, choice); });
}

}  // namespace edit
}  // namespace varnel_app
