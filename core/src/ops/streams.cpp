#include "ops/streams.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "lib/file_io.hpp"
#include "lib/handles.hpp"
#include "ops/copy.hpp"
#include "ops/part_file.hpp"

namespace varnel_core::ops {

namespace fs = std::filesystem;

std::size_t streams_for_size(std::uint64_t size, std::size_t most) {
  const std::uint64_t worth = size / STREAM_MIN_BYTES;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(worth, 1, std::clamp<std::size_t>(most, 1, MAX_STREAMS)));
}

namespace {

// Where a run is split, each half gets at least this much: a run costs an open and a close, so
// at a long round trip a small half would finish later than the whole run would have.
constexpr std::uint64_t SPLIT_MIN = STREAM_MIN_BYTES;
// Split points fall on whole mebibytes.
constexpr std::uint64_t SPLIT_ALIGN = 1024 * 1024;

}  // namespace

bool worth_spreading(std::uint64_t left, double rate) {
  return left >= 2 * SPLIT_MIN && (rate <= 0 || static_cast<double>(left) / rate > SPREAD_AFTER_SECONDS);
}

namespace {

using RangeOp = std::function<Result<std::uint64_t>(Transport& t, std::uint64_t offset, std::uint64_t length,
                                                    const Progress& progress)>;

// Moves the bytes [0, size) of one file over the streams. Each stream moves one run of the file
// through one open file, with its read-ahead or write window kept full to the run's end: the first
// stream starts with the whole file, and each stream that comes free (a connection just opened, or
// one whose run is done) takes the back half of the run with the most left. The streams then end
// together however late each connection came. Only a run that has moved bytes is split, so the
// run at the file's start has begun before any other: where writing there creates the file
// anew (FTP), nothing written further on is lost. A stream whose run fails before its first byte
// while other streams go on leaves the job and its run to them: some servers refuse to write past
// the end of what they hold so far, or to take one more connection's work.
// With Spread::WhenSlow only the streams whose connections are open start with the job; the others
// are asked for once the speed so far says the job is worth them (worth_spreading).
enum class Spread { AtOnce, WhenSlow };

class Ranges {
 public:
  Ranges(const Streams& s, std::size_t n, std::uint64_t size, RangeOp op, const Progress& progress, Spread spread)
      : streams_(s), n_(n), size_(size), op_(std::move(op)), progress_(progress), spread_(spread) {
    runs_.push_back({0, size, size, 0, false, false});
  }

  Status run() {
    {
      std::lock_guard g(mutex_);
      start_helpers(spread_ == Spread::AtOnce || streams_.at_once >= n_ ? n_ : streams_.at_once + 1);
    }
    move_runs(streams_.first);
    std::vector<std::thread> helpers;
    {
      std::lock_guard g(mutex_);
      joining_ = true;  // none started from here on
      helpers.swap(helpers_);
    }
    for (auto& h : helpers) h.join();
    if (error_) return *error_;
    // Never a file with a part missing reported as moved.
    if (!ended_early_ && prefix() < size_) return Error::io("a part of the file could not be moved");
    return {};
  }

  // Whether the streams were seen to take turns (note_if_serial), after run().
  bool one_writer_at_a_time() const { return serial_; }

  // The bytes from the file's start that have all been moved.
  std::uint64_t prefix() const {
    std::uint64_t at = 0;
    for (;;) {
      const auto r = std::find_if(runs_.begin(), runs_.end(), [at](const Run& x) { return x.start == at; });
      if (r == runs_.end() || r->start == r->end) return at;
      if (r->reached < r->end) return r->reached;
      at = r->end;
    }
  }

 private:
  struct Run {
    std::uint64_t start = 0;
    std::uint64_t end = 0;      // moves down when the run is split
    std::uint64_t asked = 0;    // the end its stream was asked to move to
    std::uint64_t reached = 0;  // moved from start up to here
    bool taken = false;
    bool moving = false;  // its stream is at work on it
  };

  // The next run for a free stream: the first one while nobody has it, else the back half of the
  // biggest one left, waiting while the only one worth splitting has not begun.
  std::optional<std::size_t> claim(std::unique_lock<std::mutex>& lk) {
    for (;;) {
      if (stop_) return std::nullopt;
      // A run given up goes to the next free stream, the earliest first: a server that writes
      // only up to its file's end can then take them one after another.
      std::optional<std::size_t> free;
      for (std::size_t i = 0; i < runs_.size(); ++i)
        if (!runs_[i].taken && (!free || runs_[i].start < runs_[*free].start)) free = i;
      if (free) return take(*free);
      if (serial_) return std::nullopt;
      std::size_t most = 0;
      std::uint64_t left = 0;
      bool unbegun = false;
      for (std::size_t i = 0; i < runs_.size(); ++i) {
        const Run& r = runs_[i];
        if (r.reached == r.start) {
          unbegun = unbegun || (r.moving && r.end - r.start >= 2 * SPLIT_MIN);
        } else if (r.end - r.reached > left) {
          left = r.end - r.reached, most = i;
        }
      }
      if (left >= 2 * SPLIT_MIN) return split(most, left);
      if (!unbegun) return std::nullopt;
      changed_.wait(lk);
    }
  }

  // Starts the streams of the slots below `upto` not started yet. Called under the lock.
  void start_helpers(std::size_t upto) {
    for (; next_slot_ < upto && streams_.extra && !joining_; ++next_slot_) {
      try {
        helpers_.emplace_back([this, slot = next_slot_] {
          if (Transport* t = streams_.extra(slot)) move_runs(*t);
        });
      } catch (const std::system_error&) {
        next_slot_ = n_;  // fewer streams
        return;
      }
    }
  }

  // A run that ended while another stream's run, taken meanwhile, has not moved a byte: the
  // server lets one connection at a time write the file (vsftpd locks it for each upload), so
  // further splits would only queue behind each other, each with a transfer of its own to open.
  void note_if_serial(std::size_t ended) {
    for (std::size_t j = 0; j < runs_.size(); ++j)
      if (j != ended && runs_[j].moving && runs_[j].reached == runs_[j].start) serial_ = true;
  }

  // Judges the speed from the first report on, leaving out the time the first run took to open.
  void judge_speed() {
    const auto now = std::chrono::steady_clock::now();
    if (!moving_since_) {
      moving_since_ = now;
      moved_before_ = sum_;
      return;
    }
    const double seconds = std::chrono::duration<double>(now - *moving_since_).count();
    if (seconds < SPREAD_JUDGED_AFTER_SECONDS) return;
    const double rate = static_cast<double>(sum_ - moved_before_) / seconds;
    if (worth_spreading(size_ - sum_, rate)) start_helpers(n_);
  }

  std::size_t split(std::size_t i, std::uint64_t left) {
    const std::uint64_t mid = runs_[i].reached + (left / 2) / SPLIT_ALIGN * SPLIT_ALIGN;
    const std::uint64_t end = std::exchange(runs_[i].end, mid);
    runs_.push_back({mid, end, end, mid, false, false});
    return take(runs_.size() - 1);
  }

  std::size_t take(std::size_t i) {
    runs_[i].taken = runs_[i].moving = true;
    runs_[i].asked = runs_[i].end;
    return i;
  }

  void move_runs(Transport& t) {
    {
      std::lock_guard g(mutex_);
      ++active_;
    }
    // Each way out counts the stream gone under the lock that decided it, so one that gives up
    // its run never counts on a stream already on its way out.
    for (;;) {
      std::size_t i;
      std::uint64_t offset, length;
      {
        std::unique_lock lk(mutex_);
        auto next = claim(lk);
        if (!next) {
          --active_;
          return;
        }
        i = *next;
        offset = runs_[i].start;
        length = runs_[i].asked - offset;
      }
      const Progress report = [this, i](std::uint64_t done, std::uint64_t) { return on_progress(i, done); };
      auto moved = op_(t, offset, length, report);
      std::lock_guard g(mutex_);
      changed_.notify_all();
      Run& r = runs_[i];
      r.moving = false;
      if (r.reached >= r.end) note_if_serial(i);
      // Stopped at a split by its own progress call: everything up to the new end is there.
      if (!stop_ && r.end < r.asked && r.reached >= r.end) continue;
      if (!moved && !stop_ && r.reached == r.start && active_ > 1) {
        r.taken = false;  // for a stream that is still at work
        --active_;
        return;
      }
      if (!moved) {
        // A stream stopped because the source ended early has no failure of its own.
        if (!error_ && !(ended_early_ && moved.error().kind == ErrorKind::Cancelled)) error_ = std::move(moved).error();
        stop_ = true;
        --active_;
        return;
      }
      if (offset + *moved < r.end) stop_ = ended_early_ = true;  // the source ended early: nothing lies beyond
    }
  }

  // The job's count is the sum over its runs; one caller at a time, so it never goes back. A run
  // that was split stops once it reaches its new end.
  bool on_progress(std::size_t i, std::uint64_t done) {
    std::lock_guard g(mutex_);
    if (stop_) return false;
    Run& r = runs_[i];
    const std::uint64_t now = std::min(r.start + done, r.end);
    // A run repeated on a new connection counts from its start again: only new bytes add.
    if (now > r.reached) {
      if (r.reached == r.start) changed_.notify_all();  // it has begun: it may be split
      sum_ += now - r.reached;
      r.reached = now;
    }
    if (spread_ == Spread::WhenSlow && next_slot_ < n_ && !joining_) judge_speed();
    if (!progress_(sum_, size_)) {
      stop_ = true;
      changed_.notify_all();
      return false;
    }
    return r.reached < r.end || r.end == r.asked;
  }

  const Streams& streams_;
  const std::size_t n_;
  const std::uint64_t size_;
  const RangeOp op_;
  const Progress& progress_;
  const Spread spread_;
  std::mutex mutex_;                 // everything below, and the calls of progress_
  std::condition_variable changed_;  // a run began or ended, or the job stopped
  std::vector<Run> runs_;
  std::uint64_t sum_ = 0;
  std::size_t active_ = 0;  // streams not yet gone
  bool stop_ = false;
  bool ended_early_ = false;
  std::optional<Error> error_;
  std::vector<std::thread> helpers_;
  std::size_t next_slot_ = 1;  // the first slot whose stream has not been started
  bool joining_ = false;
  bool serial_ = false;                                                // runs are not split any more (note_if_serial)
  std::optional<std::chrono::steady_clock::time_point> moving_since_;  // the first report
  std::uint64_t moved_before_ = 0;                                     // the count at it
};

void set_mtime(const fs::path& p, std::optional<std::int64_t> mtime) {
  if (!mtime) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*mtime), 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);  // failure ignored, as for one stream
}

// What each range after the first read of the SEAM_BYTES before its start, which the range
// before it wrote: ranges opened at different times may have read different versions of a file
// that the listings cannot tell apart, and then the two disagree there.
class Seams {
 public:
  void read(std::uint64_t at, const std::string& bytes) {
    std::lock_guard g(mutex_);
    before_[at] = bytes;
  }
  // Whether the file `fd` holds at each seam within its first `upto` bytes what the range after
  // the seam read there.
  bool hold(int fd, std::uint64_t upto) {
    std::lock_guard g(mutex_);
    for (const auto& [at, bytes] : before_)
      if (at < upto && !holds_at(fd, at - bytes.size(), bytes)) return false;
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::string> before_;  // by the seam's offset
};

// read_range of [offset, offset + length) that reads from SEAM_BYTES earlier and keeps those
// bytes in `seams` instead of handing them on; its count and progress are the range's own.
Result<std::uint64_t> read_with_seam(Transport& t, const std::string& remote, std::uint64_t offset,
                                     std::uint64_t length, const RangeSink& sink, const Progress& progress,
                                     const DownloadSource& source, Seams& seams) {
  const std::uint64_t lead = std::min(offset, SEAM_BYTES);
  if (lead == 0) return t.read_range(remote, offset, length, sink, progress, source);
  std::string before(static_cast<std::size_t>(lead), '\0');
  // Kept once whole, before the range's own first byte goes on: a part kept after a cancel is
  // judged by its seams too.
  bool kept = false;
  const RangeSink split = [&](std::uint64_t at, const char* data, std::size_t len) -> Status {
    if (at < offset) {
      const std::size_t mine = static_cast<std::size_t>(std::min<std::uint64_t>(len, offset - at));
      std::copy(data, data + mine, before.begin() + static_cast<std::ptrdiff_t>(at - (offset - lead)));
      at += mine, data += mine, len -= mine;
      kept = false;  // read again after a reconnect
    }
    if (len == 0) return {};
    if (!kept) seams.read(offset, before);
    kept = true;
    return sink(at, data, len);
  };
  const Progress own = [&](std::uint64_t done, std::uint64_t) { return done <= lead || progress(done - lead, length); };
  auto n = t.read_range(remote, offset - lead, length + lead, split, own, source);
  if (!n) return n;
  return *n - std::min(*n, lead);  // none where the file ends before this range
}

// The whole file into the part, emptied before: in ranges over the streams where `found` (the
// file as the job found it) is big enough, else on the first stream. After a failure the part
// holds the complete prefix, which a resumed download continues.
Result<std::uint64_t> fetch_into(const Streams& s, const std::string& remote, PartFile& part,
                                 const std::optional<DownloadSource>& found, const Progress& progress) {
  const std::size_t n = found && s.count > 1 && s.first.ranged_reads() ? streams_for_size(found->size, s.count) : 1;
  if (n < 2) return s.first.download_progress(remote, part.path(), progress);
  UniqueFd fd(::open(part.path().c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::io_os(errno);
  const DownloadSource& source = *found;
  // Until the ranges end the file has holes: a job killed meanwhile leaves a part to start over.
  VARNEL_TRY(part.mark(std::nullopt));
  // Writes to one file wait for each other in the kernel, spinning; waiting here sleeps instead
  // and leaves the cores to the streams' decryption.
  std::mutex writing;
  const RangeSink sink = [&](std::uint64_t at, const char* data, std::size_t len) {
    std::lock_guard g(writing);
    return pwrite_all(fd.get(), data, len, at);
  };
  Seams seams;
  Ranges ranges(
      s, n, source.size,
      [&](Transport& t, std::uint64_t offset, std::uint64_t length, const Progress& p) {
        return read_with_seam(t, remote, offset, length, sink, p, source, seams);
      },
      progress, Spread::AtOnce);
  Status ran = ranges.run();
  std::uint64_t keep = ranges.prefix();
  // A mix of two versions is neither put in place nor continued.
  if (!seams.hold(part.fd(), keep)) {
    keep = 0;
    if (ran || ran.error().kind != ErrorKind::Cancelled) ran = transport::changed_on_server(remote);
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0 && ran) return Error::io_os(errno);
  if (const int err = fd.close(); err != 0 && ran) return Error::io_os(err);
  VARNEL_TRY(part.mark(source));
  if (!ran) return ran.error();
  set_mtime(part.path(), source.mtime);  // after the truncation, which stamps the file anew
  return keep;
}

// After a resumed copy failed, the part holds new bytes joined to its old ones at `have`, and what
// a later resume continues must be one version: all of it where the bytes at the join are the
// source's, the old bytes where they cannot be read (the connection is gone), none where they
// are another version's.
void keep_one_version(Transport& t, const std::string& remote, const DownloadSource& source, PartFile& part,
                      std::uint64_t have) {
  if (part.size() <= have) return;
  auto seam = seam_holds(t, remote, source, part.fd(), have);
  if (seam && *seam) return;
  if (!seam && !transport::is_changed_on_server(seam.error())) {
    (void)part.cut(have);
    return;
  }
  (void)part.restart(std::nullopt);
}

// Goes on from what the part holds, when it was written for this same `source`: the rest is
// appended, and then the bytes on both sides of the join must be the source's. None where the
// part cannot be continued.
std::optional<Result<std::uint64_t>> continue_part(Transport& t, const std::string& remote, PartFile& part,
                                                   const DownloadSource& source, const Progress& progress,
                                                   const StartsAt& starts_at) {
  const std::uint64_t have = part.size();
  if (part.source() != source || have == 0 || have > source.size) return std::nullopt;
  if (starts_at) starts_at(have);
  auto got = t.download_resume(remote, part.path(), have, progress);
  if (!got && got.error().kind == ErrorKind::NotImplemented) return std::nullopt;
  if (!got) {
    keep_one_version(t, remote, source, part, have);
    return got;
  }
  if (auto seam = seam_holds(t, remote, source, part.fd(), have); !seam || !*seam)
    return transport::changed_on_server(remote);
  return got;
}

// A single-file download job: into its part file, from the first byte or, with `resume`, on from
// what the part holds when it was written for this same source.
Result<std::uint64_t> download_job(const Streams& s, const std::string& remote, const fs::path& local,
                                   const Progress& progress, bool resume, const StartsAt& starts_at) {
  const PartCopy copy = [&](PartFile& part, const std::optional<DownloadSource>& source,
                            bool first) -> Result<std::uint64_t> {
    if (resume && first && source) {
      if (auto went_on = continue_part(s.first, remote, part, *source, progress, starts_at)) return *went_on;
    }
    if (starts_at) starts_at(0);
    VARNEL_TRY(part.restart(source));
    return fetch_into(s, remote, part, source, progress);
  };
  return download_through_part(s.first, remote, local, progress, std::nullopt, true, copy);
}

}  // namespace

Result<std::uint64_t> download_streams(const Streams& s, const std::string& remote, const fs::path& local,
                                       const Progress& progress) {
  return download_job(s, remote, local, progress, false, {});
}

Result<std::uint64_t> resume_streams(const Streams& s, const std::string& remote, const fs::path& local,
                                     const Progress& progress, const StartsAt& starts_at) {
  return download_job(s, remote, local, progress, true, starts_at);
}

namespace {

// One copy of `src` in ranges over the streams into the temporary name, where it is worth it;
// otherwise over the first stream alone.
Result<std::uint64_t> upload_in_ranges(const Streams& s, const transport::LocalSource& src, const std::string& remote,
                                       const Progress& progress, std::optional<std::string>& temp) {
  const auto single = [&] { return s.first.upload_from(src, remote, progress, {}); };
  if (s.count < 2 || s.writes.one_writer_at_a_time() || !s.first.ranged_writes() || !ATOMIC_UPLOADS.load())
    return single();
  struct stat st {};
  if (::fstat(src.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return single();
  const std::uint64_t size = src.version.size;
  const std::size_t n = streams_for_size(size, s.count);
  if (n < 2) return single();

  const std::string name = upload_temp_name(remote);
  // What a killed upload left under the name would keep its bytes past this file's end, and FTP
  // refuses to begin a ranged upload over a file that is there; another writer's is left alone.
  VARNEL_TRY(transport::make_way_for_temp(s.first, name, remote));
  temp = name;
  Ranges ranges(
      s, n, size,
      [&](Transport& t, std::uint64_t offset, std::uint64_t length, const Progress& p) {
        // The first stream found out for the job's server: a probe per connection would cost
        // each further stream its own small uploads.
        if (&t != &s.first) t.learn_ranged_writes(true);
        return t.write_range(src.fd.get(), name, offset, length, p);
      },
      progress, Spread::WhenSlow);
  Status ran = ranges.run();
  // Later uploads to this server go over one stream from the start instead of finding out again.
  if (ranges.one_writer_at_a_time()) s.writes.note_one_writer_at_a_time();
  VARNEL_TRY(ran);
  // A file cut short ends its last ranges early.
  if (ranges.prefix() != size) return transport::changed_locally(src.path.string());
  return size;
}

// Whether the server's file is still what the upload recorded in `left` left of the local file:
// also in its last bytes, which another writer's file of the same size and time would not hold.
bool continues(Transport& t, const transport::LocalSource& src, const std::string& remote,
               const std::optional<UploadLeft>& left) {
  if (!left || src.version != left->local) return false;
  auto there = t.stat_file(remote);
  if (!there || !transport::same_source(left->remote, *there)) return false;
  auto seam = seam_holds(t, remote, left->remote, src.fd.get(), left->remote.size);
  return seam && *seam;
}

// An upload job: in ranges where it is worth it, or, with `left`, on from what this job's own
// earlier upload in place left on the server while that is still so.
Result<std::uint64_t> upload_job(const Streams& s, const fs::path& local, const std::string& remote,
                                 const Progress& progress, const std::optional<UploadLeft>& left,
                                 const StartsAt& starts_at) {
  auto claim = s.writes.claim(remote);
  if (!claim) return std::move(claim).error();
  const UploadCopy copy = [&](const transport::LocalSource& src, std::optional<std::string>& temp,
                              bool first) -> Result<std::uint64_t> {
    if (first && continues(s.first, src, remote, left)) {
      if (starts_at) starts_at(left->remote.size);
      // A file that changed meanwhile is copied once more from its start, opened anew.
      return s.first.upload_resume_from(src, remote, progress);
    }
    if (starts_at) starts_at(0);
    return upload_in_ranges(s, src, remote, progress, temp);
  };
  return upload_through_source(s.first, local, remote, copy);
}

}  // namespace

Result<std::uint64_t> upload_streams(const Streams& s, const fs::path& local, const std::string& remote,
                                     const Progress& progress) {
  return upload_job(s, local, remote, progress, std::nullopt, {});
}

std::optional<UploadLeft> upload_left(Transport& t, const fs::path& local, const LocalVersion& version,
                                      const std::string& remote) {
  const auto now = local_version_through(local.c_str());
  if (!now || *now != version) return std::nullopt;
  auto there = t.stat_file(remote);
  if (!there || there->is_dir || there->size > version.size) return std::nullopt;
  return UploadLeft{version, DownloadSource{there->size, there->mtime}};
}

Result<std::uint64_t> resume_upload_streams(const Streams& s, const fs::path& local, const std::string& remote,
                                            const Progress& progress, const std::optional<UploadLeft>& left,
                                            const StartsAt& starts_at) {
  return upload_job(s, local, remote, progress, left, starts_at);
}

}  // namespace varnel_core::ops
