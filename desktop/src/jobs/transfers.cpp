#include "jobs/transfers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "command/dispatcher.hpp"
#include "command/sessions.hpp"
#include "connect/connect.hpp"
#include "diag/diag.hpp"
#include "ops/filter.hpp"
#include "ops/part_file.hpp"
#include "ops/transfer.hpp"
#include "settings/extras.hpp"
#include "transport/transport.hpp"

namespace varnel_app::transfers {

using varnel_core::ErrorKind;
using varnel_core::TransportPtr;

std::uint64_t effective_limit(std::uint64_t max_parallel) {
  if (max_parallel == 0) return 2;
  return std::min(max_parallel, MAX_PARALLEL_CAP);
}

std::uint64_t Limiter::on_report(std::uint64_t done, std::uint64_t kbs) {
  if (done < last) {
    if (base_unknown) {
      last = done;
      return 0;
    }
    // The bytes before the job's start were present already; everything above it is sent again.
    last = done >= base ? base : 0;
  }
  if (done == last) return 0;
  std::uint64_t sleep_us = 0;
  if (kbs != 0) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t delta = done - last;
    const std::uint64_t numerator = delta > MAX / 1'000'000 ? MAX : delta * 1'000'000;
    const std::uint64_t rate = kbs > MAX / 1024 ? MAX : kbs * 1024;
    if (numerator >= rate) sleep_us = numerator / rate;
  }
  last = done;
  return sleep_us;
}

bool FolderProgress::found(std::uint64_t size, bool skipped) {
  ++files_total;
  total += size;
  if (skipped) ++files_done, ++files_skipped;
  return skipped;
}

void FolderProgress::file_progress(std::uint64_t count, std::size_t slot) {
  Running& r = at(slot);
  // A restarted file is charged again from its start, but the shown count never goes back.
  sent += count >= r.mark ? count - r.mark : count;
  r.mark = count;
  r.current = std::max(r.current, count);
}

void FolderProgress::file_done(std::size_t slot) {
  done += at(slot).current;
  at(slot) = {};
  ++files_done;
}

MoveCounts move_counts(const varnel_core::ops::MoveReport& report) {
  MoveCounts out{report.moved, report.kept.size(), {}};
  for (std::size_t i = 0; i < report.kept.size() && i < MoveCounts::NAMED; ++i)
    out.kept_entries.push_back(varnel_core::ops::kept_text(report.kept[i]));
  return out;
}

ProgressEvt FolderProgress::event(std::uint32_t session, std::uint64_t id) const {
  std::uint64_t d = done;
  for (const Running& r : running) d += r.current;
  return ProgressEvt{session, id, d, std::max(total, d), FileCounts{files_done, files_total, walk_done}};
}

// ---- events ----

nlohmann::ordered_json to_json(const Evt& evt) { return dispatch::write_record(evt); }

void emit(platform::Shell& shell, const Evt& evt) { shell.emit_ordered("xfer", to_json(evt)); }

std::optional<Ended> ended_of(const Evt& evt) {
  if (const auto* d = std::get_if<Done>(&evt)) return Ended{d->session, d->id, "done", {}};
  if (const auto* f = std::get_if<Failed>(&evt)) return Ended{f->session, f->id, "failed", f->message};
  if (const auto* c = std::get_if<Cancelled>(&evt)) return Ended{c->session, c->id, "cancelled", {}};
  return std::nullopt;
}

// ---- worker ----

namespace {

struct JobState {
  Inner& inner;
  platform::Shell& shell;
  const Job& job;
  Limiter limiter;
  std::vector<std::string> skipped;  // what a folder walk passed over, as the job reports it
  FolderProgress folder;
  RateMeter rate;
  bool counted = false;  // the job compared its files: Done says how many it copied
  // A move's record of its source; the walk's connection reads a remote source's version.
  std::optional<varnel_core::ops::MoveLedger> move;
  varnel_core::Transport* lister = nullptr;

  bool cancelled() const { return job.cancel->load(std::memory_order_acquire); }

  // Waits while paused; a cancel or a setter wakes it at once. The time paused is no part of the
  // speed.
  void wait_while_paused() {
    std::unique_lock lock(inner.wake_mutex);
    bool waited = false;
    while (inner.paused.load(std::memory_order_relaxed) && !cancelled()) {
      waited = true;
      inner.wake.wait_for(lock, std::chrono::milliseconds(120));
    }
    if (waited) rate.clear();
  }

  // Sleeps for the speed limit; ends early on cancel or when the limit changes.
  void sleep_for_limit(std::uint64_t us, std::uint64_t kbs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    std::unique_lock lock(inner.wake_mutex);
    inner.wake.wait_until(lock, until,
                          [&] { return cancelled() || inner.speed_kbs.load(std::memory_order_relaxed) != kbs; });
  }

  // Pause, cancel and the speed limit for a report of `charged` bytes (the limiter's count).
  bool hold(std::uint64_t charged) {
    wait_while_paused();
    if (cancelled()) return false;
    const std::uint64_t kbs = inner.speed_kbs.load(std::memory_order_relaxed);
    const std::uint64_t us = limiter.on_report(charged, kbs);
    if (us > 0) {
      if (inner.limit_sleep)
        inner.limit_sleep(us);
      else
        sleep_for_limit(us, kbs);
    }
    return true;
  }

  bool progress(std::uint64_t done, std::uint64_t total) {
    if (!hold(done)) return false;
    emit(shell,
         ProgressEvt{inner.session, job.id, done, total, std::nullopt, rate.on_count(done, RateMeter::Clock::now())});
    return true;
  }

  // The whole job's counts; its speed counts every byte sent, a file sent again included.
  ProgressEvt folder_event() {
    ProgressEvt p = folder.event(inner.session, job.id);
    p.speed = rate.on_count(folder.sent, RateMeter::Clock::now());
    return p;
  }

  // A folder job reports the whole job's counts.
  bool event(const varnel_core::ops::XferEvent& e) {
    using varnel_core::ops::XferEvent;
    if (move) move->on_event(e, *lister);
    if (const auto* p = std::get_if<XferEvent::Progress>(&e.value)) {
      folder.file_progress(p->done, e.slot);
      if (!hold(folder.sent)) return false;
      emit(shell, folder_event());
      return true;
    }
    if (const auto* f = std::get_if<XferEvent::Found>(&e.value)) {
      if (folder.found(f->size, f->skipped)) emit(shell, folder_event());
    } else if (std::holds_alternative<XferEvent::WalkDone>(e.value)) {
      folder.walk_done = true;
      emit(shell, folder_event());
    } else if (std::holds_alternative<XferEvent::FileStart>(e.value)) {
      folder.file_start(e.slot);
    } else if (const auto* s = std::get_if<XferEvent::Skipped>(&e.value)) {
      skipped.push_back(varnel_core::ops::skipped_entry(s->local.string(), s->why).display());
    } else if (std::holds_alternative<XferEvent::FileDone>(e.value)) {
      folder.file_done(e.slot);
      emit(shell, folder_event());
    }
    wait_while_paused();
    return !cancelled();
  }
};

// The page's overwrite answer as the walk's rule: 1 skip existing, 2 only newer, else overwrite.
varnel_core::ops::ConflictMode conflict_mode(std::int32_t overwrite) {
  using varnel_core::ops::ConflictMode;
  return overwrite == 1   ? ConflictMode::SkipExisting
         : overwrite == 2 ? ConflictMode::OnlyNewer
                          : ConflictMode::Overwrite;
}

// The record of what an earlier upload in place of `remote` left, taken: it serves one Retry.
std::optional<varnel_core::ops::UploadLeft> take_left(Inner& inner, const std::string& remote) {
  std::lock_guard lock(inner.left_mutex);
  auto it = inner.uploads_left.find(remote);
  if (it == inner.uploads_left.end()) return std::nullopt;
  auto left = it->second;
  inner.uploads_left.erase(it);
  return left;
}

// A job's streams: the worker's connection and the extra ones it keeps for its jobs.
varnel_core::Status run_job(const varnel_core::ops::Streams& streams, JobState& state) {
  varnel_core::Transport& t = streams.first;
  const Job& job = state.job;
  state.rate.restart(0, RateMeter::Clock::now());
  const auto mode = conflict_mode(job.overwrite);
  state.lister = &t;
  if (job.is_dir) {
    state.counted = true;
    varnel_core::ops::Filter filter;
    {
      std::lock_guard lock(extras::EXCLUDE_MASKS.mutex);
      filter = varnel_core::ops::Filter::parse(extras::EXCLUDE_MASKS.text);
    }
    const varnel_core::ops::XferCallback cb = [&state](const varnel_core::ops::XferEvent& e) { return state.event(e); };
    auto r = job.upload ? varnel_core::ops::upload_dir_streams(streams, job.local, job.remote, filter, mode, cb)
                        : varnel_core::ops::download_dir_streams(streams, job.remote, job.local, filter, mode, cb);
    if (!r) return std::move(r).error();
    return {};
  }
  if (mode != varnel_core::ops::ConflictMode::Overwrite && !job.resume) {
    // A single file answers to the same rule as the files of a folder.
    auto move = varnel_core::ops::file_needs_move(t, job.local, job.remote, !job.upload, mode);
    if (!move) return std::move(move).error();
    state.counted = true;
    (void)state.folder.found(0, !move->has_value());
    if (!move->has_value()) {
      if (state.move) state.move->single_skipped();
      return {};
    }
  }
  const varnel_core::Progress cb = [&state](std::uint64_t done, std::uint64_t total) {
    return state.progress(done, total);
  };
  // The version an upload in place begins with, for the record of what a failure leaves.
  std::optional<varnel_core::LocalVersion> version;
  if (job.upload && !varnel_core::ATOMIC_UPLOADS.load(std::memory_order_relaxed)) {
    if (auto v = varnel_core::local_version_through(job.local.c_str())) version = *v;
  }
  if (state.move) state.move->single_file(t);
  auto r = [&]() -> varnel_core::Result<std::uint64_t> {
    if (!job.resume)
      return job.upload ? varnel_core::ops::upload_streams(streams, job.local, job.remote, cb)
                        : varnel_core::ops::download_streams(streams, job.remote, job.local, cb);
    if (job.upload) {
      // An interrupted atomic upload leaves no partial target, so it starts again from the first byte.
      if (varnel_core::ATOMIC_UPLOADS.load(std::memory_order_relaxed))
        return varnel_core::ops::upload_streams(streams, job.local, job.remote, cb);
      state.rate.clear();
      return varnel_core::ops::resume_upload_streams(
          streams, job.local, job.remote, cb, take_left(state.inner, job.remote),
          [&state](std::uint64_t offset) { state.limiter.start_at(offset); });
    }
    // The bytes already present do not count against the limit.
    state.rate.clear();
    return varnel_core::ops::resume_streams(streams, job.remote, job.local, cb,
                                            [&state](std::uint64_t offset) { state.limiter.start_at(offset); });
  }();
  if (!r && version) {
    if (auto left = varnel_core::ops::upload_left(t, job.local, *version, job.remote)) {
      std::lock_guard lock(state.inner.left_mutex);
      state.inner.uploads_left.insert_or_assign(job.remote, *left);
    }
  }
  if (!r) return std::move(r).error();
  if (state.move) state.move->single_arrived();
  return {};
}

// The part file a cancelled single download leaves for a Retry; empty when none.
std::string kept_part_of(const Job& job) {
  if (job.upload || job.is_dir) return {};
  auto part = varnel_core::ops::kept_part(job.local);
  return part ? part->string() : std::string();
}

// An ended job: recorded first, so that a window that heard of it can count on the record.
void emit_end(platform::Shell& shell, Inner& inner, const Evt& evt) {
  if (inner.ended)
    if (auto e = ended_of(evt)) inner.ended->record(*e);
  emit(shell, evt);
}

void forget(Inner& inner, std::uint64_t id) {
  std::lock_guard lock(inner.cancels_mutex);
  inner.cancels.erase(id);
}

// Lowers `active` when the pool is above the limit; the last worker never retires.
bool try_retire(Inner& inner) {
  std::uint64_t cur = inner.active.load();
  for (;;) {
    const std::uint64_t limit = effective_limit(inner.max_parallel.load(std::memory_order_relaxed));
    if (cur <= limit || cur < 2) return false;
    if (inner.active.compare_exchange_weak(cur, cur - 1)) return true;
  }
}

std::optional<varnel_core::Credentials> stored_creds(Inner& inner) {
  std::lock_guard lock(inner.creds_mutex);
  return inner.creds;
}

// A worker's connections, kept between jobs while the credentials stay the same: its own, and the
// extra ones its jobs move data over, each opened when a job first has work for it.
struct Connections {
  Inner& inner;
  TransportPtr main;
  std::array<TransportPtr, varnel_core::ops::MAX_STREAMS - 1> extra;
  std::uint64_t gen = 0;
  std::string server;                // of the credentials `main` was opened with
  std::string user;                  // and who they log in as
  std::atomic<bool> refused{false};  // the server refused an extra one: jobs go on with fewer

  ~Connections() { drop(); }

  void drop() {
    for (auto& e : extra) e.reset();
    main.reset();
    refused = false;
  }

  // The connection for the next job, opened afresh when the credentials changed.
  bool ready() {
    const std::uint64_t now = inner.creds_gen.load();
    if (main && gen == now) return true;
    drop();
    if (auto creds = stored_creds(inner)) {
      auto c = varnel_core::transport::connect(*creds);
      if (c) {
        main = std::move(*c);
        gen = now;
        server = varnel_core::transport::server_key(*creds);
        user = creds->username;
      } else {
        diag::log("warn", "transfer worker could not connect: " + c.error().display());
      }
    }
    return main != nullptr;
  }

  // Called by a job's stream threads, each for its own slot.
  varnel_core::Transport* extra_for(std::size_t slot) {
    if (slot == 0 || slot > extra.size()) return nullptr;
    TransportPtr& c = extra[slot - 1];
    if (c) return c.get();
    if (refused.load()) return nullptr;
    auto creds = stored_creds(inner);
    if (!creds) return nullptr;
    auto opened = varnel_core::transport::connect(*creds);
    if (!opened) {
      if (!refused.exchange(true))
        diag::log("info", "transfers go on with fewer connections: the server refused another one: " +
                              opened.error().display());
      return nullptr;
    }
    c = std::move(*opened);
    return c.get();
  }

  // A job's streams; its uploads claim their targets until `stop` says the job was cancelled.
  // Connections kept from an earlier job cost nothing more: their streams start with the job.
  varnel_core::ops::Streams streams(std::function<bool()> stop) {
    std::size_t open = 0;
    while (open < extra.size() && extra[open]) ++open;
    return {*main,
            [this](std::size_t slot) { return extra_for(slot); },
            varnel_core::ops::MAX_STREAMS,
            {inner.writes, server, std::move(stop), user},
            open};
  }

  // A job's one stream on `t`, for the jobs of a run, each on a connection of its own.
  varnel_core::ops::Streams single(varnel_core::Transport& t, std::function<bool()> stop) {
    return {t,
            [](std::size_t) -> varnel_core::Transport* { return nullptr; },
            1,
            {inner.writes, server, std::move(stop), user},
            0};
  }
};

std::function<bool()> stop_of(const Job& job) {
  return [cancel = job.cancel] { return cancel->load(std::memory_order_acquire); };
}

// A job cancelled before it started ends without a "started".
bool ended_unstarted(platform::Shell& shell, Inner& inner, const Job& job) {
  if (!job.cancel->load(std::memory_order_acquire)) return false;
  emit_end(shell, inner, Cancelled{inner.session, job.id});
  forget(inner, job.id);
  return true;
}

// A job from "started" to its end on `streams`, whose first connection is `t`. Answers false when
// the failure leaves the connection in doubt.
bool serve(platform::Shell& shell, Inner& inner, varnel_core::Transport& t, const varnel_core::ops::Streams& streams,
           const Job& job) {
  if (ended_unstarted(shell, inner, job)) return true;
  const std::uint32_t session = inner.session;
  emit(shell,
       Started{session, job.id, job.name, job.upload, job.local, job.remote, job.is_dir, job.overwrite, job.move});
  JobState state{inner, shell, job, {}, {}, {}, {}, false, {}, nullptr};
  if (job.move) state.move.emplace(!job.upload, job.is_dir, job.local, job.remote);
  const varnel_core::Status st = run_job(streams, state);
  bool kept = true;
  if (st) {
    std::optional<CopyCounts> counts;
    if (state.counted) counts = state.folder.counts();
    // The source goes only once the whole job has ended well, as far as it arrived exactly.
    std::optional<MoveCounts> moved;
    if (state.move) moved = move_counts(state.move->finish(t));
    emit_end(shell, inner,
             Done{session, job.id, job.name, job.upload, std::move(state.skipped), counts, std::move(moved)});
  } else if (st.error().kind == ErrorKind::Cancelled) {
    emit_end(shell, inner, Cancelled{session, job.id, kept_part_of(job)});
  } else {
    kept = st.error().kind != ErrorKind::Connection && st.error().kind != ErrorKind::Io;
    emit_end(shell, inner, Failed{session, job.id, st.error().display()});
  }
  forget(inner, job.id);
  return kept;
}

// A single file that would move over one stream anyway, so it may share a run's connections. An
// upload's size is the local file's; a download's is the listing's, and without one it is not.
bool small_file(const Job& job) {
  if (job.is_dir) return false;
  std::uint64_t size = job.size;
  if (job.upload) {
    struct stat st {};
    if (::stat(job.local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<std::uint64_t>(st.st_size);
  }
  return size != Job::SIZE_UNKNOWN && varnel_core::ops::streams_for_size(size, varnel_core::ops::MAX_STREAMS) < 2;
}

// Small single files of one direction waiting in the queue, served as one transfer as a folder job
// is: the worker's connection and its extra ones each move one job at a time, every job with its
// own events, cancel and end. The extra slots join only while nothing holds the queue back (pause,
// speed limit), so that those apply per transfer as before.
class Run {
 public:
  Run(platform::Shell& shell, Inner& inner, Connections& conns, Channel& channel, bool upload)
      : shell_(shell), inner_(inner), conns_(conns), channel_(channel), upload_(upload), gen_(conns.gen) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    for (auto& s : slots_)
      if (s.thread.joinable()) s.thread.join();
  }

  // Serves `first` and every job of the run after it on the worker's connection; answers false
  // when that connection is in doubt. The extra slots are joined before it answers.
  bool serve_all(Job first) {
    std::optional<Job> job = std::move(first);
    bool kept = true;
    while (job) {
      top_up();
      kept = serve(shell_, inner_, *conns_.main, conns_.single(*conns_.main, stop_of(*job)), *job);
      if (!kept) break;
      job = channel_.try_receive_if([this](const Job& j) { return belongs(j); });
    }
    for (auto& s : slots_)
      if (s.thread.joinable()) s.thread.join();
    return kept;
  }

 private:
  struct Slot {
    std::thread thread;
    std::atomic<bool> ended{true};
  };

  // A job this run takes: same direction, small, and the credentials its connections were opened with.
  bool belongs(const Job& j) const { return j.upload == upload_ && inner_.creds_gen.load() == gen_ && small_file(j); }
  bool helped(const Job& j) const {
    return inner_.speed_kbs.load(std::memory_order_relaxed) == 0 && !inner_.paused.load(std::memory_order_relaxed) &&
           belongs(j);
  }

  // Starts the extra slots that are not running while a job for them waits; none once the server
  // refused a connection.
  void top_up() {
    if (conns_.refused.load()) return;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (!s.ended.load()) continue;
      if (!channel_.waiting_if([this](const Job& j) { return helped(j); })) return;
      if (s.thread.joinable()) s.thread.join();
      s.ended = false;
      try {
        s.thread = diag::spawn(
            "varnel-transfer", [this, i] { serve_slot(i + 1); }, [&s](const diag::Failure&) { s.ended = true; });
      } catch (const std::system_error&) {
        s.ended = true;
        return;
      }
    }
  }

  // One extra slot: its own connection, one job at a time while the run has one for it.
  void serve_slot(std::size_t slot) {
    if (varnel_core::Transport* t = conns_.extra_for(slot)) {
      while (auto job = channel_.try_receive_if([this](const Job& j) { return helped(j); })) {
        if (serve(shell_, inner_, *t, conns_.single(*t, stop_of(*job)), *job)) continue;
        conns_.extra[slot - 1].reset();  // opened afresh when next needed
        break;
      }
    }
    slots_[slot - 1].ended = true;
  }

  platform::Shell& shell_;
  Inner& inner_;
  Connections& conns_;
  Channel& channel_;
  const bool upload_;
  const std::uint64_t gen_;
  std::array<Slot, varnel_core::ops::MAX_STREAMS - 1> slots_;
};

void worker_loop(platform::Shell& shell, std::shared_ptr<Inner> inner_ref, std::shared_ptr<Receiver> receiver) {
  Inner& inner = *inner_ref;
  Connections conns{inner, {}, {}, 0, {}, {}, {}};
  for (;;) {
    if (try_retire(inner)) return;
    std::optional<Job> next;
    {
      std::lock_guard lock(receiver->mutex);
      next = receiver->channel->receive();
    }
    if (!next) {
      conns.drop();
      inner.active.fetch_sub(1);
      return;
    }
    Job& job = *next;
    if (ended_unstarted(shell, inner, job)) continue;
    if (!conns.ready()) {
      emit_end(shell, inner, Failed{inner.session, job.id, std::string(NOT_CONNECTED)});
      forget(inner, job.id);
      continue;
    }
    bool kept = true;
    if (small_file(job)) {
      Run run(shell, inner, conns, *receiver->channel, job.upload);
      kept = run.serve_all(std::move(job));
    } else {
      kept = serve(shell, inner, *conns.main, conns.streams(stop_of(job)), job);
    }
    if (!kept) conns.drop();
  }
}

}  // namespace

// ---- the queue ----

TransferManager::TransferManager(std::uint32_t session_id, std::uint32_t remembered_max,
                                 std::shared_ptr<varnel_core::ops::WriteClaims> writes, std::shared_ptr<EndedLog> ended)
    : inner_(std::make_shared<Inner>(session_id)) {
  inner_->writes = std::move(writes);
  inner_->ended = std::move(ended);
  if (remembered_max != 0) inner_->max_parallel.store(remembered_max, std::memory_order_relaxed);
}

TransferManager::~TransferManager() {
  // Jobs still in the channel are run; then the idle workers end.
  std::lock_guard lock(inner_->sender_mutex);
  inner_->sender.reset();
}

void TransferManager::store_creds(const varnel_core::Credentials& creds) {
  {
    std::lock_guard lock(inner_->creds_mutex);
    inner_->creds = creds;
  }
  inner_->creds_gen.fetch_add(1);
}

Answer TransferManager::enqueue_job(platform::Shell& shell, Job job) {
  std::vector<Job> one;
  one.push_back(std::move(job));
  auto ids = queue_jobs(shell, std::move(one));
  if (!ids.is_ok()) return std::move(ids).error();
  return Answer::ok(ids->front());
}

Answer TransferManager::enqueue_jobs(platform::Shell& shell, std::vector<Job> jobs) {
  auto ids = queue_jobs(shell, std::move(jobs));
  if (!ids.is_ok()) return std::move(ids).error();
  return Answer::ok(nlohmann::ordered_json(*ids));
}

namespace {

// A queued job's line in the record, with the fields the page's rows hold.
Ended queued_line(std::uint32_t session, const Job& job) {
  return {session,
          job.id,
          "queued",
          {},
          nlohmann::ordered_json{{"name", job.name},
                                 {"local", job.local},
                                 {"remote", job.remote},
                                 {"upload", job.upload},
                                 {"is_dir", job.is_dir},
                                 {"overwrite", job.overwrite}}};
}

}  // namespace

Outcome<std::vector<std::uint64_t>> TransferManager::queue_jobs(platform::Shell& shell, std::vector<Job> jobs) {
  Inner& inner = *inner_;
  std::vector<std::uint64_t> ids;
  ids.reserve(jobs.size());
  std::vector<Ended> lines;
  {
    std::lock_guard lock(inner.cancels_mutex);
    for (Job& job : jobs) {
      job.id = inner.next_id.fetch_add(1) + 1;
      job.cancel = std::make_shared<std::atomic<bool>>(false);
      inner.cancels[job.id] = job.cancel;
      ids.push_back(job.id);
      if (inner.ended) lines.push_back(queued_line(inner.session, job));
    }
  }
  // Recorded before the page has the ids: a row it had no time to store is still known.
  if (inner.ended) inner.ended->record_all(lines);
  {
    std::lock_guard lock(inner.sender_mutex);
    if (!inner.sender) {
      auto channel = std::make_shared<Channel>();
      inner.sender = std::make_unique<Sender>(channel);
      auto holder = std::make_shared<Receiver>();
      holder->channel = channel;
      std::lock_guard rlock(inner.receiver_mutex);
      inner.receiver = std::move(holder);
    }
    // All at once, so that the first worker to take one sees the rest waiting behind it.
    if (!inner.sender->channel->send_all(jobs)) return Failure{"transfer worker stopped"};
  }
  if (jobs.empty()) return ids;
  std::shared_ptr<Receiver> receiver;
  {
    std::lock_guard lock(inner.receiver_mutex);
    receiver = inner.receiver;
  }
  const std::uint64_t limit = effective_limit(inner.max_parallel.load(std::memory_order_relaxed));
  while (inner.active.load() < limit) {
    inner.active.fetch_add(1);
    try {
      diag::spawn_detached("varnel-transfer",
                           [&shell, inner_ref = inner_, receiver] { worker_loop(shell, inner_ref, receiver); });
    } catch (...) {
      inner.active.fetch_sub(1);
      throw;
    }
  }
  return ids;
}

void TransferManager::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(inner_->cancels_mutex);
    auto it = inner_->cancels.find(id);
    if (it == inner_->cancels.end()) return;
    it->second->store(true, std::memory_order_release);
  }
  inner_->wake_all();
}

// ---- commands ----

Answer enqueue(Sessions& sessions, platform::Shell& shell, std::uint32_t session_id, Job job) {
  SessionRef session = sessions.get(session_id);
  if (!session || !session->transfer_manager) return Answer::fail(std::string(NOT_CONNECTED));
  return session->transfer_manager->enqueue_job(shell, std::move(job));
}

Answer enqueue_all(Sessions& sessions, platform::Shell& shell, std::uint32_t session_id, std::vector<Job> jobs) {
  SessionRef session = sessions.get(session_id);
  if (!session || !session->transfer_manager) return Answer::fail(std::string(NOT_CONNECTED));
  return session->transfer_manager->enqueue_jobs(shell, std::move(jobs));
}

Answer cancel_transfer(Sessions& sessions, std::uint32_t session_id, std::uint64_t id) {
  SessionRef session = sessions.get(session_id);
  if (session && session->transfer_manager) session->transfer_manager->cancel(id);
  return Answer::ok();
}

Answer set_max_parallel(Sessions& sessions, std::uint32_t n) {
  if (n == 0) n = 1;
  sessions.max_parallel.store(n);
  sessions.for_each_locked([n](SessionState& s) {
    if (!s.transfer_manager) return;
    s.transfer_manager->inner()->max_parallel.store(n, std::memory_order_relaxed);
    s.transfer_manager->inner()->wake_all();
  });
  return Answer::ok();
}

Answer set_speed_limit(Sessions& sessions, std::uint64_t kbs) {
  sessions.for_each_locked([kbs](SessionState& s) {
    if (!s.transfer_manager) return;
    s.transfer_manager->inner()->speed_kbs.store(kbs, std::memory_order_relaxed);
    s.transfer_manager->inner()->wake_all();
  });
  return Answer::ok();
}

Answer set_paused(Sessions& sessions, bool paused) {
  sessions.for_each_locked([paused](SessionState& s) {
    if (!s.transfer_manager) return;
    s.transfer_manager->inner()->paused.store(paused, std::memory_order_relaxed);
    s.transfer_manager->inner()->wake_all();
  });
  return Answer::ok();
}

Answer transfer_run(const Sessions& sessions) {
  const auto log = sessions.ended();
  return log ? Answer::ok(log->run()) : Answer::ok(nullptr);
}

Answer ended_transfers(const Sessions& sessions, const std::string& run) {
  const auto log = sessions.ended();
  if (!log) return Answer::ok(nlohmann::json::array());
  auto list = read_ended(log->dir(), run);
  nlohmann::json out = nlohmann::json::array();
  if (!list) return Answer::ok(std::move(out));
  for (const Ended& e : *list) {
    nlohmann::json item = {{"session", e.session}, {"id", e.id}, {"state", e.state}};
    if (!e.message.empty()) item["message"] = e.message;
    if (e.job) item["job"] = nlohmann::json(*e.job);
    out.push_back(std::move(item));
  }
  return Answer::ok(std::move(out));
}

void bind_commands(dispatch::Dispatcher& dispatcher) {
  dispatcher.bind("enqueue",
                  [](dispatch::Context& ctx, std::uint32_t session, bool upload, bool is_dir, std::string name,
                     std::string local, std::string remote, std::optional<std::int32_t> overwrite,
                     std::optional<bool> resume, std::optional<bool> move) {
                    Job job;
                    job.upload = upload;
                    job.is_dir = is_dir;
                    job.name = std::move(name);
                    job.local = std::move(local);
                    job.remote = std::move(remote);
                    job.overwrite = overwrite.value_or(0);
                    job.resume = resume.value_or(false);
                    job.move = move.value_or(false);
                    return enqueue(ctx.sessions, ctx.shell, session, std::move(job));
                  });
  dispatcher.bind("enqueue_many", [](dispatch::Context& ctx, std::uint32_t session, std::vector<Job> jobs) {
    return enqueue_all(ctx.sessions, ctx.shell, session, std::move(jobs));
  });
  dispatcher.bind("cancel_transfer", [](dispatch::Context& ctx, std::uint32_t session, std::uint64_t id) {
    return cancel_transfer(ctx.sessions, session, id);
  });
  dispatcher.bind("set_max_parallel",
                  [](dispatch::Context& ctx, std::uint32_t n) { return set_max_parallel(ctx.sessions, n); });
  dispatcher.bind("set_speed_limit",
                  [](dispatch::Context& ctx, std::uint64_t kbs) { return set_speed_limit(ctx.sessions, kbs); });
  dispatcher.bind("set_paused", [](dispatch::Context& ctx, bool paused) { return set_paused(ctx.sessions, paused); });
  // A cancelled download's row removed: the partial copy it kept for a Retry goes with it.
  dispatcher.bind("discard_part", [](dispatch::Context&, const std::string& local) {
    auto st = varnel_core::ops::discard_kept_part(local);
    return st ? Answer::ok(nullptr) : Answer::fail(st.error().display());
  });
  dispatcher.bind("transfer_run", [](dispatch::Context& ctx) { return transfer_run(ctx.sessions); });
  dispatcher.bind("ended_transfers",
                  [](dispatch::Context& ctx, std::string run) { return ended_transfers(ctx.sessions, run); });
}

}  // namespace varnel_app::transfers
