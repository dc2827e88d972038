// One job over several connections: big files in ranges, folders several files at a time, on a
// real sshd behind a proxy that counts, cuts and refuses connections.
#include "ops/streams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "connect/connect.hpp"
#include "support/ssh_server.hpp"

using namespace varnel_core;
using namespace varnel_core::ops;
using varnel_test::read_file;
using varnel_test::SshServer;
using varnel_test::TcpProxy;
using varnel_test::TempDir;
using varnel_test::write_file;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MI = 1024 * 1024;

// Names in a folder that start with a dot: the hidden temporary files of transfers.
std::set<std::string> hidden_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().front() == '.') out.insert(e.path().filename().string());
  return out;
}

class Streamed : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = server_.make_user_dir("remote");
    first_ = connect();
    ASSERT_TRUE(first_);
  }
  void TearDown() override { ATOMIC_UPLOADS = true; }

  TransportPtr connect() {
    auto creds = server_.credentials();
    creds.port = proxy_.port();
    auto t = transport::connect(creds);
    return t ? std::move(t).value() : nullptr;
  }

  // The job's streams; the extra ones are opened when asked for (or before, when `ready`). Each
  // job starts them all at once, as the splits are what is tested.
  Streams streams(std::size_t count = MAX_STREAMS, bool ready = false) {
    extra_.clear();
    extra_.resize(MAX_STREAMS);
    if (ready)
      for (std::size_t i = 1; i < count; ++i) extra_[i] = connect();
    return {*first_,
            [this](std::size_t slot) -> Transport* {
              ++asked_;
              if (!extra_[slot]) extra_[slot] = connect();
              return extra_[slot].get();
            },
            count,
            {},
            count - 1};
  }

  void remote_file(const fs::path& p, const std::string& content) {
    write_file(p, content);
    SshServer::give_to_user(p);
  }

  SshServer server_;
  TcpProxy proxy_{server_.port()};
  fs::path remote_;
  TempDir local_{"varnel-streams-"};
  TransportPtr first_;
  std::vector<TransportPtr> extra_;
  std::atomic<int> asked_{0};
};

// Every report of a job: counts that only grow and end at the size.
struct Reports {
  std::mutex mutex;
  std::vector<std::uint64_t> done;
  std::uint64_t total = 0;
  bool overlapped = false;  // two calls at once
  std::atomic<bool> inside{false};
  std::function<bool(std::uint64_t)> at;  // may stop the job

  Progress fn() {
    return [this](std::uint64_t d, std::uint64_t t) {
      if (inside.exchange(true)) overlapped = true;
      bool go = true;
      {
        std::lock_guard g(mutex);
        done.push_back(d);
        total = t;
      }
      if (at) go = at(d);
      inside = false;
      return go;
    };
  }
  void expect_monotonic_to(std::uint64_t size) {
    ASSERT_FALSE(done.empty());
    for (std::size_t i = 1; i < done.size(); ++i) EXPECT_GT(done[i], done[i - 1]) << i;
    EXPECT_EQ(done.back(), size);
    EXPECT_EQ(total, size);
    EXPECT_FALSE(overlapped);
  }
};

TEST(StreamCount, FewerStreamsForSmallerFiles) {
  EXPECT_EQ(streams_for_size(0, 4), 1u);
  EXPECT_EQ(streams_for_size(STREAM_MIN_BYTES * 2 - 1, 4), 1u);
  EXPECT_EQ(streams_for_size(STREAM_MIN_BYTES * 2, 4), 2u);
  EXPECT_EQ(streams_for_size(STREAM_MIN_BYTES * 100, 4), 4u);
  EXPECT_EQ(streams_for_size(STREAM_MIN_BYTES * 100, 2), 2u);
  EXPECT_EQ(streams_for_size(STREAM_MIN_BYTES * 100, 9), MAX_STREAMS);
  EXPECT_EQ(streams_for_size(STREAM_MIN_BYTES * 100, 0), 1u);
}

TEST(StreamCount, AnUploadIsSpreadOnlyWhereOneStreamWouldTakeLong) {
  const double mb = 1e6;
  struct Case {
    std::uint64_t left;
    double rate;
    bool spread;
  } cases[] = {
      {256 * MI, 700 * mb, false},  // a short round trip: done before another login
      {1024 * MI, 700 * mb, true},
      {256 * MI, 20 * mb, true},                  // a long round trip
      {2 * STREAM_MIN_BYTES - 1, 1 * mb, false},  // too little left to split
      {2 * STREAM_MIN_BYTES, 0, true},            // nothing moved yet in the time judged
  };
  for (const Case& c : cases) EXPECT_EQ(worth_spreading(c.left, c.rate), c.spread) << c.left << " " << c.rate;
}

TEST_F(Streamed, AnUploadOpensMoreConnectionsOnceItsFirstStreamProvesSlow) {
  const std::string data = varnel_test::random_bytes(40 * MI + 3, 26);
  write_file(local_ / "up.bin", data);
  // One stream at 8 MiB/s would take five seconds.
  proxy_.throttle(8 * MI);
  Streams s = streams();
  s.at_once = 0;
  Reports r;
  auto n = upload_streams(s, local_ / "up.bin", (remote_ / "up.bin").string(), r.fn());
  ASSERT_TRUE(n.ok()) << n.error().display();
  EXPECT_EQ(read_file(remote_ / "up.bin"), data);
  EXPECT_EQ(asked_.load(), 3);
  r.expect_monotonic_to(data.size());
  EXPECT_TRUE(hidden_in(remote_).empty());
}

TEST_F(Streamed, BigFileBothWaysByteExactOverSeveralStreams) {
  // Not a whole number of pieces, so the last one is short.
  const std::string data = varnel_test::random_bytes(40 * MI + 12345, 21);
  const fs::path up = local_ / "up.bin";
  write_file(up, data);
  const struct timespec stamp[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, up.c_str(), stamp, 0), 0);
  const Streams s = streams();

  Reports sent;
  auto n = upload_streams(s, up, (remote_ / "big.bin").string(), sent.fn());
  ASSERT_TRUE(n.ok()) << n.error().display();
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(read_file(remote_ / "big.bin"), data);
  EXPECT_EQ(asked_.load(), 3);  // four streams in all
  sent.expect_monotonic_to(data.size());
  EXPECT_TRUE(hidden_in(remote_).empty());
  struct stat st {};
  ASSERT_EQ(::stat((remote_ / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);

  // Downloads replace an older file in one step and keep its mode.
  const fs::path down = local_ / "down.bin";
  write_file(down, "old");
  ::chmod(down.c_str(), 0600);
  Reports got;
  auto m = download_streams(s, (remote_ / "big.bin").string(), down, got.fn());
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(*m, data.size());
  EXPECT_EQ(read_file(down), data);
  got.expect_monotonic_to(data.size());
  EXPECT_TRUE(hidden_in(local_.path()).empty());
  ASSERT_EQ(::stat(down.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
}

TEST_F(Streamed, OneStreamWhereSplittingDoesNotApply) {
  const std::string data = varnel_test::random_bytes(20 * MI, 22);
  write_file(local_ / "f", data);
  remote_file(remote_ / "small", std::string(STREAM_MIN_BYTES, 'x'));
  Reports r;
  // Atomic uploads off: the target is written in place, by one stream.
  ATOMIC_UPLOADS = false;
  ASSERT_TRUE(upload_streams(streams(), local_ / "f", (remote_ / "f").string(), r.fn()).ok());
  EXPECT_EQ(read_file(remote_ / "f"), data);
  // A file too small to split.
  ASSERT_TRUE(download_streams(streams(), (remote_ / "small").string(), local_ / "small", r.fn()).ok());
  EXPECT_EQ(read_file(local_ / "small"), std::string(STREAM_MIN_BYTES, 'x'));
  // Only one stream offered.
  ATOMIC_UPLOADS = true;
  ASSERT_TRUE(upload_streams(streams(1), local_ / "f", (remote_ / "g").string(), r.fn()).ok());
  EXPECT_EQ(read_file(remote_ / "g"), data);
  EXPECT_EQ(asked_.load(), 0);
  // A missing remote file fails as it does on one stream.
  auto missing = download_streams(streams(), (remote_ / "none").string(), local_ / "none", r.fn());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display().find("no such file"), std::string::npos) << missing.error().display();
}

// Over a long round trip each read asks for more, so the bytes pile up further ahead of what is
// handed on: every piece must still go on in order, the short last one included.
TEST_F(Streamed, ALongRoundTripDownloadArrivesByteExact) {
  proxy_.delay(std::chrono::milliseconds(20));
  const struct {
    std::uint64_t size;
    std::size_t streams;
  } cases[] = {
      {3 * MI + 7, 1},                              // less than one read asks for
      {11 * MI + 4097, 1},                          // many reads, one stream
      {3 * STREAM_MIN_BYTES + 12345, MAX_STREAMS},  // in ranges, with seams
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = varnel_test::random_bytes(c.size, static_cast<unsigned>(c.size % 251));
    remote_file(remote_ / "far.bin", data);
    Reports r;
    // The extra connections open first: at this round trip a login takes longer than the file.
    auto n = download_streams(streams(c.streams, true), (remote_ / "far.bin").string(), local_ / "far.bin", r.fn());
    ASSERT_TRUE(n.ok()) << n.error().display();
    EXPECT_EQ(*n, data.size());
    EXPECT_TRUE(read_file(local_ / "far.bin") == data);
    r.expect_monotonic_to(data.size());
  }
}

TEST_F(Streamed, ASourceThatCannotBeReadLeavesTheTargetAlone) {
  remote_file(remote_ / "locked.bin", std::string(40 * MI, 'l'));
  ASSERT_EQ(::chown((remote_ / "locked.bin").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((remote_ / "locked.bin").c_str(), 0600), 0);
  write_file(local_ / "locked.bin", "mine");
  Reports r;
  auto n = download_streams(streams(), (remote_ / "locked.bin").string(), local_ / "locked.bin", r.fn());
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().display().find("permission denied"), std::string::npos) << n.error().display();
  EXPECT_EQ(read_file(local_ / "locked.bin"), "mine");
  EXPECT_TRUE(hidden_in(local_.path()).empty());
}

TEST_F(Streamed, ACutMidwayLeavesTheOldFileAndAPartThatResumeContinues) {
  const std::string data = varnel_test::random_bytes(48 * MI, 23);
  remote_file(remote_ / "big.bin", data);
  const fs::path target = local_ / "big.bin";
  write_file(target, "previous");
  std::string seen_mid_way;
  Reports r;
  r.at = [&](std::uint64_t done) {
    if (done >= data.size() / 2 && seen_mid_way.empty()) {
      // Until the last byte arrives the target keeps what it had, as after a kill.
      seen_mid_way = read_file(target);
      proxy_.refuse(true);  // no reconnection either
      proxy_.cut_all();
    }
    return true;
  };
  auto n = download_streams(streams(), (remote_ / "big.bin").string(), target, r.fn());
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(seen_mid_way, "previous");
  EXPECT_EQ(read_file(target), "previous");
  ASSERT_EQ(hidden_in(local_.path()), std::set<std::string>{".big.bin.varnel-part"});
  const std::string partial = read_file(local_ / ".big.bin.varnel-part");
  EXPECT_LT(partial.size(), data.size());
  EXPECT_GE(partial.size(), 512u * 1024);  // the first piece had arrived
  EXPECT_EQ(partial, data.substr(0, partial.size()));

  proxy_.refuse(false);
  first_ = connect();
  ASSERT_TRUE(first_);
  Reports rest;
  auto m = resume_streams(streams(), (remote_ / "big.bin").string(), target, rest.fn());
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(*m, data.size());
  EXPECT_EQ(read_file(target), data);
  ASSERT_FALSE(rest.done.empty());
  EXPECT_GT(rest.done.front(), partial.size());  // on from the part, not from 0
  EXPECT_TRUE(hidden_in(local_.path()).empty());
}

TEST_F(Streamed, CancelStopsEveryStream) {
  const std::string data = varnel_test::random_bytes(40 * MI, 24);
  write_file(local_ / "up.bin", data);
  remote_file(remote_ / "down.bin", data);
  remote_file(remote_ / "up.bin", "kept");
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    Reports r;
    std::atomic<int> after_cancel{0};
    std::atomic<bool> cancelled{false};
    r.at = [&](std::uint64_t done) {
      if (cancelled) ++after_cancel;
      if (done >= 4 * MI) cancelled = true;
      return !cancelled;
    };
    const Streams s = streams(MAX_STREAMS, true);
    auto n = upload ? upload_streams(s, local_ / "up.bin", (remote_ / "up.bin").string(), r.fn())
                    : download_streams(s, (remote_ / "down.bin").string(), local_ / "down.bin", r.fn());
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(after_cancel.load(), 0);  // no stream reports again once one was told to stop
    EXPECT_TRUE(hidden_in(remote_).empty());
    // The download's part stays for a resume, holding the start of the file.
    for (const auto& name : hidden_in(local_.path())) {
      EXPECT_EQ(name, ".down.bin.varnel-part");
      const std::string part = read_file(local_ / name);
      EXPECT_EQ(part, data.substr(0, part.size()));
    }
  }
  EXPECT_EQ(read_file(remote_ / "up.bin"), "kept");
  EXPECT_FALSE(fs::exists(local_ / "down.bin"));  // never a fragment under the real name
}

TEST_F(Streamed, ARefusedExtraConnectionLeavesTheJobToTheStreamsItHas) {
  const std::string data = varnel_test::random_bytes(40 * MI, 25);
  write_file(local_ / "up.bin", data);
  for (int most : {1, 2}) {
    SCOPED_TRACE(most);
    proxy_.open_limit(most);
    extra_.clear();
    Reports r;
    const auto name = "up" + std::to_string(most);
    // The streams are asked for afresh: the server lets `most` connections in.
    auto n = upload_streams(streams(), local_ / "up.bin", (remote_ / name).string(), r.fn());
    ASSERT_TRUE(n.ok()) << n.error().display();
    EXPECT_EQ(read_file(remote_ / name), data);
    r.expect_monotonic_to(data.size());
    auto m = download_streams(streams(), (remote_ / name).string(), local_ / name, r.fn());
    ASSERT_TRUE(m.ok()) << m.error().display();
    EXPECT_EQ(read_file(local_ / name), data);
  }
  EXPECT_TRUE(hidden_in(remote_).empty());
  EXPECT_TRUE(hidden_in(local_.path()).empty());
}

// A folder's events, checked per stream: each file starts, reports and ends on one slot.
struct FolderEvents {
  std::vector<XferEvent> seen;
  std::set<std::size_t> slots;
  bool overlapped = false;
  std::atomic<bool> inside{false};
  XferCallback fn() {
    return [this](const XferEvent& e) {
      if (inside.exchange(true)) overlapped = true;
      seen.push_back(e);
      if (std::holds_alternative<XferEvent::FileStart>(e.value)) slots.insert(e.slot);
      inside = false;
      return true;
    };
  }
  std::set<std::string> started() const {
    std::set<std::string> out;
    std::map<std::size_t, bool> open;
    for (const auto& e : seen) {
      if (const auto* s = std::get_if<XferEvent::FileStart>(&e.value)) {
        EXPECT_FALSE(open[e.slot]);
        open[e.slot] = true;
        out.insert(fs::path(s->remote).filename().string());
      } else if (std::holds_alternative<XferEvent::Progress>(e.value)) {
        EXPECT_TRUE(open[e.slot]);
      } else if (std::holds_alternative<XferEvent::FileDone>(e.value)) {
        EXPECT_TRUE(open[e.slot]);
        open[e.slot] = false;
      }
    }
    return out;
  }
};

TEST_F(Streamed, FolderFilesMoveSeveralAtATimeUnderTheOverwriteRule) {
  const fs::path src = local_ / "src";
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) {
    const std::string rel =
        (i % 4 == 0 ? "sub" + std::to_string(i % 3) + "/" : std::string()) + "f" + std::to_string(i);
    files[rel] = varnel_test::random_bytes(1000 + 97 * i, i);
    fs::create_directories((src / rel).parent_path());
    write_file(src / rel, files[rel]);
  }
  const fs::path dst = server_.make_user_dir("dst");
  // Already there: skipped under SkipExisting, whatever the content.
  fs::create_directories(dst / "sub0");
  SshServer::give_to_user(dst / "sub0");
  remote_file(dst / "f1", "remote f1");
  remote_file(dst / "sub0/f12", "remote f12");

  FolderEvents ev;
  auto n =
      upload_dir_streams(streams(MAX_STREAMS, true), src, dst.string(), Filter{}, ConflictMode::SkipExisting, ev.fn());
  ASSERT_TRUE(n.ok()) << n.error().display();
  EXPECT_FALSE(ev.overlapped);
  EXPECT_GT(ev.slots.size(), 1u);  // helpers took files
  EXPECT_EQ(ev.started().size(), files.size() - 2);
  std::uint64_t bytes = 0;
  for (const auto& [rel, content] : files) {
    if (rel == "f1" || rel == "sub0/f12") continue;
    EXPECT_EQ(read_file(dst / rel), content) << rel;
    bytes += content.size();
  }
  EXPECT_EQ(*n, bytes);
  EXPECT_EQ(read_file(dst / "f1"), "remote f1");
  EXPECT_EQ(read_file(dst / "sub0/f12"), "remote f12");

  // And back down, into a folder that holds one of them already.
  const fs::path back = local_ / "back";
  write_file(back / "f2", "local f2");
  FolderEvents down;
  auto m = download_dir_streams(streams(MAX_STREAMS, true), dst.string(), back, Filter{}, ConflictMode::SkipExisting,
                                down.fn());
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_GT(down.slots.size(), 1u);
  EXPECT_EQ(read_file(back / "f2"), "local f2");
  EXPECT_EQ(read_file(back / "sub0/f12"), "remote f12");
  EXPECT_EQ(read_file(back / "f39"), files["f39"]);
  EXPECT_TRUE(hidden_in(dst).empty());
}

TEST_F(Streamed, FolderJobReportsTheFirstFailureInTheWalksOrder) {
  const fs::path src = server_.make_user_dir("src");
  for (int i = 0; i < 30; ++i) remote_file(src / ("f" + std::to_string(i)), varnel_test::random_bytes(2000, i));
  // Two files that cannot be downloaded, each in its own way: one the server will not read, one
  // whose local place holds a folder.
  remote_file(src / "unreadable", "secret");
  ::chown((src / "unreadable").c_str(), 0, 0);
  ::chmod((src / "unreadable").c_str(), 0600);
  remote_file(src / "blocked", "x");
  const fs::path dst = local_ / "dst";
  fs::create_directories(dst / "blocked");

  auto listing = first_->list_dir(src.string());
  ASSERT_TRUE(listing.ok());
  std::vector<std::string> order;
  for (const auto& e : *listing) order.push_back(e.name);
  const auto at = [&](const std::string& name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
  const bool unreadable_first = at("unreadable") < at("blocked");
  const std::size_t first_bad = static_cast<std::size_t>(std::min(at("unreadable"), at("blocked")));

  FolderEvents ev;
  auto n =
      download_dir_streams(streams(MAX_STREAMS, true), src.string(), dst, Filter{}, ConflictMode::Overwrite, ev.fn());
  ASSERT_FALSE(n.ok());
  if (unreadable_first) {
    EXPECT_EQ(n.error().kind, ErrorKind::Protocol) << n.error().display();
    EXPECT_NE(n.error().display().find("permission denied"), std::string::npos) << n.error().display();
  } else {
    EXPECT_EQ(n.error().kind, ErrorKind::Io) << n.error().display();
  }
  // Every file before the first failure moved, as one by one; those after it may have.
  for (std::size_t i = 0; i < first_bad; ++i)
    EXPECT_EQ(read_file(dst / order[i]), read_file(src / order[i])) << order[i];
  EXPECT_TRUE(fs::is_directory(dst / "blocked"));
}

}  // namespace
