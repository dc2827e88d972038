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
#include <vector>

#include "command/answer.hpp"
#include "command/dispatcher.hpp"
#include "command/sessions.hpp"
#include "jobs/channel.hpp"
#include "platform/shell.hpp"

namespace varnel_app::keepup {

// A batch closes after this long without a new notification, and stops waiting once it is this old.
inline constexpr std::chrono::milliseconds QUIET{600};
inline constexpr std::chrono::milliseconds MAX_WAIT{3000};

// One notification's paths; `rescan` when the watcher lost changes and the whole tree counts.
struct Notice {
  std::vector<std::filesystem::path> paths;
  bool rescan = false;
};

// The change channel, closed when the watch ends.
using Changes = Channel<Notice>;

// Collects one batch: `first`, then what follows within the batching rule.
std::vector<Notice> collect_batch(Changes& changes, Notice first);

struct StartArgs {
  std::uint32_t session = 0;
  std::string local;
  std::string remote;
  bool mirror = false;
  bool sync_first = false;
  std::string exclude;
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

// The payloads of the "keepup" events, keys in their order.
nlohmann::ordered_json started_event(std::uint32_t session, const std::string& local, const std::string& remote);
nlohmann::ordered_json stopped_event(std::uint32_t session, const std::string& reason);

void bind_commands(dispatch::Dispatcher& d);

}  // namespace varnel_app::keepup
