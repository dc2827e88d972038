// Keep-up: one job in the whole application that watches a local folder tree and applies every
// change to the matching place under a remote folder, on a connection of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command/answer.hpp"
#include "command/dispatcher.hpp"
#include "command/sessions.hpp"
#include "jobs/channel.hpp"
#include "platform/fswatch.hpp"
#include "platform/shell.hpp"

namespace varnel_app::keepup {

// A batch closes after this long without a new notification, and stops waiting once it is this old.
inline constexpr std::chrono::milliseconds QUIET{600};
inline constexpr std::chrono::milliseconds MAX_WAIT{3000};

// Deletes wait until no removal (nor a lost notification, which may hide one) has come for this
// long: a removal of the whole folder, however slow or paused, must delete nothing on the server.
inline constexpr std::chrono::milliseconds DELETE_QUIET{10000};

// Failed changes are tried again after this long, doubled each time up to RETRY_MAX, and then
// every RETRY_MAX for as long as the job runs.
inline constexpr std::chrono::milliseconds RETRY_FIRST{1000};
inline constexpr std::chrono::milliseconds RETRY_MAX{30000};

// How often the job looks whether its folder is still the one it started on: moving a folder above
// it sends the watch no word.
inline constexpr std::chrono::milliseconds ROOT_CHECK{2000};

// One notification's paths; `removal` when they were removed or moved away; `rescan` when the
// watcher lost changes and the whole tree counts; `root_lost` when the kept folder itself was
// removed or moved away; `cookie` ties the two halves of a move; `watch_failed` says which folder
// could not be watched and why.
struct Notice {
  std::vector<std::filesystem::path> paths;
  bool removal = false;
  bool rescan = false;
  bool root_lost = false;
  std::uint32_t cookie = 0;
  std::string watch_failed;
};

// The change channel, closed when the watch ends.
using Changes = Channel<Notice>;

struct Batch {
  std::vector<Notice> notices;
  // It closed at MAX_WAIT while removals were still arriving: a removal is going on.
  bool removing = false;
};

// Collects one batch: `first`, then what follows within the batching rule.
Batch collect_batch(Changes& changes, Notice first);

// The job's timing and its watcher's sizes; tests shorten and shrink them.
struct Tuning {
  std::chrono::milliseconds delete_quiet = DELETE_QUIET;
  std::chrono::milliseconds retry_first = RETRY_FIRST;
  std::chrono::milliseconds retry_max = RETRY_MAX;
  platform::fswatch::Options watch;
};

struct StartArgs {
  std::uint32_t session = 0;
  std::string local;
  std::string remote;
  bool mirror = false;
  bool sync_first = false;
  std::string exclude;
  Tuning tuning;
};

// Validates, replaces any running job and starts the new one; answers null or the failure text.
Answer start_keep_up(platform::Shell& shell, const Sessions& sessions, const StartArgs& args);

// Ends the registered job when there is one and `session` is none or its session; answers the ended
// job's session. Emits nothing.
std::optional<std::uint32_t> stop(std::optional<std::uint32_t> session);

// The command: stops the job and emits "stopped" with reason "stopped".
void stop_keep_up(platform::Shell& shell);

// {"session", "local", "remote"} of the registered job, or null.
nlohmann::ordered_json keep_up_status();

// The payloads of "keepup", each written by its fields in their order.
struct Started {
  std::uint32_t session;
  std::string local;
  std::string remote;

  static const dispatch::Fields<Started>& fields() {
    static const dispatch::Fields<Started> list = {
        {"event", dispatch::Fixed{"started"}},
        {"session", &Started::session},
        {"local", &Started::local},
        {"remote", &Started::remote},
    };
    return list;
  }
};
// One batch's results: relative paths uploaded (a folder with a trailing "/") and deleted, and the
// display texts of its failures.
struct Applied {
  std::uint32_t session;
  std::vector<std::string> uploaded;
  std::vector<std::string> deleted;
  std::vector<std::string> errors;

  static const dispatch::Fields<Applied>& fields() {
    static const dispatch::Fields<Applied> list = {
        {"event", dispatch::Fixed{"applied"}}, {"session", &Applied::session}, {"uploaded", &Applied::uploaded},
        {"deleted", &Applied::deleted},        {"errors", &Applied::errors},
    };
    return list;
  }
};
struct Stopped {
  std::uint32_t session;
  std::string reason;

  static const dispatch::Fields<Stopped>& fields() {
    static const dispatch::Fields<Stopped> list = {
        {"event", dispatch::Fixed{"stopped"}},
        {"session", &Stopped::session},
        {"reason", &Stopped::reason},
    };
    return list;
  }
};
// "stopped" as the disconnect command sends it: the reason first.
struct Disconnected {
  std::uint32_t session;

  static const dispatch::Fields<Disconnected>& fields() {
    static const dispatch::Fields<Disconnected> list = {
        {"event", dispatch::Fixed{"stopped"}},
        {"reason", dispatch::Fixed{"disconnected"}},
        {"session", &Disconnected::session},
    };
    return list;
  }
};
using Event = std::variant<Started, Applied, Stopped, Disconnected>;

nlohmann::ordered_json to_json(const Event& event);
// Sends "keepup" to every window.
void emit(platform::Shell& shell, const Event& event);

void bind_commands(dispatch::Dispatcher& d);

}  // namespace varnel_app::keepup
