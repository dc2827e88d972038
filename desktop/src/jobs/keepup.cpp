#include "jobs/keepup.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "connect/connect.hpp"
#include "diag/diag.hpp"
#include "lib/handles.hpp"
#include "ops/local_changes.hpp"
#include "ops/sync.hpp"
#include "platform/fswatch.hpp"

namespace varnel_app::keepup {

namespace fs = std::filesystem;
namespace fsw = platform::fswatch;
using nlohmann::ordered_json;

namespace {

struct Job {
  std::string local;
  std::string remote;
  fsw::WatchPtr watcher;  // owns the sending end of the change channel
  std::uint32_t session = 0;
  std::uint64_t number = 0;  // tells a worker's own job from a later one
};

struct Registry {
  std::mutex mutex;
  std::optional<Job> job;
  std::uint64_t next_number = 0;
};
// Never destroyed: detached workers may still end their job while the process exits.
Registry& JOB = *new Registry;

// Which folder the job serves: a folder of the same name made later is another one.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> folder_identity(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

struct Worker {
  platform::Shell* shell = nullptr;
  varnel_core::Credentials creds;
  std::string local;
  std::string remote;
  varnel_core::ops::Filter filter;
  bool mirror = false;
  bool sync_first = false;
  std::uint32_t session = 0;
  std::uint64_t number = 0;
  Tuning tuning;
  Identity folder;
  std::shared_ptr<Changes> changes;
  std::shared_ptr<varnel_core::ops::WriteClaims> writes;

  // Where its uploads claim their targets; a wait ends with the job.
  varnel_core::ops::Writes claims() const {
    return {writes, varnel_core::transport::server_key(creds),
            [n = number] {
              std::lock_guard lock(JOB.mutex);
              return !JOB.job || JOB.job->number != n;
            },
            creds.username};
  }
};

// Ends this worker's job if it is still the registered one, and says why.
void end_job(const Worker& w, const std::string& reason) {
  std::lock_guard lock(JOB.mutex);
  if (!JOB.job || JOB.job->number != w.number) return;
  JOB.job.reset();
  emit(*w.shell, Stopped{w.session, reason});
}

std::string relative_remote(const std::string& root, const std::string& path) {
  std::string rel = path.substr(std::min(root.size(), path.size()));
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  return rel;
}

using Clock = Changes::Clock;
namespace ops = varnel_core::ops;

// Whether the kept folder is still the one the job started on.
bool root_stands(const Worker& w) { return folder_identity(w.local) == std::optional<Identity>(w.folder); }

// A file a whole-tree walk could not send: where it is and what went wrong.
struct Unsent {
  fs::path local;
  std::string text;
};

struct WholeSync {
  varnel_core::Status status;
  std::vector<std::string> sent;         // relative paths of the files sent
  std::vector<std::string> deleted;      // relative paths of the server entries removed
  std::vector<std::string> passed_over;  // error texts of the entries passed over
  std::vector<Unsent> unsent;            // files to try again
};

// Sends what differs in the whole folder; a file that fails is passed over (its name refused) or
// kept to be tried again, while the server answers.
WholeSync send_whole(const Worker& w, varnel_core::Transport& t, const fs::path& root) {
  WholeSync out;
  ops::SyncStats stats;
  const ops::FileFailed failed = [&](const ops::WalkFile& f, const varnel_core::Error& e) {
    if (e.cause == varnel_core::Cause::PassedOver) {
      out.passed_over.push_back(ops::skipped_entry(f.rel, "upload failed: " + e.text).display());
      return true;
    }
    if (!t.keepalive()) return false;
    out.unsent.push_back({f.local, varnel_core::Error{e.kind, f.rel + ": upload failed: " + e.text}.display()});
    return true;
  };
  out.status = ops::sync_inner(
      t, root, w.remote, false, w.filter,
      [&](const ops::XferEvent& e) {
        if (const auto* f = std::get_if<ops::XferEvent::FileStart>(&e.value))
          out.sent.push_back(relative_remote(w.remote, f->remote));
        if (const auto* s = std::get_if<ops::XferEvent::Skipped>(&e.value))
          out.passed_over.push_back(
              ops::skipped_entry(varnel_core::lossy_utf8(s->local.lexically_relative(root).string()), s->why)
                  .display());
        return true;
      },
      stats, w.claims(), failed);
  // What failed was started too: it is not on the server.
  for (const auto& u : out.unsent) {
    const std::string rel = u.local.lexically_relative(root).string();
    out.sent.erase(std::remove(out.sent.begin(), out.sent.end(), rel), out.sent.end());
  }
  return out;
}

// The mirror's deletes over the whole folder: what the server holds and the folder lacks.
void delete_whole(const Worker& w, varnel_core::Transport& t, const fs::path& root, WholeSync& out) {
  std::vector<std::string> notes;
  out.deleted = ops::remove_extraneous(t, root, w.remote, w.filter, "", notes);
  for (auto& n : notes) out.passed_over.push_back(std::move(n));
}

// What the worker has not sent yet, and when it tries again.
struct Backlog {
  std::vector<fs::path> failed;
  std::vector<ops::Move> moves;        // of the old halves in `failed`
  std::vector<std::string> leftovers;  // removed once everything has arrived
  Clock::time_point at{};
  std::chrono::milliseconds backoff{0};
  bool waiting = false;        // the user was told that the job waits for the server
  bool told_longest = false;   // the user was told what is tried again at the longest interval
  std::set<std::string> told;  // failures already reported while these wait

  bool empty() const { return failed.empty(); }
};

// Deletes that wait until removals are over.
struct Held {
  std::vector<fs::path> paths;
  std::vector<ops::Move> moves;   // of the held deletes: an old half waits for its new copy
  std::vector<fs::path> mirrors;  // folders sent whose mirror pass waits
  bool whole = false;             // a rescan's mirror pass over the whole folder
  Clock::time_point last_removal{};
};

struct WorkerState {
  Backlog backlog;
  Held held;
  std::set<std::string> passed_over;  // entries named once: an editor's lock link comes and goes
  Clock::time_point root_check{};
};

// Deletes go only once removals, and lost notifications that may hide them, have been quiet for
// `quiet`: until then the folder itself may be going away.
bool removals_over(const Held& h, Clock::time_point now, std::chrono::milliseconds quiet) {
  return now - h.last_removal >= quiet;
}

template <class T>
void add_once(std::vector<T>& list, const T& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// A local path below the root as the job names it.
std::string shown(const fs::path& root, const fs::path& p) { return p.lexically_relative(root).string(); }

// Names up to ten entries: "a, b, c and 4 more".
std::string some_names(const fs::path& root, const std::vector<fs::path>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size() && i < 10; ++i) out += (i ? ", " : "") + shown(root, paths[i]);
  if (paths.size() > 10) out += " and " + std::to_string(paths.size() - 10) + " more";
  return out;
}

// The backlog after a pass: what to try again and when, and what to tell.
void keep_back(const Worker& w, varnel_core::Transport& t, WorkerState& st, ops::ChangeRound& r,
               const std::vector<std::string>& failures, Applied& out) {
  const fs::path root = fs::absolute(fs::path(w.local));
  Backlog& b = st.backlog;
  // A path or a move may come back from several passes: kept once.
  for (const auto& p : r.failed) add_once(b.failed, p);
  for (const auto& m : r.moves) add_once(b.moves, m);
  for (auto& name : r.leftovers) b.leftovers.push_back(std::move(name));
  const auto now = Clock::now();
  if (b.failed.empty()) {
    for (const auto& f : failures) out.errors.push_back(f);
    for (const auto& name : b.leftovers) (void)t.remove_file(name);
    b = Backlog{};
    return;
  }
  if (!t.keepalive()) {
    // The server does not answer: one word for the whole outage, not one per entry.
    if (!b.waiting)
      out.errors.push_back("waiting for the server to answer again" +
                           (failures.empty() ? std::string() : " (" + failures.front() + ")") + ": " +
                           std::to_string(b.failed.size()) + " changes are kept and sent once it does");
    b.waiting = true;
    b.backoff = std::chrono::milliseconds{0};
  } else {
    b.waiting = false;
    for (const auto& f : failures)
      if (b.told.insert(f).second) out.errors.push_back(f);
  }
  const auto longest = w.tuning.retry_max;
  b.backoff = b.backoff.count() == 0 ? w.tuning.retry_first : std::min(b.backoff * 2, longest);
  b.at = now + b.backoff;
  if (b.backoff == longest && !b.waiting && !b.told_longest) {
    // Never given up: said once, and tried again while the job runs.
    b.told_longest = true;
    out.errors.push_back(std::to_string(b.failed.size()) + " changes are not on the server yet (" +
                         some_names(root, b.failed) + "): tried again every " +
                         (longest.count() % 1000 == 0 ? std::to_string(longest.count() / 1000) + " s"
                                                      : std::to_string(longest.count()) + " ms") +
                         " while the job runs");
  }
}

// Adds a pass's outcomes to the report; answers the failures' texts.
std::vector<std::string> report(const Worker& w, WorkerState& st, const ops::ChangeRound& r, Applied& out) {
  std::vector<std::string> failures;
  // A folder's mirror pass removes what failed uploads left in it: that is no deletion to tell of.
  std::set<std::string> leftovers(st.backlog.leftovers.begin(), st.backlog.leftovers.end());
  leftovers.insert(r.leftovers.begin(), r.leftovers.end());
  for (const auto& o : r.outcomes) {
    if (const auto* a = std::get_if<ops::KeepUpAction>(&o)) {
      using K = ops::KeepUpAction::Kind;
      if (a->kind == K::Uploaded) out.uploaded.push_back(a->rel);
      if (a->kind == K::UploadedDir) out.uploaded.push_back(a->rel + "/");
      if (a->kind == K::Deleted && !leftovers.count(ops::remote_child(w.remote, a->rel))) out.deleted.push_back(a->rel);
    } else if (const auto* n = std::get_if<ops::XferEvent::Note>(&o)) {
      out.errors.push_back(n->text);
    } else if (const auto* p = std::get_if<ops::PassedOver>(&o)) {
      if (st.passed_over.insert(p->error.display()).second) out.errors.push_back(p->error.display());
    } else {
      failures.push_back(std::get<varnel_core::Error>(o).display());
    }
  }
  return failures;
}

// Adds a whole-folder walk's results to the report and to what waits.
void report_whole(WorkerState& st, WholeSync& s, ops::ChangeRound& r, Applied& out,
                  std::vector<std::string>& failures) {
  for (auto& p : s.sent) out.uploaded.push_back(std::move(p));
  for (auto& p : s.deleted) out.deleted.push_back(std::move(p));
  for (auto& p : s.passed_over)
    if (st.passed_over.insert(p).second) out.errors.push_back(std::move(p));
  for (auto& u : s.unsent) {
    r.failed.push_back(std::move(u.local));
    failures.push_back(std::move(u.text));
  }
  if (!s.status) out.errors.push_back(s.status.error().display());
}

void tell(const Worker& w, Applied out) {
  if (out.uploaded.empty() && out.deleted.empty() && out.errors.empty()) return;
  emit(*w.shell, std::move(out));
}

// Applies one batch (with what waits from earlier ones); answers whether the job goes on.
bool apply(const Worker& w, varnel_core::Transport& t, WorkerState& st, const std::vector<Notice>& batch,
           bool removing) {
  const fs::path root = fs::absolute(fs::path(w.local));
  for (const auto& n : batch)
    if (!n.watch_failed.empty()) {
      end_job(w, n.watch_failed + "; changes there would not reach the server");
      return false;
    }
  // The folder itself went away (or was replaced): its contents did not vanish, the job ends. A
  // folder made at once in its place may get the same inode number, so the watcher's notice of the
  // removal decides, whatever is there now.
  const bool lost = std::any_of(batch.begin(), batch.end(), [](const Notice& n) { return n.root_lost; });
  if (lost || !root_stands(w)) {
    end_job(w, w.local + " was moved or deleted");
    return false;
  }
  Applied out{w.session, {}, {}, {}};
  ops::ChangeSet set;
  set.changed = std::move(st.backlog.failed);
  set.moves = std::move(st.backlog.moves);
  st.backlog.failed.clear();
  st.backlog.moves.clear();
  // The new half of a move that waits is tried again with its old half.
  for (const auto& m : set.moves) set.changed.push_back(m.to);
  bool rescan = false, removal = removing;
  std::map<std::uint32_t, fs::path> moved_away;
  for (const auto& n : batch) {
    rescan = rescan || n.rescan;
    removal = removal || n.removal;
    set.changed.insert(set.changed.end(), n.paths.begin(), n.paths.end());
    if (n.cookie == 0 || n.paths.empty()) continue;
    if (n.removal)
      moved_away[n.cookie] = n.paths.front();
    else if (auto it = moved_away.find(n.cookie); it != moved_away.end())
      set.moves.push_back({it->second, n.paths.front()});
  }
  const auto now = Clock::now();
  // A folder just emptied may be about to go itself; lost notifications may hide removals.
  if (removal || rescan) st.held.last_removal = now;
  std::optional<WholeSync> whole;
  if (rescan) {
    // Changes were lost: send what differs now; the deletes wait until the folder is quiet and are
    // then found by reading it again.
    whole = send_whole(w, t, root);
    st.held.whole = st.held.whole || w.mirror;
  }
  set.hold_deletes = !removals_over(st.held, now, w.tuning.delete_quiet);
  auto r = ops::apply_changes(t, root, w.remote, set, w.filter, w.mirror, w.claims());
  if (!r.held.empty())
    for (const auto& m : set.moves) add_once(st.held.moves, m);
  for (auto& p : r.held) st.held.paths.push_back(std::move(p));
  for (auto& p : r.held_mirrors) st.held.mirrors.push_back(std::move(p));
  std::vector<std::string> failures = report(w, st, r, out);
  if (whole) report_whole(st, *whole, r, out, failures);
  keep_back(w, t, st, r, failures, out);
  tell(w, std::move(out));
  return true;
}

// Applies the deletes that waited, once removals are over and the folder still stands; answers
// whether the job goes on.
bool release_deletes(const Worker& w, varnel_core::Transport& t, WorkerState& st) {
  const fs::path root = fs::absolute(fs::path(w.local));
  if (!root_stands(w)) {
    end_job(w, w.local + " was moved or deleted");
    return false;
  }
  Applied out{w.session, {}, {}, {}};
  ops::ChangeSet set{std::move(st.held.paths), std::move(st.held.moves), st.backlog.failed, std::move(st.held.mirrors),
                     false};
  set.moves.insert(set.moves.end(), st.backlog.moves.begin(), st.backlog.moves.end());
  st.held.paths.clear();
  st.held.moves.clear();
  st.held.mirrors.clear();
  auto r = ops::apply_changes(t, root, w.remote, set, w.filter, w.mirror, w.claims());
  std::vector<std::string> failures = report(w, st, r, out);
  // The whole folder's deletes wait while an old half of a move does: they would take it.
  if (st.held.whole && st.backlog.moves.empty() && r.moves.empty()) {
    st.held.whole = false;
    WholeSync s;
    delete_whole(w, t, root, s);
    const std::set<std::string> leftovers(st.backlog.leftovers.begin(), st.backlog.leftovers.end());
    std::erase_if(s.deleted, [&](const std::string& rel) { return leftovers.count(ops::remote_child(w.remote, rel)); });
    report_whole(st, s, r, out, failures);
  }
  if (!r.failed.empty() || !failures.empty()) keep_back(w, t, st, r, failures, out);
  tell(w, std::move(out));
  return true;
}

// The initial synchronisation: what it could not send is told and tried again like a batch's.
bool synchronize_first(const Worker& w, varnel_core::Transport& t, WorkerState& st) {
  const fs::path root = fs::absolute(fs::path(w.local));
  // Files may fail one by one; a server folder that cannot be made or read fails them all.
  (void)t.mkdir(w.remote);
  if (auto listed = t.list_dir(w.remote); !listed) {
    end_job(w, "initial sync failed: " + listed.error().display());
    return false;
  }
  WholeSync s = send_whole(w, t, root);
  if (!s.status) {
    end_job(w, "initial sync failed: " + s.status.error().display());
    return false;
  }
  // A file that failed is still here, so its server copy is no extraneous one.
  if (w.mirror) delete_whole(w, t, root, s);
  s.sent.clear();  // the initial synchronisation's uploads are not told one by one
  Applied out{w.session, {}, {}, {}};
  ops::ChangeRound r;
  std::vector<std::string> failures;
  report_whole(st, s, r, out, failures);
  if (!r.failed.empty()) keep_back(w, t, st, r, failures, out);
  tell(w, std::move(out));
  return true;
}

// Whether deletes wait to be released once removals are over; the whole folder's wait as long as an
// old half of a move does.
bool deletes_to_release(const WorkerState& st) {
  return !st.held.paths.empty() || !st.held.mirrors.empty() || (st.held.whole && st.backlog.moves.empty());
}

// The next moment the worker has something to do without a notification.
Clock::time_point next_wake(const Worker& w, const WorkerState& st) {
  Clock::time_point at = st.root_check;
  if (!st.backlog.empty()) at = std::min(at, st.backlog.at);
  if (deletes_to_release(st)) at = std::min(at, st.held.last_removal + w.tuning.delete_quiet);
  return at;
}

// What is due now: the folder's check, the deletes that waited, a new try; answers whether the job
// goes on.
bool due_work(const Worker& w, varnel_core::Transport& t, WorkerState& st) {
  const auto now = Clock::now();
  if (now >= st.root_check) {
    if (!root_stands(w)) {
      end_job(w, w.local + " was moved or deleted");
      return false;
    }
    st.root_check = now + ROOT_CHECK;
  }
  if (deletes_to_release(st) && removals_over(st.held, now, w.tuning.delete_quiet) && !release_deletes(w, t, st))
    return false;
  if (!st.backlog.empty() && Clock::now() >= st.backlog.at) return apply(w, t, st, {}, false);
  return true;
}

void run(Worker w) {
  auto connected = varnel_core::transport::connect(w.creds);
  if (!connected) {
    end_job(w, "couldn't connect: " + connected.error().display());
    return;
  }
  varnel_core::TransportPtr t = std::move(connected).value();
  WorkerState st;
  st.root_check = Clock::now() + ROOT_CHECK;
  if (w.sync_first && !synchronize_first(w, *t, st)) return;
  for (;;) {
    if (auto first = w.changes->receive_until(next_wake(w, st))) {
      Batch b = collect_batch(*w.changes, std::move(*first));
      if (!apply(w, *t, st, b.notices, b.removing)) return;
    } else if (w.changes->finished()) {
      return;
    }
    if (!due_work(w, *t, st)) return;
  }
}

}  // namespace

Batch collect_batch(Changes& changes, Notice first) {
  const auto start = Changes::Clock::now();
  Batch batch;
  auto last_removal = first.removal ? start : Changes::Clock::time_point{};
  batch.notices.push_back(std::move(first));
  for (;;) {
    const auto now = Changes::Clock::now();
    const auto wait = std::clamp<Changes::Clock::duration>(MAX_WAIT - (now - start), Changes::Clock::duration::zero(),
                                                           std::chrono::duration_cast<Changes::Clock::duration>(QUIET));
    auto next = changes.receive_until(now + wait);
    if (!next) {
      // Closed at the cap with removals in its last quiet window: they have not stopped.
      batch.removing = wait < QUIET && Changes::Clock::now() - last_removal < QUIET;
      return batch;
    }
    if (next->removal) last_removal = Changes::Clock::now();
    batch.notices.push_back(std::move(*next));
  }
}

ordered_json to_json(const Event& event) { return dispatch::write_record(event); }

void emit(platform::Shell& shell, const Event& event) { shell.emit_ordered("keepup", to_json(event)); }

Answer start_keep_up(platform::Shell& shell, const Sessions& sessions, const StartArgs& args) {
  std::optional<varnel_core::Credentials> creds;
  {
    SessionRef session = sessions.get(args.session);
    if (!session) return Answer::fail(std::string(NOT_CONNECTED));
    std::lock_guard lock(session->creds_mutex);
    creds = session->creds;
  }
  if (!creds) return Answer::fail(std::string(NOT_CONNECTED));
  const auto folder = folder_identity(args.local);
  if (!folder) return Answer::fail(args.local + " is not a folder");

  stop(std::nullopt);  // a replaced job ends without an event

  auto changes = std::make_shared<Changes>();
  // Held by the watcher's callback: the channel closes when the watcher lets the callback go.
  auto sender = std::make_shared<Sender<Changes>>(changes);
  auto started = fsw::watch(
      args.local, true,
      [sender](fsw::Notification n) {
        if (const auto* e = std::get_if<fsw::WatchError>(&n)) {
          sender->channel->send(Notice{{}, false, false, false, 0, e->message});
          return;
        }
        const auto& c = std::get<fsw::Change>(n);
        if (c.kind == fsw::Kind::Access || c.paths.empty()) return;
        sender->channel->send(Notice{c.paths, c.kind == fsw::Kind::Remove, c.rescan, c.root_lost, c.cookie, {}});
      },
      args.tuning.watch);
  sender.reset();
  if (!started.is_ok()) {
    // A folder below the root names itself.
    const std::string& why = started.error().text;
    return Answer::fail(why.rfind("can't watch ", 0) == 0 ? why : "can't watch " + args.local + ": " + why);
  }

  Worker w;
  w.shell = &shell;
  w.creds = std::move(*creds);
  w.local = args.local;
  w.remote = args.remote;
  w.filter = varnel_core::ops::Filter::parse(args.exclude);
  w.mirror = args.mirror;
  w.sync_first = args.sync_first;
  w.session = args.session;
  w.tuning = args.tuning;
  w.folder = *folder;
  w.changes = changes;
  w.writes = sessions.writes;
  {
    std::lock_guard lock(JOB.mutex);
    w.number = ++JOB.next_number;
    JOB.job.reset();
    JOB.job.emplace(Job{args.local, args.remote, std::move(started).value(), args.session, w.number});
    emit(shell, Started{args.session, args.local, args.remote});
  }
  try {
    // A failure inside ends this job with the reason, not the program.
    diag::spawn_detached(
        "varnel-keepup", [w]() mutable { run(std::move(w)); },
        [w](const diag::Failure& f) { end_job(w, "internal failure: " + f.message); });
  } catch (const std::system_error& e) {
    stop(args.session);
    return Answer::fail("can't start keep-up: " + varnel_core::os_error_text(e.code().value()));
  }
  return Answer::ok();
}

std::optional<std::uint32_t> stop(std::optional<std::uint32_t> session) {
  std::lock_guard lock(JOB.mutex);
  if (!JOB.job || (session && *session != JOB.job->session)) return std::nullopt;
  const std::uint32_t stopped = JOB.job->session;
  JOB.job.reset();  // ends the watch and closes the change channel
  return stopped;
}

void stop_keep_up(platform::Shell& shell) {
  if (auto session = stop(std::nullopt)) emit(shell, Stopped{*session, "stopped"});
}

ordered_json keep_up_status() {
  std::lock_guard lock(JOB.mutex);
  if (!JOB.job) return nullptr;
  ordered_json s;
  s["session"] = JOB.job->session;
  s["local"] = JOB.job->local;
  s["remote"] = JOB.job->remote;
  return s;
}

void bind_commands(dispatch::Dispatcher& d) {
  d.bind("start_keep_up", [](dispatch::Context& ctx, std::uint32_t session, std::string local, std::string remote,
                             bool mirror, bool sync_first, std::optional<std::string> exclude) {
    StartArgs a;
    a.session = session;
    a.local = std::move(local);
    a.remote = std::move(remote);
    a.mirror = mirror;
    a.sync_first = sync_first;
    a.exclude = exclude.value_or("");
    return start_keep_up(ctx.shell, ctx.sessions, a);
  });
  d.bind("stop_keep_up", [](dispatch::Context& ctx) {
    stop_keep_up(ctx.shell);
    return Answer::ok();
  });
  d.bind("keep_up_status", [](dispatch::Context&) { return Answer::ok(nlohmann::json(keep_up_status())); });
}

}  // namespace varnel_app::keepup
