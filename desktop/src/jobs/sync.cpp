#include "jobs/sync.hpp"

#include <thread>

#include "command/dispatcher.hpp"
#include "command/sessions.hpp"
#include "connect/connect.hpp"
#include "diag/diag.hpp"

namespace varnel_app::sync {

namespace core = varnel_core;
using nlohmann::ordered_json;

ordered_json to_json(const SyncEvt& evt) { return dispatch::write_record(evt); }

void emit(platform::Shell& shell, const SyncEvt& evt) { shell.emit_ordered("sync", to_json(evt)); }

std::string reason_text(std::uint8_t reason) {
  switch (reason) {
    case 0: return "missing";
    case 1: return "size differs";
    default: return "newer";
  }
}

ordered_json plan_dto(const core::ops::SyncPlan& plan) {
  ordered_json items = ordered_json::array();
  for (const auto& item : plan.items) {
    ordered_json i;
    i["rel"] = item.rel;
    i["size"] = item.size;
    i["reason"] = reason_text(item.reason);
    items.push_back(std::move(i));
  }
  ordered_json j;
  j["items"] = std::move(items);
  j["dirs"] = plan.dirs;
  j["deletes"] = plan.deletes;
  if (!plan.notes.empty()) j["notes"] = plan.notes;
  return j;
}

namespace {

struct Prepared {
  core::Credentials creds;
  bool download = false;
};

// The checks both commands make, in their order: the session, the direction, the credentials.
Outcome<Prepared> prepare(Sessions& sessions, const SyncArgs& args) {
  SessionRef session = sessions.get(args.session_id);
  if (!session) return Failure{std::string(NOT_CONNECTED)};
  if (args.direction != "upload" && args.direction != "download")
    return Failure{"unknown sync direction: " + args.direction};
  std::lock_guard lock(session->creds_mutex);
  if (!session->creds) return Failure{std::string(NOT_CONNECTED)};
  return Prepared{session->creds->clone(), args.direction == "download"};
}

}  // namespace

void SyncManager::run_blocking(platform::Shell& shell, const RunJob& job) {
  auto conn = core::transport::connect(job.creds);
  if (!conn) {
    emit(shell, Failed{job.session, conn.error().display()});
    return;
  }
  std::vector<std::string> passed_over;
  const core::ops::XferCallback progress = [&shell, &job, &passed_over](const core::ops::XferEvent& e) {
    if (const auto* p = std::get_if<core::ops::XferEvent::Progress>(&e.value))
      emit(shell, ProgressEvt{job.session, p->done, p->total});
    if (const auto* s = std::get_if<core::ops::XferEvent::Skipped>(&e.value))
      passed_over.push_back(core::ops::skipped_entry(s->local.string(), s->why).display());
    if (const auto* n = std::get_if<core::ops::XferEvent::Note>(&e.value)) passed_over.push_back(n->text);
    return true;
  };
  // A run cannot be cancelled: an upload waits for as long as another job writes its target.
  const core::ops::Writes writes{job.writes, core::transport::server_key(job.creds), {}};
  auto stats = core::ops::sync(**conn, job.local, job.remote, job.download, job.mirror, job.exclude, progress, writes);
  if (stats)
    emit(shell, Done{job.session, stats->copied, stats->skipped, stats->bytes, std::move(passed_over)});
  else
    emit(shell, Failed{job.session, stats.error().display()});
}

void SyncManager::run(platform::Shell& shell, RunJob job) {
  diag::spawn_detached("varnel-sync", [&shell, job = std::move(job)] { run_blocking(shell, job); });
}

Answer sync_plan(Sessions& sessions, const SyncArgs& args) {
  auto prepared = prepare(sessions, args);
  if (!prepared.is_ok()) return std::move(prepared).error();
  const auto& p = *prepared;
  auto conn = core::transport::connect(p.creds);
  if (!conn) return Answer::fail(conn.error());
  auto plan = core::ops::plan(**conn, args.local, args.remote, p.download, args.mirror, args.exclude);
  conn->reset();
  if (!plan) return Answer::fail(plan.error());
  return Answer::ok(plan_dto(*plan));
}

Answer sync_run(Sessions& sessions, platform::Shell& shell, const SyncArgs& args) {
  auto prepared = prepare(sessions, args);
  if (!prepared.is_ok()) return std::move(prepared).error();
  auto& p = *prepared;
  SyncManager::run(shell, RunJob{std::move(p.creds), args.session_id, args.local, args.remote, p.download, args.mirror,
                                 args.exclude, sessions.writes});
  return Answer::ok();
}

void bind_commands(dispatch::Dispatcher& dispatcher) {
  // Both commands take the same arguments.
  using Args = std::tuple<std::uint32_t, std::string, std::string, std::string, bool, std::optional<std::string>>;
  const auto sync_args = [](Args a) {
    auto& [id, local, remote, direction, mirror, exclude] = a;
    return SyncArgs{id, std::move(local), std::move(remote), std::move(direction), mirror, exclude.value_or("")};
  };
  dispatcher.bind("sync_plan",
                  [sync_args](dispatch::Context& ctx, std::uint32_t id, std::string local, std::string remote,
                              std::string direction, bool mirror, std::optional<std::string> exclude) {
                    return sync_plan(ctx.sessions, sync_args({id, local, remote, direction, mirror, exclude}));
                  });
  dispatcher.bind(
      "sync_run", [sync_args](dispatch::Context& ctx, std::uint32_t id, std::string local, std::string remote,
                              std::string direction, bool mirror, std::optional<std::string> exclude) {
        return sync_run(ctx.sessions, ctx.shell, sync_args({id, local, remote, direction, mirror, exclude}));
      });
}

}  // namespace varnel_app::sync
