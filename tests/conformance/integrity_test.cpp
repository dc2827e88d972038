// A user's file is replaced only by a complete copy of one version of the source, on every
// target: downloads cancelled, cut, killed or racing a change on the server, and uploads killed
// midway. After every case the part and temporary files are counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conformance/fixture.hpp"
#include "ops/copy.hpp"
#include "ops/part_file.hpp"
#include "ops/streams.hpp"
#include "ops/transfer.hpp"
#include "ops/write_claims.hpp"
#include "s3/s3.hpp"
#include "s3/started_uploads.hpp"

using namespace varnel_core;
using varnel_test::random_bytes;
using varnel_test::read_file;
using varnel_test::write_file;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MI = 1024 * 1024;
// Several pieces and a ragged end: enough for one stream.
constexpr std::size_t BIG = 3 * MI + 4321;
// A file read in one piece, with one progress report at its end.
constexpr std::size_t SMALL = 200 * 1024 + 17;
// Big enough that a second stream, once connected, still finds a run worth splitting.
constexpr std::size_t SPLIT = 5 * ops::STREAM_MIN_BYTES + 4321;

std::set<std::string> hidden_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().front() == '.') out.insert(e.path().filename().string());
  return out;
}

// Stops or acts once the job's count reaches `at`.
Progress at_byte(std::uint64_t at, std::function<bool()> act) {
  auto fired = std::make_shared<bool>(false);
  return [=](std::uint64_t done, std::uint64_t) {
    if (*fired || done < at) return true;
    *fired = true;
    return act();
  };
}

const Progress always = [](std::uint64_t, std::uint64_t) { return true; };

// Acts at the first report of each copy past `at` while `wanted()` holds; a copy made again
// counts from 0.
Progress each_copy_at(std::uint64_t at, std::function<bool()> wanted, std::function<void()> act) {
  struct Seen {
    std::uint64_t last = 0;
    bool fired = false;
  };
  auto seen = std::make_shared<Seen>();
  return [=](std::uint64_t done, std::uint64_t) {
    if (done < seen->last) seen->fired = false;
    seen->last = done;
    if (!seen->fired && done >= at && wanted()) {
      seen->fired = true;
      act();
    }
    return true;
  };
}

bool kill_self() {
  ::raise(SIGKILL);
  return true;
}

class Integrity : public varnel_test::TargetTest {
 protected:
  // `count` streams, the first being `first` and the others connections of their own kept in `pool`,
  // all started with the job.
  ops::Streams streams_on(Transport& first, std::size_t count, std::vector<TransportPtr>& pool) {
    pool.clear();
    pool.resize(ops::MAX_STREAMS);
    return {first,
            [this, &pool](std::size_t slot) -> Transport* {
              if (!pool[slot]) pool[slot] = target_->connect();
              return pool[slot].get();
            },
            count,
            {},
            count - 1};
  }
  ops::Streams streams(std::size_t count) { return streams_on(*t_, count, extra_); }

  // Runs `job` in a child process with connections of its own (the parent's are left alone),
  // which `job` kills at a byte of its choice; answers once the child died of it.
  void in_killed_child(const std::function<void(const std::function<ops::Streams(std::size_t)>&)>& job) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TransportPtr own = target_->connect();
      std::vector<TransportPtr> pool;
      job([&](std::size_t count) { return streams_on(*own, count, pool); });
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }

  // The temporary names of uploads left in the root.
  std::vector<std::string> temps() {
    std::vector<std::string> out;
    for (const auto& n : names(root_))
      if (n.find(".varnel-part") != std::string::npos) out.push_back(n);
    return out;
  }

  // Replaces the server's file by `content` in one step, as a rename over it does.
  void replace_on_server(const std::string& name, const std::string& content) {
    const std::string disk = target_->on_disk(at(name));
    if (disk.empty()) {
      auto other = target_->connect();
      const fs::path src = local_ / "replacement";
      write_file(src, content);
      ASSERT_TRUE(other->upload(src, at(name)));
      return;
    }
    write_file(disk + ".new", content);
    ASSERT_EQ(::rename((disk + ".new").c_str(), disk.c_str()), 0);
  }

  // replace_on_server that keeps the old file's modification time, as `touch -d` after it would:
  // with the same size as well, no listing tells the two files apart. Objects get a new time.
  void replace_keeping_time(const std::string& name, const std::string& content) {
    const std::string disk = target_->on_disk(at(name));
    if (disk.empty()) return replace_on_server(name, content);
    struct stat was {};
    ASSERT_EQ(::stat(disk.c_str(), &was), 0);
    write_file(disk + ".new", content);
    // The server's user's file still, which it may write.
    ASSERT_EQ(::chown((disk + ".new").c_str(), was.st_uid, was.st_gid), 0);
    ASSERT_EQ(::chmod((disk + ".new").c_str(), was.st_mode & 07777), 0);
    const struct timespec times[2] = {was.st_atim, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (disk + ".new").c_str(), times, 0), 0);
    ASSERT_EQ(::rename((disk + ".new").c_str(), disk.c_str()), 0);
  }

  // Writes `content`, of the file's size, over the server's file in place, as rsync --inplace or a
  // database does; its time moves on by two minutes, which every listing tells apart.
  void rewrite_on_server(const std::string& name, const std::string& content) {
    const std::string disk = target_->on_disk(at(name));
    const auto was = fs::last_write_time(disk);
    std::fstream(disk, std::ios::binary | std::ios::in | std::ios::out) << content;
    fs::last_write_time(disk, was + std::chrono::minutes(2));
  }

  bool append_on_server(const std::string& name, const std::string& more) {
    const std::string disk = target_->on_disk(at(name));
    if (disk.empty()) return false;
    std::ofstream(disk, std::ios::binary | std::ios::app) << more;
    return true;
  }

  // The folder job of `folder` into `dir`, or the single-file job of its `file` on `count`
  // streams; `progress` hears every report.
  Result<std::uint64_t> download_as(bool folder_job, std::size_t count, const std::string& folder, const fs::path& dir,
                                    const Progress& progress, const std::string& file = "f.bin") {
    if (!folder_job) return ops::download_streams(streams(count), at(folder + "/" + file), dir / file, progress);
    const ops::XferCallback events = [&](const ops::XferEvent& e) {
      const auto* p = std::get_if<ops::XferEvent::Progress>(&e.value);
      return !p || progress(p->done, p->total);
    };
    return ops::download_dir_opts(*t_, at(folder), dir, {}, ops::ConflictMode::Overwrite, events);
  }

  std::vector<TransportPtr> extra_;
};

// A download over an existing file, stopped at several points: the file is as it was, byte for
// byte, until the copy is complete; the single-file job keeps its part for the retry, which ends
// exact, and then no part is left.
TEST_P(Integrity, AStoppedDownloadLeavesTheOldFileByteForByte) {
  const std::string one = random_bytes(BIG, 41);
  const std::string two = t_->ranged_reads() ? random_bytes(SPLIT, 51) : one;
  put("f1.bin", one);
  put("f2.bin", two);
  const std::string old = random_bytes(3 * MI + 5, 42);
  struct Case {
    std::size_t streams;
    std::uint64_t eighths;  // where it stops: the first report, half way, the last report
  };
  for (const Case c : {Case{1, 0}, Case{1, 4}, Case{1, 8}, Case{2, 0}, Case{2, 4}, Case{2, 8}}) {
    SCOPED_TRACE("streams " + std::to_string(c.streams) + " at " + std::to_string(c.eighths) + "/8");
    const std::string& data = c.streams == 1 ? one : two;
    const std::string remote = at(c.streams == 1 ? "f1.bin" : "f2.bin");
    const std::uint64_t stop = std::max<std::uint64_t>(1, data.size() * c.eighths / 8);
    const fs::path target = local_ / "f.bin";
    write_file(target, old);
    auto n = ops::download_streams(streams(c.streams), remote, target, at_byte(stop, [] { return false; }));
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(read_file(target), old);
    const auto left = hidden_in(local_.path());
    EXPECT_LE(left.size(), 1u);
    for (const auto& name : left) {
      EXPECT_EQ(name, ".f.bin.varnel-part");
      const std::string part = read_file(local_ / name);
      EXPECT_EQ(part, data.substr(0, part.size()));
    }
    auto again = ops::resume_streams(streams(c.streams), remote, target, always);
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(read_file(target), data);
    EXPECT_TRUE(hidden_in(local_.path()).empty());
  }

  // A folder job's file: the old file stays and no part is left, since nothing resumes it.
  const fs::path folder = local_ / "folder";
  write_file(folder / "f1.bin", old);
  write_file(folder / "f2.bin", old);
  const ops::XferCallback stop_mid = [](const ops::XferEvent& e) {
    const auto* p = std::get_if<ops::XferEvent::Progress>(&e.value);
    return !p || p->done < BIG / 2;
  };
  auto n = ops::download_dir_opts(*t_, root_, folder, {}, ops::ConflictMode::Overwrite, stop_mid);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(read_file(folder / "f1.bin"), old);
  EXPECT_EQ(read_file(folder / "f2.bin"), old);
  EXPECT_TRUE(hidden_in(folder).empty());
}

// A file that changes on the server at a chosen byte arrives as one whole version of it, or the
// job says it changed; never a mix, never one version's bytes cut at another's size. A small file,
// read whole before its one progress report, is rewritten by the server itself in the middle of
// its read of it (Change::RewriteInRead).
TEST_P(Integrity, AFileChangedMidwayArrivesAsOneVersion) {
  enum class Change { Replace, Append, Truncate, Rewrite, RewriteInRead };
  enum class Job { OneStream, Streams, Folder };
  struct Case {
    Change change;
    Job job;
  };
  for (const Case c :
       {Case{Change::Replace, Job::OneStream}, Case{Change::Replace, Job::Streams}, Case{Change::Replace, Job::Folder},
        Case{Change::Append, Job::OneStream}, Case{Change::Append, Job::Streams}, Case{Change::Append, Job::Folder},
        Case{Change::Truncate, Job::OneStream}, Case{Change::Truncate, Job::Streams},
        Case{Change::Truncate, Job::Folder}, Case{Change::Rewrite, Job::OneStream}, Case{Change::Rewrite, Job::Streams},
        Case{Change::Rewrite, Job::Folder}, Case{Change::RewriteInRead, Job::OneStream},
        Case{Change::RewriteInRead, Job::Folder}}) {
    SCOPED_TRACE("change " + std::to_string(int(c.change)) + " job " + std::to_string(int(c.job)));
    const bool in_read = c.change == Change::RewriteInRead;
    const std::size_t size = in_read ? SMALL : c.job == Job::Streams && t_->ranged_reads() ? SPLIT : BIG;
    const std::string v1 = random_bytes(size, 43);
    const std::string v2 = random_bytes(size + 3 * MI + 7, 44);
    const std::string grown = v1 + random_bytes(MI + 3, 45);
    // Each case in a folder of its own, which a folder job downloads whole.
    const std::string folder = "c" + std::to_string(int(c.change)) + std::to_string(int(c.job));
    ASSERT_TRUE(t_->mkdir(at(folder)));
    const std::string file = in_read ? std::string("f") + varnel_test::MIDWAY_NAME : "f.bin";
    const std::string name = folder + "/" + file;
    put(name, v1);
    if (c.change != Change::Replace && target_->on_disk(at(name)).empty()) continue;  // objects only are replaced
    const std::string rewritten = random_bytes(size, 46);
    if (in_read) varnel_test::change_midway(target_->on_disk(at(name)), size / 2, rewritten);
    const std::string after = c.change == Change::Replace    ? v2
                              : c.change == Change::Append   ? grown
                              : c.change == Change::Truncate ? v1.substr(0, 2 * MI)
                                                             : rewritten;
    const auto change = [&] {
      if (c.change == Change::Replace)
        replace_on_server(name, v2);
      else if (c.change == Change::Append)
        append_on_server(name, grown.substr(v1.size()));
      else if (c.change == Change::Truncate)
        fs::resize_file(target_->on_disk(at(name)), after.size());
      else if (c.change == Change::Rewrite)
        rewrite_on_server(name, rewritten);
      return true;
    };
    const fs::path dir = local_ / folder;
    const fs::path target = dir / file;
    write_file(target, "old");
    const Result<std::uint64_t> n =
        download_as(c.job == Job::Folder, c.job == Job::Streams ? 2 : 1, folder, dir, at_byte(MI, change), file);
    if (in_read) {
      EXPECT_TRUE(varnel_test::changed_midway()) << "the server's read never reached the byte";
    }
    const std::string got = read_file(target);
    if (n.ok()) {
      EXPECT_TRUE(got == v1 || got == after) << "a mix of versions, " << got.size() << " bytes";
      EXPECT_EQ(*n, got.size());
    } else {
      EXPECT_NE(n.error().display().find("changed on the server during the transfer"), std::string::npos)
          << n.error().display();
      EXPECT_EQ(got, "old");
    }
    EXPECT_TRUE(hidden_in(dir).empty());
  }

  // A folder's listing older than its file: the copy still reads to the file's real end.
  const std::string grown = random_bytes(MI + 3, 45);
  put("listed", grown);
  auto n = ops::download_file(*t_, at("listed"), local_ / "listed", always, DownloadSource{MI, 1}, false);
  ASSERT_TRUE(n.ok()) << n.error().display();
  EXPECT_EQ(read_file(local_ / "listed"), grown);
}

// A file replaced by one of the same size at a chosen byte of the copy, once or in every copy:
// once, the job copies it again and ends with one whole version (where the store tells versions
// apart only by their tag, S3, that is the new one); in every copy, it ends with one whole version
// or says the file changed, and the old file stays. An object is big enough for several S3
// ranges, and for more than go at once, so that the change falls between two of them.
TEST_P(Integrity, AFileChangedDuringTheCopyIsCopiedAgainOnce) {
  enum class Job { OneStream, Folder };
  const bool objects = target_->on_disk(at("x")).empty();
  const std::size_t size = objects ? s3::S3_PARALLEL_REQUESTS * transport::S3_PART_SIZE + 4321 : BIG;
  const std::vector<std::string> versions = {random_bytes(size, 71), random_bytes(size, 72), random_bytes(size, 73)};
  struct Case {
    Job job;
    int changes;
  };
  for (const Case c : {Case{Job::OneStream, 1}, Case{Job::OneStream, 2}, Case{Job::Folder, 1}, Case{Job::Folder, 2}}) {
    SCOPED_TRACE("job " + std::to_string(int(c.job)) + ", changes " + std::to_string(c.changes));
    const std::string folder = "v" + std::to_string(int(c.job)) + std::to_string(c.changes);
    ASSERT_TRUE(t_->mkdir(at(folder)));
    const std::string name = folder + "/f.bin";
    put(name, versions[0]);
    // Each copy counts from 0 again; the first report of a copy past the first MiB changes the
    // file, up to `changes` times.
    int made = 0;
    const Progress progress = each_copy_at(
        MI, [&] { return made < c.changes; }, [&] { replace_on_server(name, versions[++made]); });
    const fs::path dir = local_ / folder;
    const fs::path target = dir / "f.bin";
    write_file(target, "old");
    const Result<std::uint64_t> n = download_as(c.job == Job::Folder, 1, folder, dir, progress);
    ASSERT_GE(made, 1);
    const std::string got = read_file(target);
    if (c.changes == 1 || n.ok()) {
      ASSERT_TRUE(n.ok()) << n.error().display();
      EXPECT_TRUE(std::find(versions.begin(), versions.end(), got) != versions.end()) << "not one whole version";
      // A third version is never taken as the second. Whether the second change is seen at all
      // depends on how much of the copy was still to be read: progress comes in steps.
      if (objects) {
        // Compared whole, not as a text diff: a diff of two such objects takes gigabytes.
        EXPECT_TRUE(got == versions[1]) << "a third version was taken as the second: version "
                                        << (std::find(versions.begin(), versions.end(), got) - versions.begin());
      }
    } else {
      EXPECT_EQ(n.error().display(), "io error: " + at(name) + " changed on the server during the transfer");
      EXPECT_EQ(got, "old");
    }
    EXPECT_TRUE(hidden_in(dir).empty());
  }
}

// A download killed over an older local file, then retried: exact, never the old file's head with
// the new file's tail, also when the server file changed in between.
TEST_P(Integrity, AKilledDownloadRetriedIsExact) {
  const std::string old = random_bytes(5 * MI, 48);
  struct Case {
    std::size_t streams;
    bool change_before_retry;
  };
  for (const Case c : {Case{1, false}, Case{2, false}, Case{1, true}, Case{2, true}}) {
    SCOPED_TRACE("streams " + std::to_string(c.streams) + (c.change_before_retry ? " changed" : ""));
    const std::size_t size = c.streams > 1 && t_->ranged_reads() ? SPLIT : BIG;
    const std::string data = random_bytes(size, 46);
    const std::string changed = random_bytes(size + 99, 47);
    put("k.bin", data);
    const fs::path target = local_ / "k.bin";
    write_file(target, old);
    in_killed_child([&](const auto& own) {
      (void)ops::download_streams(own(c.streams), at("k.bin"), target, at_byte(size / 2, kill_self));
    });
    EXPECT_EQ(read_file(target), old);
    EXPECT_EQ(hidden_in(local_.path()), std::set<std::string>{".k.bin.varnel-part"});
    if (c.change_before_retry) put("k.bin", changed);
    auto n = ops::resume_streams(streams(c.streams), at("k.bin"), target, always);
    ASSERT_TRUE(n.ok()) << n.error().display();
    EXPECT_EQ(read_file(target), c.change_before_retry ? changed : data);
    EXPECT_TRUE(hidden_in(local_.path()).empty());
  }
}

// A file replaced on the server by another of the same size and modification time: a Retry
// after a cancel or a kill never joins the part of the one to the tail of the other, and ranges
// opened before and after the replacement never make one file. Where the copy joins pieces read
// at different times, their bytes at the join tell the versions apart.
TEST_P(Integrity, ASameSizeSameSecondReplacementIsNeverJoined) {
  // RetryCancelled: the first Retry is cancelled too, after it joined new bytes to the part.
  enum class When { CancelThenRetry, KillThenRetry, DuringStreams, RetryCancelled };
  struct Case {
    When when;
    std::size_t streams;
  };
  for (const Case c : {Case{When::CancelThenRetry, 1}, Case{When::CancelThenRetry, 2}, Case{When::KillThenRetry, 1},
                       Case{When::DuringStreams, 2}, Case{When::RetryCancelled, 1}}) {
    SCOPED_TRACE("case " + std::to_string(int(c.when)) + ", streams " + std::to_string(c.streams));
    const std::size_t size = c.streams > 1 && t_->ranged_reads() ? SPLIT : BIG;
    const std::string v1 = random_bytes(size, 90 + int(c.when));
    const std::string v2 = random_bytes(size, 95 + int(c.when));
    put("s.bin", v1);
    const fs::path target = local_ / "s.bin";
    write_file(target, "old");
    const auto replace = [&] {
      replace_keeping_time("s.bin", v2);
      return true;
    };
    if (c.when == When::DuringStreams) {
      // The second stream is connected and waits for the first one's run to begin, so its range
      // opens the file after the first report has replaced it.
      ops::Streams s = streams(c.streams);
      extra_[1] = target_->connect();
      // One change: a copy that saw it is made again, and that one is whole.
      auto n = ops::download_streams(s, at("s.bin"), target, at_byte(1, replace));
      ASSERT_TRUE(n.ok()) << n.error().display();
      const std::string got = read_file(target);
      EXPECT_TRUE(got == v1 || got == v2) << "a mix of versions";
    } else {
      if (c.when != When::KillThenRetry) {
        auto n =
            ops::download_streams(streams(c.streams), at("s.bin"), target, at_byte(size / 2, [] { return false; }));
        ASSERT_FALSE(n.ok());
        EXPECT_EQ(n.error().kind, ErrorKind::Cancelled);
      } else {
        in_killed_child([&](const auto& own) {
          (void)ops::download_streams(own(c.streams), at("s.bin"), target, at_byte(size / 2, kill_self));
        });
      }
      EXPECT_EQ(read_file(target), "old");
      replace_keeping_time("s.bin", v2);
      if (c.when == When::RetryCancelled) {
        auto first =
            ops::resume_streams(streams(c.streams), at("s.bin"), target, at_byte(size * 3 / 4, [] { return false; }));
        ASSERT_FALSE(first.ok());
        EXPECT_EQ(first.error().kind, ErrorKind::Cancelled);
      }
      auto n = ops::resume_streams(streams(c.streams), at("s.bin"), target, always);
      ASSERT_TRUE(n.ok()) << n.error().display();
      EXPECT_TRUE(read_file(target) == v2) << "the old part joined to the new file's tail";
    }
    EXPECT_TRUE(hidden_in(local_.path()).empty());
    fs::remove(target);
  }
}

// The Retry of an upload in place goes on from the server's file only while its last bytes are
// the local file's there: another writer's file of the same size and time is uploaded over.
TEST_P(Integrity, ARetriedUploadInPlaceGoesOnOnlyFromItsOwnBytes) {
  if (!caps_.upload_resume) GTEST_SKIP() << "no upload resume";
  const bool restore = ATOMIC_UPLOADS.load();
  ATOMIC_UPLOADS = false;
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced on the server" : "as the upload left it");
    const std::string data = random_bytes(BIG, replaced ? 97 : 98);
    const fs::path src = local_ / "up.bin";
    write_file(src, data);
    const auto version = local_version_through(src.c_str());
    ASSERT_TRUE(version);
    auto n = ops::upload_streams(streams(1), src, at("up.bin"), at_byte(BIG / 2, [] { return false; }));
    ASSERT_FALSE(n.ok());
    const auto left = ops::upload_left(*t_, src, *version, at("up.bin"));
    ASSERT_TRUE(left);
    ASSERT_GT(left->remote.size, 0u);
    if (replaced) replace_keeping_time("up.bin", random_bytes(left->remote.size, 99));
    std::vector<std::uint64_t> starts;
    auto again = ops::resume_upload_streams(streams(1), src, at("up.bin"), always, left,
                                            [&](std::uint64_t at) { starts.push_back(at); });
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_TRUE(get("up.bin") == data) << "the upload joined to another writer's file";
    EXPECT_EQ(starts.back(), replaced ? 0 : left->remote.size);
    EXPECT_TRUE(temps().empty());
  }
  ATOMIC_UPLOADS = restore;
}

// A multipart upload killed after its first part, then the same upload again: the second aborts
// what the killed one left, so no unfinished upload of the key stays and the object is whole; an
// unfinished upload of the key that another program started is left alone.
TEST_P(Integrity, AKilledMultipartUploadIsAbortedByTheNextUploadOfItsKey) {
  const auto creds = target_->credentials();
  if (!creds) GTEST_SKIP() << "multipart uploads are S3's";
  auto bucket = s3::imp::open_bucket(*creds, 60);
  ASSERT_TRUE(bucket.ok()) << bucket.error().display();
  const std::string key = s3::imp::to_key(at("big.bin"));
  auto theirs = (*bucket)->initiate_multipart(key, s3::CONTENT_TYPE);
  ASSERT_TRUE(theirs.ok()) << theirs.error().display();
  const std::string data = random_bytes(2 * s3::S3_PART_SIZE + 4321, 83);
  const fs::path src = local_ / "big.bin";
  write_file(src, data);
  in_killed_child([&](const auto& own) {
    (void)ops::upload_streams(own(1), src, at("big.bin"), at_byte(s3::S3_PART_SIZE, kill_self));
  });
  // Servers without the listing (the S3 test server) show only that the upload still works.
  auto before = (*bucket)->unfinished_uploads(key);
  ASSERT_TRUE(before.ok()) << before.error().display();
  if (*before) {
    EXPECT_EQ((*before)->size(), 2u) << "the killed upload and theirs";
  }

  auto n = ops::upload_streams(streams(1), src, at("big.bin"), always);
  ASSERT_TRUE(n.ok()) << n.error().display();
  EXPECT_EQ(get("big.bin"), data);
  auto after = (*bucket)->unfinished_uploads(key);
  ASSERT_TRUE(after.ok()) << after.error().display();
  if (*after) {
    EXPECT_EQ(**after, std::vector<std::string>{*theirs});
  }
  const auto record = s3::started_uploads_file((*bucket)->url(""), creds->username);
  EXPECT_TRUE(s3::abandoned_uploads(record, key).empty());
  EXPECT_TRUE((*bucket)->abort_multipart(key, *theirs));
}

// Two jobs on one target at once: the second fails at once and the first ends exact.
TEST_P(Integrity, ASecondJobOnTheSameTargetFailsClearly) {
  const std::string data = random_bytes(3 * MI, 49);
  put("two.bin", data);
  const fs::path target = local_ / "two.bin";
  auto other = target_->connect();
  std::optional<Error> second;
  auto n = ops::download_file(*t_, at("two.bin"), target,
                              at_byte(1,
                                      [&] {
                                        auto r = ops::download_file(*other, at("two.bin"), target, always, std::nullopt,
                                                                    false);
                                        if (!r) second = r.error();
                                        return true;
                                      }),
                              std::nullopt, false);
  ASSERT_TRUE(n.ok()) << n.error().display();
  ASSERT_TRUE(second);
  EXPECT_NE(second->display().find("is being downloaded by another transfer"), std::string::npos) << second->display();
  EXPECT_EQ(read_file(target), data);
  EXPECT_TRUE(hidden_in(local_.path()).empty());
}

// Two programs upload one path at once: the second leaves the first's temporary file alone and
// says so, and the first ends with its whole file; no temporary file stays. pure-ftpd keeps a file
// being stored under a hidden name of its own until it is closed, so there the second finds no
// temporary file and goes on: each puts its whole file in place, the one that ends last stays.
TEST_P(Integrity, TwoProgramsUploadingOnePathNeverMix) {
  if (!target_->caps().atomic_uploads) GTEST_SKIP() << "no temporary file to share";
  for (std::size_t count : {1u, 2u}) {
    SCOPED_TRACE("streams " + std::to_string(count));
    const std::string theirs = random_bytes(8 * MI + 5, 80);
    const fs::path their_src = local_ / "theirs.bin";
    const fs::path my_src = local_ / "mine.bin";
    write_file(their_src, theirs);
    // Two streams write the temporary file in ranges where the server lets them.
    write_file(my_src, random_bytes(count > 1 && t_->ranged_writes() ? SPLIT : 4 * MI + 5, 81));
    put("two.bin", "old");
    int started[2], mine_ended[2];
    ASSERT_EQ(::pipe(started), 0);
    ASSERT_EQ(::pipe(mine_ended), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A writer that is slow but never stops, as a speed limit makes it, until the other upload
      // has ended; then it finishes.
      TransportPtr own = target_->connect();
      bool told = false, slow = true;
      auto n = own->upload_progress(their_src, at("two.bin"), [&](std::uint64_t, std::uint64_t) {
        if (!told) told = ::write(started[1], "x", 1) == 1;
        pollfd p{mine_ended[0], POLLIN, 0};
        if (slow && ::poll(&p, 1, 300) == 1) slow = false;
        return true;
      });
      ::_exit(n ? 0 : 1);
    }
    ::close(started[1]);
    ::close(mine_ended[0]);
    char x = 0;
    ASSERT_EQ(::read(started[0], &x, 1), 1);
    ::close(started[0]);
    auto mine = ops::upload_streams(streams(count), my_src, at("two.bin"), always);
    ASSERT_EQ(::write(mine_ended[1], "x", 1), 1);
    ::close(mine_ended[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (!mine.ok() || !target_->hides_files_being_stored()) {
      ASSERT_FALSE(mine.ok()) << "two writers of one temporary file";
      EXPECT_EQ(mine.error().display(), "io error: " + at("two.bin") + " is being written by another transfer");
    }
    EXPECT_EQ(get("two.bin"), theirs);
    EXPECT_TRUE(temps().empty());
  }
}

// An upload killed midway, then uploaded again: the target is whole and no temporary file stays.
TEST_P(Integrity, AKilledUploadLeavesNoTempOnceUploadedAgain) {
  for (std::size_t count : {1u, 2u}) {
    SCOPED_TRACE("streams " + std::to_string(count));
    const std::size_t size = count > 1 && t_->ranged_writes() ? SPLIT : BIG;
    const std::string data = random_bytes(size, 50);
    const fs::path src = local_ / "up.bin";
    write_file(src, data);
    in_killed_child([&](const auto& own) {
      (void)ops::upload_streams(own(count), src, at("up.bin"), at_byte(size / 2, kill_self));
    });
    EXPECT_LE(temps().size(), 1u);
    auto n = ops::upload_streams(streams(count), src, at("up.bin"), always);
    ASSERT_TRUE(n.ok()) << n.error().display();
    EXPECT_TRUE(temps().empty());
    EXPECT_TRUE(t_->upload_leftovers().empty());
    EXPECT_EQ(get("up.bin"), data);
  }
}

// Two uploads at once, each over connections of its own and claiming its target in one registry,
// the second begun while the first is midway: onto one target the second waits until the first
// has put its file in place (or gives up when cancelled meanwhile), so the server ends with one
// whole source and no temporary file; onto another target both move at once.
TEST_P(Integrity, TwoUploadsOfOneTargetTakeTurns) {
  enum class Second { SameTarget, CancelledWhileWaiting, OtherTarget };
  struct Case {
    std::size_t streams;
    Second second;
  };
  const auto claims = std::make_shared<ops::WriteClaims>();
  for (const Case c : {Case{1, Second::SameTarget}, Case{2, Second::SameTarget}, Case{1, Second::CancelledWhileWaiting},
                       Case{1, Second::OtherTarget}}) {
    SCOPED_TRACE("streams " + std::to_string(c.streams) + " second " + std::to_string(int(c.second)));
    // Two streams write the temporary file in ranges.
    const std::size_t size = c.streams > 1 && t_->ranged_writes() ? 2 * ops::STREAM_MIN_BYTES + 4321 : BIG;
    const std::string one = random_bytes(size, 81);
    const std::string two = random_bytes(size + 777, 82);
    const fs::path src1 = local_ / "one.bin";
    const fs::path src2 = local_ / "two.bin";
    write_file(src1, one);
    write_file(src2, two);
    const std::string target = at("t.bin");
    const std::string other = c.second == Second::OtherTarget ? at("o.bin") : target;

    std::mutex m;
    std::condition_variable cv;
    // The first has reported its last byte while it still holds the target: the second may move
    // only after that. Its return comes later than the claim's release, so it cannot be the mark.
    bool second_waits = false, second_moves = false, first_sent_all = false;
    bool second_moved_early = false;
    const auto until = [&](const bool& flag) {
      std::unique_lock lk(m);
      return cv.wait_for(lk, std::chrono::seconds(60), [&] { return flag; });
    };
    const auto set = [&](bool& flag) {
      {
        std::lock_guard lk(m);
        flag = true;
      }
      cv.notify_all();
    };

    std::vector<TransportPtr> pool2;
    TransportPtr conn2 = target_->connect();
    std::optional<Result<std::uint64_t>> second;
    std::thread runner;
    const Progress first_starts = at_byte(1, [&] {
      runner = std::thread([&] {
        ops::Streams s = streams_on(*conn2, c.streams, pool2);
        s.writes = {claims,
                    "here",
                    [&] {
                      set(second_waits);
                      return c.second == Second::CancelledWhileWaiting;
                    },
                    {}};
        second = ops::upload_streams(s, src2, other, [&](std::uint64_t, std::uint64_t) {
          std::lock_guard lk(m);
          second_moved_early = second_moved_early || !first_sent_all;
          second_moves = true;
          cv.notify_all();
          return true;
        });
        set(second_waits);  // also when it never had to wait
      });
      // Onto one target the second is seen waiting; onto another it moves meanwhile.
      EXPECT_TRUE(until(c.second == Second::OtherTarget ? second_moves : second_waits));
      return true;
    });
    const Progress first_progress = [&](std::uint64_t done, std::uint64_t total) {
      const bool go_on = first_starts(done, total);
      if (total > 0 && done >= total) set(first_sent_all);
      return go_on;
    };
    ops::Streams s1 = streams(c.streams);
    s1.writes = {claims, "here", {}, {}};
    auto n = ops::upload_streams(s1, src1, target, first_progress);
    if (runner.joinable()) runner.join();
    ASSERT_TRUE(n.ok()) << n.error().display();
    ASSERT_TRUE(second);
    switch (c.second) {
      case Second::SameTarget:
        ASSERT_TRUE(second->ok()) << second->error().display();
        EXPECT_FALSE(second_moved_early);
        EXPECT_EQ(get("t.bin"), two);
        break;
      case Second::CancelledWhileWaiting:
        ASSERT_FALSE(second->ok());
        EXPECT_EQ(second->error().kind, ErrorKind::Cancelled);
        EXPECT_EQ(get("t.bin"), one);
        break;
      case Second::OtherTarget:
        ASSERT_TRUE(second->ok()) << second->error().display();
        EXPECT_TRUE(second_moved_early);
        EXPECT_EQ(get("t.bin"), one);
        EXPECT_EQ(get("o.bin"), two);
        ASSERT_TRUE(t_->remove_file(other));
        break;
    }
    EXPECT_TRUE(temps().empty());
  }
}

}  // namespace

// The local file changes at a chosen byte of the upload: appended, cut short, rewritten in place
// with its old size and modification time, or replaced by a rename; once (the upload copies it
// again and ends with the file as it is now) or in every copy (the upload fails, an atomic one
// leaving the old target and no temporary file, one in place saying the server's copy is
// incomplete). Never done with a copy the local file never was.
TEST_P(Integrity, AnUploadWhoseLocalFileChangesIsCopiedAgainOnceThenFails) {
  enum class Change { Append, Truncate, Rewrite, Rename };
  struct Case {
    Change change;
    std::size_t streams;
    bool atomic;
    bool every_copy;
  };
  std::vector<Case> cases;
  for (const Change change : {Change::Append, Change::Truncate, Change::Rewrite, Change::Rename})
    for (const auto& [streams, atomic] : {std::pair{1, true}, std::pair{4, true}, std::pair{1, false}})
      for (const bool every : {false, true}) cases.push_back({change, std::size_t(streams), atomic, every});
  const bool objects = target_->on_disk(at("x")).empty();
  const bool restore = ATOMIC_UPLOADS.load();
  const std::string old = random_bytes(MI + 17, 60);
  int seed = 61;
  for (const Case c : cases) {
    SCOPED_TRACE("change " + std::to_string(int(c.change)) + ", streams " + std::to_string(c.streams) +
                 (c.atomic ? ", atomic" : ", in place") + (c.every_copy ? ", every copy" : ", once"));
    ATOMIC_UPLOADS = c.atomic;
    const std::size_t size = c.streams > 1 && t_->ranged_writes() ? 4 * ops::STREAM_MIN_BYTES + 4321
                             : objects                            ? 2 * transport::S3_PART_SIZE + 4321
                                                                  : BIG;
    const fs::path src = local_ / "src.bin";
    write_file(src, random_bytes(size, seed++));
    put("up.bin", old);
    // Every version the local file held.
    std::vector<std::string> held = {read_file(src)};
    const auto change = [&] {
      const std::string more = random_bytes(MI / 2 + 3, seed++);
      if (c.change == Change::Append) {
        std::ofstream(src, std::ios::binary | std::ios::app) << more;
      } else if (c.change == Change::Truncate) {
        fs::resize_file(src, fs::file_size(src) / 2);
      } else if (c.change == Change::Rewrite) {
        // The same size and modification time: only the change time tells.
        struct stat st {};
        ::stat(src.c_str(), &st);
        const std::string bytes = random_bytes(fs::file_size(src), seed++);
        std::fstream(src, std::ios::binary | std::ios::in | std::ios::out) << bytes;
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, src.c_str(), times, 0);
      } else {
        write_file(local_ / "src.new", held.back() + more);
        fs::rename(local_ / "src.new", src);
      }
      held.push_back(read_file(src));
    };
    int changes = 0;
    const Progress progress = each_copy_at(
        MI, [&] { return c.every_copy || changes == 0; },
        [&] {
          ++changes;
          change();
        });
    auto n = ops::upload_streams(streams(c.streams), src, at("up.bin"), progress);
    const std::string there = get("up.bin");
    if (!c.every_copy) {
      ASSERT_TRUE(n.ok()) << n.error().display();
      EXPECT_EQ(there, read_file(src)) << "not the file as it is now";
    } else if (n.ok()) {
      // Only a change after the last byte had gone (an S3 object sent in one request).
      EXPECT_TRUE(std::find(held.begin(), held.end(), there) != held.end()) << "a copy the file never was";
    } else {
      EXPECT_TRUE(transport::is_changed_locally(n.error())) << n.error().display();
      EXPECT_NE(n.error().display().find(src.string() + " changed on this computer during the transfer"),
                std::string::npos)
          << n.error().display();
      if (objects || (c.atomic && caps_.atomic_uploads)) {  // an object appears whole or not at all
        EXPECT_EQ(there, old);
      } else {
        EXPECT_NE(n.error().display().find("incomplete"), std::string::npos) << n.error().display();
      }
    }
    EXPECT_TRUE(temps().empty());
  }
  ATOMIC_UPLOADS = restore;
}

// The same over one connection as folder jobs and remote edit send a file (ops::upload_file): a
// rewrite in place keeps size and modification time, so only the version taken at the open tells.
TEST_P(Integrity, AFileUploadWhoseLocalFileIsRewrittenIsCopiedAgainOnceThenFails) {
  const bool objects = target_->on_disk(at("x")).empty();
  const std::size_t size = objects ? 2 * transport::S3_PART_SIZE + 4321 : BIG;
  const std::string old = random_bytes(MI + 17, 70);
  int seed = 71;
  for (const bool every_copy : {false, true}) {
    SCOPED_TRACE(every_copy ? "every copy" : "once");
    const fs::path src = local_ / "src.bin";
    write_file(src, random_bytes(size, seed++));
    put("up.bin", old);
    int changes = 0;
    const Progress progress = each_copy_at(
        MI, [&] { return every_copy || changes == 0; },
        [&] {
          ++changes;
          struct stat st {};
          ::stat(src.c_str(), &st);
          std::fstream(src, std::ios::binary | std::ios::in | std::ios::out) << random_bytes(size, seed++);
          const struct timespec times[2] = {st.st_atim, st.st_mtim};
          ::utimensat(AT_FDCWD, src.c_str(), times, 0);
        });
    auto n = ops::upload_file(*t_, src, at("up.bin"), progress);
    EXPECT_EQ(changes, every_copy ? 2 : 1);
    if (!every_copy) {
      ASSERT_TRUE(n.ok()) << n.error().display();
      EXPECT_EQ(get("up.bin"), read_file(src));
    } else {
      ASSERT_FALSE(n.ok());
      EXPECT_TRUE(transport::is_changed_locally(n.error())) << n.error().display();
      if (objects || (ATOMIC_UPLOADS.load() && caps_.atomic_uploads)) {
        EXPECT_EQ(get("up.bin"), old);
      }
    }
    EXPECT_TRUE(temps().empty());
  }
}

// An upload of a file the caller has open reads that open file alone. Its name replaced by another
// file before the upload begins is a change, as it would be midway (an atomic upload leaves the old
// target, one in place says the server's copy is incomplete), never the new file sent as the
// version taken at the open; and a position the caller left at the file's end shortens nothing.
// A resume reads the open file the same way.
TEST_P(Integrity, AnUploadReadsTheFileItWasHandedOpen) {
  struct Case {
    bool resume;
    bool atomic;
    bool replaced;
  };
  std::vector<Case> cases = {{false, true, false}, {false, true, true}, {false, false, false}, {false, false, true}};
  if (caps_.upload_resume) cases.insert(cases.end(), {{true, false, false}, {true, false, true}});
  const bool objects = target_->on_disk(at("x")).empty();
  const bool restore = ATOMIC_UPLOADS.load();
  const std::string old = random_bytes(MI + 17, 90);
  int seed = 91;
  for (const Case c : cases) {
    SCOPED_TRACE(std::string(c.resume ? "resume" : "upload") + (c.atomic ? ", atomic" : ", in place") +
                 (c.replaced ? ", replaced" : ", at its end"));
    ATOMIC_UPLOADS = c.atomic;
    const fs::path src = local_ / "src.bin";
    const std::string data = random_bytes(BIG, seed++);
    write_file(src, data);
    // A resume goes on from the first half, which the server holds.
    put("up.bin", c.resume ? data.substr(0, BIG / 2) : old);
    auto open = transport::open_local(src);
    ASSERT_TRUE(open) << open.error().display();
    if (c.replaced) {
      write_file(local_ / "src.new", random_bytes(BIG, seed++));
      fs::rename(local_ / "src.new", src);
    } else {
      ASSERT_GE(::lseek(open->fd.get(), 0, SEEK_END), 0);
    }
    auto n = c.resume ? t_->upload_resume_from(*open, at("up.bin"), always)
                      : t_->upload_from(*open, at("up.bin"), always, {});
    if (!c.replaced) {
      ASSERT_TRUE(n.ok()) << n.error().display();
      EXPECT_EQ(*n, data.size());
      EXPECT_EQ(get("up.bin"), data);
    } else {
      ASSERT_FALSE(n.ok());
      EXPECT_TRUE(transport::is_changed_locally(n.error())) << n.error().display();
      if (objects || (c.atomic && caps_.atomic_uploads)) {
        EXPECT_EQ(get("up.bin"), old);
      } else {
        EXPECT_NE(n.error().display().find("incomplete"), std::string::npos) << n.error().display();
      }
    }
    EXPECT_TRUE(temps().empty());
  }
  ATOMIC_UPLOADS = restore;
}

VARNEL_CONFORMANCE_SUITE(Integrity);
