// Remote edit: a remote file is copied into a private folder, opened with its default application,
// and uploaded again whenever its modification time changes; each upload is reported as "edit".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "command/answer.hpp"
#include "command/dispatcher.hpp"
#include "command/sessions.hpp"
#include "platform/shell.hpp"

namespace varnel_app {

// The local copies whose edit watcher runs: a path is in the set from the start of its watcher
// until that watcher ends. Never destroyed: detached watchers may still use it while the process ends.
struct EditSet {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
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

  static const dispatch::Fields<Saved>& fields() {
    static const dispatch::Fields<Saved> list = {
        {"name", &Saved::name},
        {"ok", &Saved::ok},
        {"message", &Saved::message},
        {"gone", &Saved::gone, dispatch::Presence::WhenSet},
    };
    return list;
  }
};
nlohmann::ordered_json to_json(const Saved& saved);

// How a watcher waits between two looks at its copy (the interval by default). Tests pace it.
using Wait = std::function<void()>;

// Downloads the file (or reopens the copy already under edit), opens it with open_path_in_os and starts
// its watcher.
Answer edit_remote(const Sessions& sessions, platform::Shell& shell, std::uint32_t id, const std::string& path,
                   Wait wait = {});

void bind_commands(dispatch::Dispatcher& dispatcher);

}  // namespace edit
}  // namespace varnel_app
