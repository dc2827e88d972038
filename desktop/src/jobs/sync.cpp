/*
 * Compares a local and a remote folder and carries out the resulting plan, for the two commands
 * bound at the end. Both commands pass the same checks first. sync_plan then works on the calling
 * thread and shelves its plan on the session under an id; sync_run takes that plan back by its id,
 * or leaves the planning to the run. The run gets a thread and a connection of its own and never
 * looks the session up again. After sync_run has answered, progress and the one closing event,
 * done or failed, reach the front end only as "sync" events.
 */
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

// A code without a case of its own reads as "newer", so a new reason needs a case here or it is
// shown under the wrong text.
std::string reason_text(std::uint8_t reason) {
  switch (reason) {
    case 0: return "missing";
    case 1: return "size differs";
    case core::ops::REPLACES_NEWER: return "replaces newer";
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
  // Left out when empty, so a reader must take a missing "notes" as none.
  if (!plan.notes.empty()) j["notes"] = plan.notes;
  return j;
}

// A full shelf drops its oldest plan: with ids 1 to 4 kept, the next call removes 1 and answers 5,
// and take(1) then finds nothing. Ids start at 1, which leaves 0 free to mean "no preview" in the
// sync_run command.
std::uint32_t PlanShelf::keep(PlanKey key, core::ops::SyncPlan plan) {
  std::lock_guard lock(mutex_);
  if (kept_.size() >= KEPT) kept_.pop_front();
  kept_.push_back({++next_id_, std::move(key), std::move(plan)});
  return kept_.back().id;
}

std::optional<std::pair<PlanKey, core::ops::SyncPlan>> PlanShelf::take(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->id != id) continue;
    // Moved out before the erase, which destroys the entry and invalidates the iterator. A plan
    // leaves the shelf this way, so one preview serves one run.
    auto out = std::make_pair(std::move(it->key), std::move(it->plan));
    kept_.erase(it);
    return out;
  }
  return std::nullopt;
}

namespace {

// Built the same way when a plan is kept and when it is run, so equal arguments give equal keys.
// source_wins is not part of it and may differ between preview and run.
PlanKey key_of(const SyncArgs& args) {
  return {args.local, args.remote, args.direction == "download", args.mirror, args.exclude};
}

// What the checks yield: a copy of the credentials, usable without the session's lock, and the
// direction already parsed.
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
  // Cloned while the lock is held; the slow connecting happens later, on the copy, with the lock
  // released.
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
    // Progress goes out at once, while skipped entries and notes are collected for the closing
    // event. Other kinds of event are ignored.
    if (const auto* p = std::get_if<core::ops::XferEvent::Progress>(&e.value))
      emit(shell, ProgressEvt{job.session, p->done, p->total});
    if (const auto* s = std::get_if<core::ops::XferEvent::Skipped>(&e.value))
      passed_over.push_back(core::ops::skipped_entry(s->local.string(), s->why).display());
    if (const auto* n = std::get_if<core::ops::XferEvent::Note>(&e.value)) passed_over.push_back(n->text);
    return true;
  };
  // A run cannot be cancelled: an upload waits for as long as another job writes its target.
  const core::ops::Writes writes{job.writes, core::transport::server_key(job.creds), {}, job.creds.username};
  // Without a preview the run plans first, so both go the same way.
  std::optional<core::ops::SyncPlan> planned = job.plan;
  if (!planned) {
    auto p = core::ops::plan(**conn, job.local, job.remote, job.download, job.mirror, job.exclude);
    if (!p) {
      emit(shell, Failed{job.session, p.error().display()});
      return;
    }
    planned = std::move(*p);
  }
  // Set before the run starts, because the callback appends to the same list: the plan's notes
  // come first, then what the run itself passes over.
  passed_over = planned->notes;
  auto run =
      core::ops::run_plan(**conn, job.local, job.remote, job.download, *planned, job.source_wins, progress, writes);
  // Failed carries only a message, so the entries collected so far are not reported.
  if (!run) {
    emit(shell, Failed{job.session, run.error().display()});
    return;
  }
  const auto& s = run->stats;
  emit(shell,
       Done{job.session, s.copied, s.skipped, s.bytes, std::move(passed_over), run->deleted, std::move(run->changed)});
}

void SyncManager::run(platform::Shell& shell, RunJob job) {
  // The thread owns the job but only refers to the shell, which must therefore outlive it.
  diag::spawn_detached("varnel-sync", [&shell, job = std::move(job)] { run_blocking(shell, job); });
}

Answer sync_plan(Sessions& sessions, const SyncArgs& args) {
  auto prepared = prepare(sessions, args);
  if (!prepared.is_ok()) return std::move(prepared).error();
  const auto& p = *prepared;
  auto conn = core::transport::connect(p.creds);
  if (!conn) return Answer::fail(conn.error());
  auto plan = core::ops::plan(**conn, args.local, args.remote, p.download, args.mirror, args.exclude);
  // The connection is not needed past this point, so it is closed before the answer is built.
  conn->reset();
  if (!plan) return Answer::fail(plan.error());
  // Must come before the plan is moved onto the shelf below.
  ordered_json dto = plan_dto(*plan);
  // Looked up again because the session may have ended during the planning; the answer then has no
  // "planId".
  SessionRef session = sessions.get(args.session_id);
  if (session) dto["planId"] = session->sync_plans.keep(key_of(args), std::move(*plan));
  return Answer::ok(std::move(dto));
}

Answer sync_run(Sessions& sessions, platform::Shell& shell, const SyncArgs& args) {
  auto prepared = prepare(sessions, args);
  if (!prepared.is_ok()) return std::move(prepared).error();
  auto& p = *prepared;
  std::optional<core::ops::SyncPlan> plan;
  if (args.plan_id) {
    SessionRef session = sessions.get(args.session_id);
    // The plan is off the shelf before its key is compared, so a mismatch uses the preview up too.
    auto kept = session ? session->sync_plans.take(*args.plan_id) : std::nullopt;
    if (!kept) return Answer::fail("the preview is no longer available; preview again");
    if (kept->first != key_of(args))
      return Answer::fail("the folders or options changed since the preview; preview again");
    plan = std::move(kept->second);
  }
  // A connection that cannot be opened shows up as a failed event, not in this command's answer.
  SyncManager::run(shell, RunJob{std::move(p.creds), args.session_id, args.local, args.remote, p.download, args.mirror,
                                 args.exclude, sessions.writes, std::move(plan), args.source_wins});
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
  dispatcher.bind("sync_run",
                  [sync_args](dispatch::Context& ctx, std::uint32_t id, std::string local, std::string remote,
                              std::string direction, bool mirror, std::optional<std::string> exclude,
                              std::optional<std::int32_t> plan_id, std::optional<bool> source_wins) {
                    SyncArgs args = sync_args({id, local, remote, direction, mirror, exclude});
                    // Zero and negative ids count as no preview, and the run plans for itself; a
                    // cast of -1 would otherwise ask for id 4294967295.
                    if (plan_id && *plan_id > 0) args.plan_id = static_cast<std::uint32_t>(*plan_id);
                    args.source_wins = source_wins.value_or(false);
                    return sync_run(ctx.sessions, ctx.shell, args);
                  });
}

}  // namespace varnel_app::sync
