// Folder synchronisation jobs: the dry-run plan and the run on a thread of its own, each over a
// connection opened from a copy of the session's credentials, and the "sync" events.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command/answer.hpp"
#include "command/fields.hpp"
#include "ops/sync.hpp"
#include "ops/write_claims.hpp"
#include "platform/shell.hpp"
#include "types.hpp"

namespace varnel_app {
class Sessions;
namespace dispatch {
class Dispatcher;
}
}  // namespace varnel_app

namespace varnel_app::sync {

// The arguments both commands share.
struct SyncArgs {
  std::uint32_t session_id = 0;
  std::string local;
  std::string remote;
  std::string direction;  // "upload" or "download", byte for byte
  bool mirror = false;
  std::string exclude;  // exclusion masks; empty means none
  // sync_run: the preview to carry out (its "planId"); none: plan at the run. And whether files of
  // another size replace newer ones.
  std::optional<std::uint32_t> plan_id = std::nullopt;
  bool source_wins = false;
};

// The payloads of "sync", each written by its fields in their order.
struct ProgressEvt {
  std::uint32_t session;
  std::uint64_t done;
  std::uint64_t total;

  static const dispatch::Fields<ProgressEvt>& fields() {
    static const dispatch::Fields<ProgressEvt> list = {
        {"event", dispatch::Fixed{"progress"}},
        {"session", &ProgressEvt::session},
        {"done", &ProgressEvt::done},
        {"total", &ProgressEvt::total},
    };
    return list;
  }
};
struct Done {
  std::uint32_t session;
  std::uint64_t copied;
  std::uint64_t skipped;
  std::uint64_t bytes;
  std::vector<std::string> errors = {};   // entries the walk passed over
  std::uint64_t deleted = 0;              // entries a mirror removed
  std::vector<std::string> changed = {};  // planned entries that changed since the preview, left alone

  static const dispatch::Fields<Done>& fields() {
    static const dispatch::Fields<Done> list = {
        {"event", dispatch::Fixed{"done"}},
        {"session", &Done::session},
        {"copied", &Done::copied},
        {"skipped", &Done::skipped},
        {"bytes", &Done::bytes},
        {"deleted", &Done::deleted, dispatch::Presence::WhenSet},
        {"changed", &Done::changed, dispatch::Presence::WhenSet},
        {"errors", &Done::errors, dispatch::Presence::WhenSet},
    };
    return list;
  }
};
struct Failed {
  std::uint32_t session;
  std::string message;

  static const dispatch::Fields<Failed>& fields() {
    static const dispatch::Fields<Failed> list = {
        {"event", dispatch::Fixed{"failed"}},
        {"session", &Failed::session},
        {"message", &Failed::message},
    };
    return list;
  }
};
using SyncEvt = std::variant<ProgressEvt, Done, Failed>;

nlohmann::ordered_json to_json(const SyncEvt& evt);
// Sends "sync" to every window.
void emit(platform::Shell& shell, const SyncEvt& evt);

// The plan as the front end receives it: "items" (rel, size, reason text), "dirs", "deletes".
nlohmann::ordered_json plan_dto(const varnel_core::ops::SyncPlan& plan);
// "missing", "size differs", "newer", "replaces newer".
std::string reason_text(std::uint8_t reason);

// What one run needs; it owns everything, so it outlives its session.
struct RunJob {
  varnel_core::Credentials creds;
  std::uint32_t session = 0;
  std::string local;
  std::string remote;
  bool download = false;
  bool mirror = false;
  std::string exclude;
  // Where its uploads claim their targets (Sessions::writes); none: nothing is claimed.
  std::shared_ptr<varnel_core::ops::WriteClaims> writes = nullptr;
  // The previewed plan it carries out; none: it plans first.
  std::optional<varnel_core::ops::SyncPlan> plan = std::nullopt;
  bool source_wins = false;
};

struct SyncManager {
  // The run's body on the calling thread: connect, synchronise, mirror deletes, one closing event.
  static void run_blocking(platform::Shell& shell, const RunJob& job);
  // Starts run_blocking on a detached thread.
  static void run(platform::Shell& shell, RunJob job);
};

// The commands.
Answer sync_plan(Sessions& sessions, const SyncArgs& args);
Answer sync_run(Sessions& sessions, platform::Shell& shell, const SyncArgs& args);
void bind_commands(dispatch::Dispatcher& dispatcher);

}  // namespace varnel_app::sync
