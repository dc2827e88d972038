// Remote edit: a remote file is copied into a private folder, opened with its default application,
// and uploaded again whenever its modification time changes; each upload is reported as "edit".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "command/answer.hpp"
#include "command/dispatcher.hpp"
#include "command/sessions.hpp"
#include "platform/shell.hpp"

namespace varnel_app {

namespace edit {

// The server's file as an edit last saw it: its size and modification time.
struct Version {
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime;

  bool operator==(const Version&) const = default;
};

// What one edit knows of its server file, shared by its watcher and the command that settles a
// conflict. Held under `mutex`, taken after the session's transport lock.
struct EditState {
  std::mutex mutex;
  std::string remote;           // where saves go
  std::optional<Version> base;  // as downloaded or last uploaded; none: unknown
  bool conflict = false;        // a save waits: the server's file changed since `base`
};

}  // namespace edit

// The local copies whose edit watcher runs: a path is in the set from the start of its watcher
// until that watcher ends, with its state. Never destroyed: detached watchers may still use it
// while the process ends.
struct EditSet {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
  std::map<std::filesystem::path, std::shared_ptr<edit::EditState>> states;
};
extern EditSet& EDITS;

namespace edit {

inline constexpr std::chrono::milliseconds INTERVAL{1500};

// The copy's place below the private temporary folder: "varneledit-{pid}-{hash}/{name}".
std::filesystem::path copy_relative(std::uint32_t session_id, const std::string& remote_path);

// The payload of "edit": one upload of a saved copy.
struct Saved {
  std::string name;
  bool ok;
  std::string message;  // the upload's failure; empty when it went through
  bool gone = false;    // the server's file had been removed since the edit began (the save put it back)
  // The save was not uploaded: the server's file changed since it was opened. `session` and `path`
  // name it for edit_resolve.
  bool conflict = false;
  std::uint32_t session = 0;
  std::string path = {};
  std::string saved_as = {};  // kept both: the server path the save went to

  static const dispatch::Fields<Saved>& fields() {
    static const dispatch::Fields<Saved> list = {
        {"name", &Saved::name},
        {"ok", &Saved::ok},
        {"message", &Saved::message},
        {"gone", &Saved::gone, dispatch::Presence::WhenSet},
        {"conflict", &Saved::conflict, dispatch::Presence::WhenSet},
        {"session", &Saved::session, dispatch::Presence::WhenSet},
        {"path", &Saved::path, dispatch::Presence::WhenSet},
        {"savedAs", &Saved::saved_as, dispatch::Presence::WhenSet},
    };
    return list;
  }
};

// The message of a save held back by a conflict.
inline constexpr const char* CHANGED_ON_SERVER =
    "the file changed on the server since it was opened; your save was kept here and not uploaded";
nlohmann::ordered_json to_json(const Saved& saved);

// How a watcher waits between two looks at its copy (the interval by default). Tests pace it.
using Wait = std::function<void()>;

// Downloads the file (or reopens the copy already under edit), opens it with open_path_in_os and starts
// its watcher.
Answer edit_remote(const Sessions& sessions, platform::Shell& shell, std::uint32_t id, const std::string& path,
                   Wait wait = {});

// Settles a conflict of the edit of `path`: "overwrite" uploads the save over the server's file,
// "keep-both" uploads it beside it under a name not taken ("name (conflict).ext", then
// "name (conflict 2).ext", ...), where the edit's later saves go too. Answers null, or why not.
Answer edit_resolve(const Sessions& sessions, platform::Shell& shell, std::uint32_t id, const std::string& path,
                    const std::string& choice);

// The name beside `name` that keep-both tries at attempt `n` (1, 2, ...).
std::string conflict_name(const std::string& name, int n);

void bind_commands(dispatch::Dispatcher& dispatcher);

}  // namespace edit
}  // namespace varnel_app
