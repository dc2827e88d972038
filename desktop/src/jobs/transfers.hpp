// The per-session transfer queue: jobs in a channel, worker threads with their own connections,
// runs of small files over a worker's extra connections, pause, cancel, speed limit, and the "xfer"
// events.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command/answer.hpp"
#include "command/dispatcher.hpp"
#include "command/fields.hpp"
#include "jobs/channel.hpp"
#include "jobs/ended.hpp"
#include "jobs/rate.hpp"
#include "ops/move.hpp"
#include "ops/streams.hpp"
#include "platform/shell.hpp"
#include "types.hpp"

namespace varnel_app {
class Sessions;
namespace dispatch {
class Dispatcher;
}
}  // namespace varnel_app

namespace varnel_app::transfers {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct Job {
  std::string name;
  std::string local;
  std::string remote;
  CancelFlag cancel;
  std::uint64_t id = 0;
  std::int32_t overwrite = 0;
  bool upload = true;
  bool is_dir = false;
  bool resume = false;
  bool move = false;  // the source goes once its copy arrived, as far as it arrived exactly
  // A download's size as the listing gave it; an upload's is read from the local file.
  std::uint64_t size = SIZE_UNKNOWN;

  static constexpr std::uint64_t SIZE_UNKNOWN = std::numeric_limits<std::uint64_t>::max();
};

// The jobs of a queue; receive blocks until a job arrives or the channel is closed and empty.
using Channel = varnel_app::Channel<Job>;

// The receiving end shared by every worker of a queue; `mutex` is held across the blocking receive.
// A run of small files takes the jobs waiting behind its first one without it, never waiting.
struct Receiver {
  std::mutex mutex;
  std::shared_ptr<Channel> channel;
};

// The sending end; dropping it closes the channel.
using Sender = varnel_app::Sender<Channel>;

// The queue's shared state, owned by the TransferManager and every worker.
struct Inner {
  std::mutex creds_mutex;
  std::optional<varnel_core::Credentials> creds;
  std::atomic<std::uint64_t> creds_gen{0};
  std::mutex cancels_mutex;
  std::map<std::uint64_t, CancelFlag> cancels;
  std::mutex sender_mutex;
  std::unique_ptr<Sender> sender;
  std::mutex receiver_mutex;
  std::shared_ptr<Receiver> receiver;
  std::atomic<std::uint64_t> next_id{0};
  std::atomic<std::uint64_t> max_parallel{0};
  std::atomic<std::uint64_t> active{0};
  std::atomic<std::uint64_t> speed_kbs{0};
  std::uint32_t session = 0;
  std::atomic<bool> paused{false};
  // Where uploads claim their targets; none: nothing is claimed.
  std::shared_ptr<varnel_core::ops::WriteClaims> writes;
  // What the failed uploads in place of this queue left on the server, by remote path: a Retry goes
  // on from the server's file only with its record.
  std::mutex left_mutex;
  std::map<std::string, varnel_core::ops::UploadLeft> uploads_left;
  // Where each ended job is recorded before its event; none: nowhere.
  std::shared_ptr<EndedLog> ended;

  // Wakes workers that sleep for the speed limit or wait while paused (cancel and the setters).
  std::mutex wake_mutex;
  std::condition_variable wake;
  void wake_all() {
    { std::lock_guard lock(wake_mutex); }
    wake.notify_all();
  }

  // How a worker waits out the speed limit; empty: a sleep that cancel and the setters cut short.
  // Only tests set it, before the first job, to watch the limiter without waiting.
  std::function<void(std::uint64_t us)> limit_sleep;

  explicit Inner(std::uint32_t session_id) : session(session_id) {}
};

// The most workers one queue runs.
inline constexpr std::uint64_t MAX_PARALLEL_CAP = 64;
// The limit in force: 2 while none was set, never above the cap.
std::uint64_t effective_limit(std::uint64_t max_parallel);

class TransferManager {
 public:
  // `remembered_max` is the session table's remembered limit (0: none); `writes` the application's
  // claims on remote files, so that an upload waits while another job writes its target.
  TransferManager(std::uint32_t session_id, std::uint32_t remembered_max,
                  std::shared_ptr<varnel_core::ops::WriteClaims> writes = nullptr,
                  std::shared_ptr<EndedLog> ended = nullptr);
  ~TransferManager();
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;

  // Stores the session's credentials for the workers' own connections.
  void store_creds(const varnel_core::Credentials& creds);
  // Queues a job and grows the pool; answers the job id or "transfer worker stopped".
  Answer enqueue_job(platform::Shell& shell, Job job);
  // Queues the jobs in their order; answers their ids in that order.
  Answer enqueue_jobs(platform::Shell& shell, std::vector<Job> jobs);
  void cancel(std::uint64_t id);

  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  Outcome<std::vector<std::uint64_t>> queue_jobs(platform::Shell& shell, std::vector<Job> jobs);
  std::shared_ptr<Inner> inner_;
};

// The speed limiter's mark: how long the newly reported bytes take at the limit.
struct Limiter {
  std::uint64_t last = 0;     // the highest count charged so far
  std::uint64_t base = 0;     // where the job's count starts: a resumed download's offset
  bool base_unknown = false;  // a resumed upload starts where the remote copy ends

  // A job or file whose count starts at `offset`.
  void start_at(std::uint64_t offset) { last = base = offset, base_unknown = false; }
  // A job whose count starts at an offset not known here: its first report only sets the mark.
  void start_unknown() { last = std::numeric_limits<std::uint64_t>::max(), base = 0, base_unknown = true; }
  // Answers the microseconds to sleep for a report of `done` bytes at `kbs` KiB/s and moves the mark.
  // A count that goes down (a restarted transfer) counts again from the job's start.
  std::uint64_t on_report(std::uint64_t done, std::uint64_t kbs);
};

// The payloads of "xfer", each written by its fields in their order.
struct Started {
  std::uint32_t session;
  std::uint64_t id;
  std::string name;
  bool upload;
  std::string local;
  std::string remote;
  bool is_dir;
  std::int32_t overwrite;
  bool move = false;

  static const dispatch::Fields<Started>& fields() {
    static const dispatch::Fields<Started> list = {
        {"event", dispatch::Fixed{"started"}},
        {"session", &Started::session},
        {"id", &Started::id},
        {"name", &Started::name},
        {"upload", &Started::upload},
        {"total", dispatch::Fixed{0}},  // not known yet
        {"local", &Started::local},
        {"remote", &Started::remote},
        {"is_dir", &Started::is_dir},
        {"overwrite", &Started::overwrite},
        {"move", &Started::move, dispatch::Presence::WhenSet},
    };
    return list;
  }
};
// Folder jobs add their file counts; single files send done and total only.
struct FileCounts {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool final = false;  // the walk is over: total counts every file of the job

  static const dispatch::Fields<FileCounts>& fields() {
    static const dispatch::Fields<FileCounts> list = {
        {"files_done", &FileCounts::done}, {"files_total", &FileCounts::total}, {"files_final", &FileCounts::final}};
    return list;
  }
};
struct ProgressEvt {
  std::uint32_t session;
  std::uint64_t id;
  std::uint64_t done;
  std::uint64_t total;
  std::optional<FileCounts> files = std::nullopt;
  std::uint64_t speed = 0;  // bytes per second over the last seconds, 0 while not known

  static const dispatch::Fields<ProgressEvt>& fields() {
    static const dispatch::Fields<ProgressEvt> list = {
        {"event", dispatch::Fixed{"progress"}}, {"session", &ProgressEvt::session}, {"id", &ProgressEvt::id},
        {"done", &ProgressEvt::done},           {"total", &ProgressEvt::total},     {&ProgressEvt::files},
        {"speed", &ProgressEvt::speed},
    };
    return list;
  }
};
// What a job that compared its files did with them: copied, or left as they were because the
// target is up to date by the job's rule (already there, or not newer).
struct CopyCounts {
  std::uint64_t copied = 0;
  std::uint64_t skipped = 0;

  static const dispatch::Fields<CopyCounts>& fields() {
    static const dispatch::Fields<CopyCounts> list = {{"copied", &CopyCounts::copied},
                                                      {"skipped", &CopyCounts::skipped}};
    return list;
  }
};
// What a folder job has found and moved so far, over all its files and streams.
struct FolderProgress {
  std::uint64_t done = 0;        // bytes of finished files; the running ones add their highest counts
  std::uint64_t total = 0;       // sizes of the files found
  std::uint64_t files_done = 0;  // moved or skipped
  std::uint64_t files_total = 0;
  std::uint64_t files_skipped = 0;  // up to date, never started
  bool walk_done = false;           // files_total is final
  std::uint64_t sent = 0;           // bytes sent, a restarted file counted again: what the limiter charges
  // The file each stream is moving.
  struct Running {
    std::uint64_t current = 0;  // its highest count
    std::uint64_t mark = 0;     // its last count
  };
  std::array<Running, varnel_core::ops::MAX_STREAMS> running{};

  // Answers whether a "progress" goes out now.
  bool found(std::uint64_t size, bool skipped);
  void file_start(std::size_t slot = 0) { at(slot) = {}; }
  void file_progress(std::uint64_t count, std::size_t slot = 0);
  void file_done(std::size_t slot = 0);
  ProgressEvt event(std::uint32_t session, std::uint64_t id) const;
  CopyCounts counts() const { return {files_total - files_skipped, files_skipped}; }

 private:
  Running& at(std::size_t slot) { return running[std::min(slot, running.size() - 1)]; }
};

// What a move did to its source: the files removed, and how many entries stay, the first few
// named with the reason ("{rel} ({why})").
struct MoveCounts {
  std::uint64_t moved = 0;
  std::uint64_t kept = 0;
  std::vector<std::string> kept_entries;

  // The most kept entries a "done" names.
  static constexpr std::size_t NAMED = 20;

  static const dispatch::Fields<MoveCounts>& fields() {
    static const dispatch::Fields<MoveCounts> list = {
        {"moved", &MoveCounts::moved}, {"kept", &MoveCounts::kept}, {"kept_entries", &MoveCounts::kept_entries}};
    return list;
  }
};
MoveCounts move_counts(const varnel_core::ops::MoveReport& report);

struct Done {
  std::uint32_t session;
  std::uint64_t id;
  std::string name;
  bool upload;
  std::vector<std::string> errors = {};             // entries a folder job passed over
  std::optional<CopyCounts> counts = std::nullopt;  // of folder jobs and of single files compared
  std::optional<MoveCounts> move = std::nullopt;

  static const dispatch::Fields<Done>& fields() {
    static const dispatch::Fields<Done> list = {
        {"event", dispatch::Fixed{"done"}},
        {"session", &Done::session},
        {"id", &Done::id},
        {"name", &Done::name},
        {"upload", &Done::upload},
        {"errors", &Done::errors, dispatch::Presence::WhenSet},
        {&Done::counts},
        {&Done::move},
    };
    return list;
  }
};
struct Failed {
  std::uint32_t session;
  std::uint64_t id;
  std::string message;

  static const dispatch::Fields<Failed>& fields() {
    static const dispatch::Fields<Failed> list = {
        {"event", dispatch::Fixed{"failed"}},
        {"session", &Failed::session},
        {"id", &Failed::id},
        {"message", &Failed::message},
    };
    return list;
  }
};
struct Cancelled {
  std::uint32_t session;
  std::uint64_t id;
  std::string part = {};  // the partial copy a download keeps for a Retry, when there is one

  static const dispatch::Fields<Cancelled>& fields() {
    static const dispatch::Fields<Cancelled> list = {
        {"event", dispatch::Fixed{"cancelled"}},
        {"session", &Cancelled::session},
        {"id", &Cancelled::id},
        {"part", &Cancelled::part, dispatch::Presence::WhenSet},
    };
    return list;
  }
};
using Evt = std::variant<Started, ProgressEvt, Done, Failed, Cancelled>;

nlohmann::ordered_json to_json(const Evt& evt);
// Sends "xfer" to every window.
void emit(platform::Shell& shell, const Evt& evt);
// The record line of an ended job's event; none for "started" and "progress".
std::optional<Ended> ended_of(const Evt& evt);

// The commands.
Answer enqueue(Sessions& sessions, platform::Shell& shell, std::uint32_t session_id, Job job);
// A selection's jobs in one command: all are queued, or (not connected) none.
Answer enqueue_all(Sessions& sessions, platform::Shell& shell, std::uint32_t session_id, std::vector<Job> jobs);
Answer cancel_transfer(Sessions& sessions, std::uint32_t session_id, std::uint64_t id);
Answer set_max_parallel(Sessions& sessions, std::uint32_t n);
Answer set_speed_limit(Sessions& sessions, std::uint64_t kbs);
Answer set_paused(Sessions& sessions, bool paused);
// This run's name in the record of ended transfers, null without one; and what a run recorded.
Answer transfer_run(const Sessions& sessions);
Answer ended_transfers(const Sessions& sessions, const std::string& run);
void bind_commands(dispatch::Dispatcher& dispatcher);

}  // namespace varnel_app::transfers

namespace varnel_app::dispatch {
// A job of `enqueue_many`, under the keys of `enqueue`'s arguments.
template <>
struct Param<std::vector<transfers::Job>> {
  static constexpr Kind kind = Kind::RecordList;
  static const Fields<transfers::Job>& fields() {
    using transfers::Job;
    static const Fields<Job> list = {
        {"upload", &Job::upload, Presence::Required},
        {"isDir", &Job::is_dir, Presence::Required},
        {"name", &Job::name, Presence::Required},
        {"local", &Job::local, Presence::Required},
        {"remote", &Job::remote, Presence::Required},
        {"overwrite", &Job::overwrite},
        {"resume", &Job::resume},
        {"move", &Job::move},
        {"size", &Job::size},
    };
    return list;
  }
  static RecordCheck check() { return record_of(fields()); }
  static std::vector<transfers::Job> decode(const nlohmann::json& v) {
    std::vector<transfers::Job> jobs;
    jobs.reserve(v.size());
    for (const auto& j : v) jobs.push_back(read_record(j, fields()));
    return jobs;
  }
};
}  // namespace varnel_app::dispatch
