#include "jobs/keepup.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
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
  Identity folder;
  std::shared_ptr<Changes> changes;
  std::shared_ptr<varnel_core::ops::WriteClaims> writes;

  // Where its uploads claim their targets; a wait ends with the job.
  varnel_core::ops::Writes claims() const {
    return {writes, varnel_core::transport::server_key(creds), [n = number] {
              std::lock_guard lock(JOB.mutex);
              return !JOB.job || JOB.job->number != n;
            }};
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

struct WholeSync {
  varnel_core::Status status;
  std::vector<std::string> sent;         // relative paths of the files sent
  std::vector<std::string> passed_over;  // error texts of the entries passed over
};

// Brings the whole remote folder up to date (with mirror, deletes included).
WholeSync sync_whole(const Worker& w, varnel_core::Transport& t, const fs::path& root) {
  WholeSync out;
  varnel_core::ops::SyncStats stats;
  out.status = varnel_core::ops::sync_inner(
      t, root, w.remote, false, w.filter,
      [&](const varnel_core::ops::XferEvent& e) {
        if (const auto* f = std::get_if<varnel_core::ops::XferEvent::FileStart>(&e.value))
          out.sent.push_back(relative_remote(w.remote, f->remote));
        if (const auto* s = std::get_if<varnel_core::ops::XferEvent::Skipped>(&e.value))
          out.passed_over.push_back(varnel_core::ops::skipped_entry(
                                        varnel_core::lossy_utf8(s->local.lexically_relative(root).string()), s->why)
                                        .display());
        return true;
      },
      stats, w.claims());
  if (out.status && w.mirror)
    out.status = varnel_core::ops::delete_extraneous(
        t, root, w.remote, false, w.filter, [&](const varnel_core::ops::XferEvent& e) {
          if (const auto* n = std::get_if<varnel_core::ops::XferEvent::Note>(&e.value))
            out.passed_over.push_back(n->text);
          return true;
        });
  return out;
}

bool folder_is_empty(const fs::path& p) {
  varnel_core::UniqueDir d(::opendir(p.c_str()));
  if (!d) return false;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") return false;
  }
  return true;
}

// What the worker has not sent yet, and when it tries again.
struct Backlog {
  std::vector<fs::path> failed;
  std::vector<fs::path> held;
  std::vector<std::string> leftovers;  // removed once everything has arrived
  Changes::Clock::time_point at{};
  std::chrono::milliseconds backoff{0};
  int tries = 0;               // failed tries in a row while the server answered
  bool waiting = false;        // the user was told that the job waits for the server
  std::set<std::string> told;  // failures already reported while these wait

  bool empty() const { return failed.empty() && held.empty(); }
};

struct WorkerState {
  Backlog backlog;
  std::set<std::string> passed_over;  // entries named once: an editor's lock link comes and goes
};

// A local path below the root as the job names it.
std::string shown(const fs::path& root, const fs::path& p) { return p.lexically_relative(root).string(); }

// The backlog after a pass: what to try again and when, and what to tell.
void keep_back(varnel_core::Transport& t, const fs::path& root, WorkerState& st, varnel_core::ops::ChangeRound& r,
               const std::vector<std::string>& failures, Applied& out) {
  Backlog& b = st.backlog;
  b.failed = std::move(r.failed);
  b.held = std::move(r.held);
  for (auto& name : r.leftovers) b.leftovers.push_back(std::move(name));
  const auto now = Changes::Clock::now();
  if (b.failed.empty()) {
    for (const auto& f : failures) out.errors.push_back(f);
    for (const auto& name : b.leftovers) (void)t.remove_file(name);
    auto held = std::move(b.held);
    b = Backlog{};
    b.held = std::move(held);
    if (!b.held.empty()) b.at = now + QUIET;
    return;
  }
  if (!t.keepalive()) {
    // The server does not answer: one word for the whole outage, not one per entry.
    if (!b.waiting)
      out.errors.push_back("waiting for the server to answer again" +
                           (failures.empty() ? std::string() : " (" + failures.front() + ")") + ": " +
                           std::to_string(b.failed.size()) + " changes are kept and sent once it does");
    b.waiting = true;
    b.tries = 0;
  } else {
    b.waiting = false;
    for (const auto& f : failures)
      if (b.told.insert(f).second) out.errors.push_back(f);
    if (++b.tries >= GIVE_UP_AFTER) {
      const std::string tries = " after " + std::to_string(b.tries) + " tries";
      for (const auto& p : b.failed) {
        const bool there =
            varnel_core::ops::local_presence(p, false).kind != varnel_core::ops::LocalPresence::Kind::Gone;
        out.errors.push_back(shown(root, p) +
                             (there ? ": not on the server, gave up" : ": not deleted on the server, gave up") + tries);
      }
      auto leftovers = std::move(b.leftovers);
      b = Backlog{};
      b.leftovers = std::move(leftovers);
      return;
    }
  }
  b.backoff = b.backoff.count() == 0 ? RETRY_FIRST : std::min(b.backoff * 2, RETRY_MAX);
  b.at = now + b.backoff;
}

// Applies one batch (with what waits from earlier ones); answers whether the job goes on.
bool apply(const Worker& w, varnel_core::Transport& t, WorkerState& st, const std::vector<Notice>& batch,
           bool removing) {
  const fs::path root = fs::absolute(fs::path(w.local));
  // The folder itself went away (or was replaced): its contents did not vanish, the job ends. A
  // folder made at once in its place may get the same inode number, so the watcher's notice of the
  // removal decides, whatever is there now.
  const bool lost = std::any_of(batch.begin(), batch.end(), [](const Notice& n) { return n.root_lost; });
  if (lost || folder_identity(root) != std::optional<Identity>(w.folder)) {
    end_job(w, w.local + " was moved or deleted");
    return false;
  }
  Applied out{w.session, {}, {}, {}};
  std::vector<fs::path> paths = std::move(st.backlog.failed);
  paths.insert(paths.end(), st.backlog.held.begin(), st.backlog.held.end());
  bool rescan = false, removal = false;
  for (const auto& n : batch) {
    rescan = rescan || n.rescan;
    removal = removal || n.removal;
    paths.insert(paths.end(), n.paths.begin(), n.paths.end());
  }
  const auto name_once = [&](std::string text) {
    if (st.passed_over.insert(text).second) out.errors.push_back(std::move(text));
  };
  if (rescan) {
    // Changes were lost: bring the whole folder up to date again.
    WholeSync s = sync_whole(w, t, root);
    for (auto& p : s.sent) out.uploaded.push_back(std::move(p));
    for (auto& p : s.passed_over) name_once(std::move(p));
    if (!s.status) out.errors.push_back(s.status.error().display());
  }
  // Deletes wait while a removal is still going on: it may be the kept folder's own, which must
  // delete nothing. A folder just emptied may be about to go itself.
  const bool hold = removing || (removal && folder_is_empty(root));
  auto r = varnel_core::ops::apply_changes(t, root, w.remote, paths, w.filter, w.mirror, hold, w.claims());
  std::vector<std::string> failures;
  // A folder's mirror pass removes what failed uploads left in it: that is no deletion to tell of.
  std::set<std::string> leftovers(st.backlog.leftovers.begin(), st.backlog.leftovers.end());
  leftovers.insert(r.leftovers.begin(), r.leftovers.end());
  for (auto& o : r.outcomes) {
    if (const auto* a = std::get_if<varnel_core::ops::KeepUpAction>(&o)) {
      using K = varnel_core::ops::KeepUpAction::Kind;
      if (a->kind == K::Uploaded) out.uploaded.push_back(a->rel);
      if (a->kind == K::UploadedDir) out.uploaded.push_back(a->rel + "/");
      if (a->kind == K::Deleted && !leftovers.count(varnel_core::ops::remote_child(w.remote, a->rel)))
        out.deleted.push_back(a->rel);
    } else if (const auto* n = std::get_if<varnel_core::ops::XferEvent::Note>(&o)) {
      out.errors.push_back(n->text);
    } else if (const auto* p = std::get_if<varnel_core::ops::PassedOver>(&o)) {
      name_once(p->error.display());
    } else {
      failures.push_back(std::get<varnel_core::Error>(o).display());
    }
  }
  keep_back(t, root, st, r, failures, out);
  if (out.uploaded.empty() && out.deleted.empty() && out.errors.empty()) return true;
  emit(*w.shell, std::move(out));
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
  if (w.sync_first) {
    WholeSync s = sync_whole(w, *t, fs::absolute(fs::path(w.local)));
    if (!s.status) {
      end_job(w, "initial sync failed: " + s.status.error().display());
      return;
    }
    // What the synchronisation passed over is told like a batch's errors, and only once.
    st.passed_over.insert(s.passed_over.begin(), s.passed_over.end());
    if (!s.passed_over.empty()) emit(*w.shell, Applied{w.session, {}, {}, std::move(s.passed_over)});
  }
  for (;;) {
    auto first = st.backlog.empty() ? w.changes->receive() : w.changes->receive_until(st.backlog.at);
    if (first) {
      Batch b = collect_batch(*w.changes, std::move(*first));
      if (!apply(w, *t, st, b.notices, b.removing)) return;
    } else if (w.changes->finished()) {
      return;
    } else if (!apply(w, *t, st, {}, false)) {  // time to try again
      return;
    }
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
  auto started = fsw::watch(args.local, true, [sender](fsw::Notification n) {
    const auto* c = std::get_if<fsw::Change>(&n);
    if (!c || c->kind == fsw::Kind::Access || c->paths.empty()) return;
    sender->channel->send(Notice{c->paths, c->kind == fsw::Kind::Remove, c->rescan, c->root_lost});
  });
  sender.reset();
  if (!started.is_ok()) return Answer::fail("can't watch " + args.local + ": " + started.error().text);

  Worker w;
  w.shell = &shell;
  w.creds = std::move(*creds);
  w.local = args.local;
  w.remote = args.remote;
  w.filter = varnel_core::ops::Filter::parse(args.exclude);
  w.mirror = args.mirror;
  w.sync_first = args.sync_first;
  w.session = args.session;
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
