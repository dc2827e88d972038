// Moves through the queue as the page sends them, on every server: the source loses only what
// arrived exactly and is still the version copied; everything else stays and the job names it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "app/jobs/transfer_queue.hpp"
#include "connect/connect.hpp"
#include "settings/extras.hpp"
#include "support/ftp_server.hpp"
#include "support/s3_server.hpp"

namespace {

using namespace varnel_test;
namespace core = varnel_core;

// One server of the harness, as a move's peer.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual core::Credentials credentials() const = 0;
  // An empty remote folder of the test's own.
  virtual std::string root() = 0;
  // Where the server keeps a remote path on this disk; empty where it keeps no such file (S3).
  virtual fs::path disk(const std::string& remote) const = 0;
};

class SftpPeer : public Peer {
 public:
  core::Credentials credentials() const override { return server_.credentials(); }
  std::string root() override { return server_.make_user_dir("remote").string(); }
  fs::path disk(const std::string& remote) const override { return remote; }

 private:
  SshServer server_;
};

class FtpPeer : public Peer {
 public:
  FtpPeer(FtpServer::Kind kind, bool tls) : server_(FtpServer::start(kind, tls)) {
    if (tls) server_->trust_certificate();
  }
  core::Credentials credentials() const override { return server_->credentials(); }
  std::string root() override { return server_->make_folder("remote"); }
  fs::path disk(const std::string& remote) const override {
    const std::string base = server_->remote();
    return server_->files() / remote.substr(base.size() + (base == "/" ? 0 : 1));
  }

 private:
  std::unique_ptr<FtpServer> server_;
};

class S3Peer : public Peer {
 public:
  core::Credentials credentials() const override { return server_.credentials(); }
  std::string root() override { return "/remote"; }
  fs::path disk(const std::string&) const override { return {}; }

 private:
  S3Server server_;
};

std::unique_ptr<Peer> make_peer(const std::string& name) {
  if (name == "sftp") return std::make_unique<SftpPeer>();
  if (name == "s3") return std::make_unique<S3Peer>();
  if (name == "ftps") return std::make_unique<FtpPeer>(FtpServer::Kind::Vsftpd, true);
  if (name == "proftpd") return std::make_unique<FtpPeer>(FtpServer::Kind::Proftpd, false);
  if (name == "pureftpd") return std::make_unique<FtpPeer>(FtpServer::Kind::PureFtpd, false);
  if (name == "pyftpdlib") return std::make_unique<FtpPeer>(FtpServer::Kind::Pyftpdlib, false);
  return std::make_unique<FtpPeer>(FtpServer::Kind::Vsftpd, false);
}

// Every entry below `root`, folders with a trailing "/"; links are not followed.
std::set<std::string> local_tree(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    const bool dir = it->is_directory() && !it->is_symlink();
    out.insert(dir ? rel + "/" : rel);
  }
  return out;
}

class Move : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    peer_ = make_peer(GetParam());
    auto t = core::transport::connect(peer_->credentials());
    ASSERT_TRUE(t) << t.error().display();
    t_ = std::move(*t);
    root_ = peer_->root();
    session_ = std::make_shared<SessionState>(sessions_.take_id());
    session_->transfer_manager =
        std::make_shared<transfers::TransferManager>(session_->id, sessions_.max_parallel.load(), sessions_.writes);
    sessions_.insert(session_);
    session_->transfer_manager->store_creds(peer_->credentials());
    set_masks("");
  }

  void TearDown() override {
    set_masks("");
    const auto inner = session_->transfer_manager->inner();
    sessions_.remove(session_->id);
    session_.reset();
    for (int i = 0; inner->active.load() > 0 && i < 600; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(inner->active.load(), 0u);
  }

  static void set_masks(const std::string& text) {
    std::lock_guard lock(extras::EXCLUDE_MASKS.mutex);
    extras::EXCLUDE_MASKS.text = text;
  }

  // Runs `once` on the worker at the first progress report whose count meets `when`. The speed
  // limiter's sleep is the test's: no time passes, and at 1 KiB/s each sleep tells the bytes the
  // report added (its microseconds are bytes x 1,000,000 / 1,024, rounded down).
  void at_report(std::function<bool(std::uint64_t done)> when, std::function<void()> once) {
    struct State {
      std::uint64_t done = 0;
      bool fired = false;
    };
    auto state = std::make_shared<State>();
    session_->transfer_manager->inner()->limit_sleep = [state, when = std::move(when),
                                                        once = std::move(once)](std::uint64_t us) {
      state->done += (us * 1024 + 999'999) / 1'000'000;
      if (state->fired || !when(state->done)) return;
      state->fired = true;
      once();
    };
    transfers::set_speed_limit(sessions_, 1);
  }
  void at_first_report(std::function<void()> once) {
    at_report([](std::uint64_t) { return true; }, std::move(once));
  }

  // A move as the page sends it; answers the job's "done" event, or null when it did not end so.
  json move(bool upload, const fs::path& local, const std::string& remote, bool is_dir, int overwrite = 0) {
    json args = {{"sessionId", session_->id},
                 {"upload", upload},
                 {"isDir", is_dir},
                 {"name", upload ? local.filename().string() : fs::path(remote).filename().string()},
                 {"local", local.string()},
                 {"remote", remote},
                 {"overwrite", overwrite},
                 {"move", true}};
    last_end_ = nullptr;
    Answer a = enqueue_args(sessions_, shell_, args);
    EXPECT_TRUE(a.is_ok()) << a.failure().value_or("");
    const std::uint64_t id = a.value().get<std::uint64_t>();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
      for (auto& e : shell_.events()) {
        if (e.name != "xfer" || e.payload["id"] != id) continue;
        const std::string kind = e.payload["event"];
        if (kind == "done") return e.payload;
        if (kind == "failed" || kind == "cancelled") {
          last_end_ = e.payload;
          return nullptr;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }

  void put(const std::string& remote, const std::string& content) {
    const fs::path src = local_.path() / ("put-" + std::to_string(seq_++));
    write_file(src, content);
    auto n = t_->upload(src, remote);
    ASSERT_TRUE(n) << remote << ": " << n.error().display();
  }
  std::string get(const std::string& remote) {
    const fs::path dst = local_.path() / ("get-" + std::to_string(seq_++));
    auto n = t_->download(remote, dst);
    return n ? read_file(dst) : "<" + n.error().display() + ">";
  }
  // Every entry below a remote folder, as local_tree.
  std::set<std::string> remote_tree(const std::string& dir, const std::string& prefix = "") {
    std::set<std::string> out;
    auto l = t_->list_dir(dir);
    if (!l) return out;
    for (const auto& e : *l) {
      const std::string rel = prefix + e.name;
      if (e.is_dir && !e.is_symlink) {
        out.insert(rel + "/");
        out.merge(remote_tree(dir + "/" + e.name, rel + "/"));
      } else {
        out.insert(rel);
      }
    }
    return out;
  }

  // Temporary and part files anywhere on either side: none may be left after a job.
  std::set<std::string> leftovers() {
    std::set<std::string> out;
    std::set<std::string> all = local_tree(local_.path());
    all.merge(remote_tree(root_));
    for (const auto& rel : all) {
      const auto slash = rel.find_last_of('/', rel.size() - 2);
      const std::string name = rel.substr(slash == std::string::npos ? 0 : slash + 1);
      if (name.starts_with(".")) out.insert(rel);
    }
    return out;
  }

  static std::set<std::string> kept_names(const json& done) {
    std::set<std::string> out;
    for (const auto& k : done["kept_entries"]) {
      const std::string s = k;
      out.insert(s.substr(0, s.find(" (")));
    }
    return out;
  }

  std::unique_ptr<Peer> peer_;
  core::TransportPtr t_;
  std::string root_;
  TempDir local_{"varnel-move-"};
  RecordingShell shell_;
  Sessions sessions_;
  SessionRef session_;
  json last_end_;
  int seq_ = 0;
};

// An upload move of a folder: what could not be read, a link to a folder, a pipe, a masked file
// and a file added while the job runs stay, and the folders that hold them; the rest is on the
// server and gone here, empty folders included.
TEST_P(Move, FolderUploadKeepsExactlyWhatDidNotArrive) {
  const fs::path src = local_.path() / "src";
  const fs::path outside = local_.path() / "outside";
  fs::create_directories(src / "sub" / "deep");
  fs::create_directories(src / "empty");
  fs::create_directories(outside);
  write_file(outside / "keep.txt", "outside");
  // Big enough for progress reports before each file's end.
  const std::string alpha = random_bytes(256 * 1024, 1);
  write_file(src / "a.txt", alpha);
  write_file(src / "sub" / "b.txt", "beta");
  write_file(src / "sub" / "deep" / "c.txt", "gamma");
  write_file(src / "locked.txt", "secret");
  fs::permissions(src / "locked.txt", fs::perms::none);
  fs::create_symlink(outside, src / "dirlink");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
  write_file(src / "sub" / "skip.tmp", "masked");
  set_masks("*.tmp");
  // The root has been read before the first byte moves.
  at_first_report([&] { write_file(src / "late.txt", "late"); });

  json done;
  {
    // The workers start without root's read override, so the locked file cannot be read.
    WithoutReadOverride plain;
    done = move(true, src, root_ + "/dest", true);
  }
  ASSERT_FALSE(done.is_null()) << last_end_;
  EXPECT_EQ(local_tree(src),
            (std::set<std::string>{"dirlink", "late.txt", "locked.txt", "pipe", "sub/", "sub/skip.tmp"}));
  EXPECT_EQ(read_file(outside / "keep.txt"), "outside");
  EXPECT_EQ(get(root_ + "/dest/a.txt"), alpha);
  EXPECT_EQ(get(root_ + "/dest/sub/b.txt"), "beta");
  EXPECT_EQ(get(root_ + "/dest/sub/deep/c.txt"), "gamma");
  EXPECT_EQ(done["moved"], 3);
  EXPECT_EQ(done["kept"], 4) << done;
  EXPECT_EQ(kept_names(done), (std::set<std::string>{"dirlink", "locked.txt", "pipe", "sub/skip.tmp"}));
  fs::permissions(src / "locked.txt", fs::perms::owner_all);
  EXPECT_EQ(leftovers(), std::set<std::string>{});
}

// A download move of a folder: a masked file and a file added on the server while the job runs
// stay, and their folders; the rest arrived here and is gone there.
TEST_P(Move, FolderDownloadKeepsExactlyWhatDidNotArrive) {
  const std::string src = root_ + "/src";
  ASSERT_TRUE(t_->mkdir(src));
  ASSERT_TRUE(t_->mkdir(src + "/sub"));
  ASSERT_TRUE(t_->mkdir(src + "/sub/deep"));
  ASSERT_TRUE(t_->mkdir(src + "/keep"));
  const std::string alpha = random_bytes(256 * 1024, 2);
  put(src + "/a.txt", alpha);
  put(src + "/sub/b.txt", "beta");
  put(src + "/sub/deep/c.txt", "gamma");
  put(src + "/keep/skip.tmp", "masked");
  std::set<std::string> stays = {"keep/", "keep/skip.tmp", "late.txt"};
  std::set<std::string> kept = {"keep/skip.tmp"};
  // Links and pipes on the server's disk, where it has one and lists them as such.
  const fs::path disk = peer_->disk(src);
  if (GetParam() == "sftp") {
    fs::create_symlink(peer_->disk(src + "/sub"), disk / "dirlink");
    ASSERT_EQ(::mkfifo((disk / "pipe").c_str(), 0644), 0);
    SshServer::give_to_user(disk / "pipe");
    stays.insert({"dirlink", "pipe"});
    kept.insert({"dirlink", "pipe"});
  }
  set_masks("*.tmp");
  // Its own connection: the test's is not the worker's to use.
  auto other = core::transport::connect(peer_->credentials());
  ASSERT_TRUE(other);
  const fs::path late = local_.path() / "late-src";
  write_file(late, "late");
  at_first_report([&] { ASSERT_TRUE((*other)->upload(late, src + "/late.txt")); });

  const fs::path dest = local_.path() / "dest";
  const json done = move(false, dest, src, true);
  ASSERT_FALSE(done.is_null()) << last_end_;
  EXPECT_EQ(remote_tree(src), stays);
  EXPECT_EQ(read_file(dest / "a.txt"), alpha);
  EXPECT_EQ(read_file(dest / "sub" / "b.txt"), "beta");
  EXPECT_EQ(read_file(dest / "sub" / "deep" / "c.txt"), "gamma");
  EXPECT_EQ(done["moved"], 3);
  EXPECT_EQ(kept_names(done), kept) << done;
  EXPECT_EQ(leftovers(), std::set<std::string>{});
}

// A folder whose only unmoved entry arrived during the job stays, and the job says why.
TEST_P(Move, AFolderThatGainedAFileStaysAndIsNamed) {
  const fs::path src = local_.path() / "flat";
  fs::create_directories(src);
  write_file(src / "one.txt", random_bytes(256 * 1024, 3));
  write_file(src / "two.txt", "2");
  at_first_report([&] { write_file(src / "new.txt", "new"); });
  const json done = move(true, src, root_ + "/flat", true);
  ASSERT_FALSE(done.is_null()) << last_end_;
  EXPECT_EQ(local_tree(src), std::set<std::string>{"new.txt"});
  EXPECT_EQ(done["moved"], 2);
  EXPECT_EQ(done["kept_entries"], json::array({"flat (it holds entries the move did not copy)"}));
  EXPECT_EQ(leftovers(), std::set<std::string>{});
}

// A move that fails or is cancelled removes nothing of its source, not even what arrived.
TEST_P(Move, AFailedOrCancelledMoveKeepsAllItsSource) {
  const std::string src = root_ + "/src";
  ASSERT_TRUE(t_->mkdir(src));
  ASSERT_TRUE(t_->mkdir(src + "/sub"));
  put(src + "/a.txt", random_bytes(256 * 1024, 7));
  put(src + "/sub/b.txt", "beta");
  const std::set<std::string> all = {"a.txt", "sub/", "sub/b.txt"};
  // The download cannot make its folder where a file has the name.
  const fs::path dest = local_.path() / "dest";
  fs::create_directories(dest);
  write_file(dest / "sub", "in the way");
  EXPECT_TRUE(move(false, dest, src, true).is_null());
  EXPECT_EQ(last_end_["event"], "failed") << last_end_;
  EXPECT_EQ(remote_tree(src), all);

  const auto inner = session_->transfer_manager->inner();
  at_first_report([&] { session_->transfer_manager->cancel(inner->next_id.load()); });
  EXPECT_TRUE(move(false, local_.path() / "dest2", src, true).is_null());
  EXPECT_EQ(last_end_["event"], "cancelled") << last_end_;
  EXPECT_EQ(remote_tree(src), all);

  const fs::path up = local_.path() / "up";
  fs::create_directories(up / "sub");
  write_file(up / "a.txt", random_bytes(256 * 1024, 8));
  write_file(up / "sub" / "b.txt", "beta");
  at_first_report([&] { session_->transfer_manager->cancel(inner->next_id.load()); });
  EXPECT_TRUE(move(true, up, root_ + "/up", true).is_null());
  EXPECT_EQ(last_end_["event"], "cancelled") << last_end_;
  EXPECT_EQ(local_tree(up), all);
  EXPECT_EQ(leftovers(), std::set<std::string>{});
}

// A single file moves when its copy is of the version there now. One changed at its first byte,
// or after its last byte arrived and before the job removes it, stays, whatever the copy made of it.
TEST_P(Move, SingleFileGoesOnlyWhenUnchanged) {
  const std::string data = random_bytes(2 * 1024 * 1024, 5);
  enum class Change { None, AtFirstByte, AfterLastByte };
  for (const bool upload : {true, false}) {
    for (const Change change : {Change::None, Change::AtFirstByte, Change::AfterLastByte}) {
      const std::string name =
          std::string(upload ? "up" : "down") + "-" + std::to_string(static_cast<int>(change)) + ".bin";
      SCOPED_TRACE(name);
      const fs::path local = local_.path() / name;
      const std::string remote = root_ + "/" + name;
      auto other = core::transport::connect(peer_->credentials());
      ASSERT_TRUE(other);
      const fs::path grown = local_.path() / ("grown-" + name);
      write_file(grown, data + "more");
      if (upload)
        write_file(local, data);
      else
        put(remote, data);
      const auto changed = [&] {
        if (upload)
          write_file(local, data + "more");
        else
          ASSERT_TRUE((*other)->upload(grown, remote));
      };
      switch (change) {
        case Change::None: at_report([](std::uint64_t) { return false; }, {}); break;
        case Change::AtFirstByte: at_first_report(changed); break;
        case Change::AfterLastByte: at_report([&](std::uint64_t done) { return done >= data.size(); }, changed); break;
      }
      const json done = move(upload, local, remote, false);
      if (change == Change::None) {
        ASSERT_FALSE(done.is_null()) << last_end_;
        EXPECT_EQ(done["moved"], 1);
        EXPECT_EQ(done["kept"], 0);
        EXPECT_EQ(upload ? get(remote) : read_file(local), data);
        if (upload)
          EXPECT_FALSE(fs::exists(local));
        else
          EXPECT_EQ(remote_tree(root_).count(name), 0u);
        continue;
      }
      // Copied as one version or failed; either way the changed source is there.
      if (!done.is_null()) {
        EXPECT_EQ(done["moved"], 0);
        EXPECT_EQ(done["kept"], 1);
        EXPECT_EQ(
            done["kept_entries"],
            json::array({name + (upload ? " (changed during the move)" : " (changed on the server during the move)")}));
      }
      EXPECT_EQ(upload ? read_file(local) : get(remote), data + "more");
    }
  }
  EXPECT_EQ(leftovers(), std::set<std::string>{});
}

// "Only newer" leaves a file whose target is newer as it is: its source stays and is named, while
// a file it did copy goes, and "done" counts both.
TEST_P(Move, OnlyNewerKeepsTheSourceOfWhatItLeftAlone) {
  const auto now = fs::file_time_type::clock::now();
  const auto older = now - std::chrono::hours(24 * 400);
  const auto newer = now + std::chrono::hours(24);
  for (const bool upload : {true, false}) {
    const std::string tag = upload ? "up" : "down";
    SCOPED_TRACE(tag);
    // The target is the newer side: an old local source, or a local target ahead of the server.
    const auto local_time = upload ? older : newer;

    const fs::path one = local_.path() / (tag + "-one.txt");
    write_file(one, "local");
    put(root_ + "/" + tag + "-one.txt", "remote side");
    fs::last_write_time(one, local_time);
    json done = move(upload, one, root_ + "/" + tag + "-one.txt", false, 2);
    ASSERT_FALSE(done.is_null()) << last_end_;
    EXPECT_EQ(done["copied"], 0);
    EXPECT_EQ(done["skipped"], 1);
    EXPECT_EQ(done["moved"], 0);
    EXPECT_EQ(done["kept_entries"], json::array({tag + "-one.txt (skipped by the overwrite choice)"}));
    EXPECT_EQ(read_file(one), "local");
    EXPECT_EQ(get(root_ + "/" + tag + "-one.txt"), "remote side");

    const fs::path dir = local_.path() / (tag + "-dir");
    const std::string rdir = root_ + "/" + tag + "-dir";
    fs::create_directories(dir);
    ASSERT_TRUE(t_->mkdir(rdir));
    write_file(dir / "stays.txt", "local");
    put(rdir + "/stays.txt", "remote side");
    fs::last_write_time(dir / "stays.txt", local_time);
    if (upload)
      write_file(dir / "goes.txt", "moved");
    else
      put(rdir + "/goes.txt", "moved");
    done = move(upload, dir, rdir, true, 2);
    ASSERT_FALSE(done.is_null()) << last_end_;
    EXPECT_EQ(done["copied"], 1);
    EXPECT_EQ(done["skipped"], 1);
    EXPECT_EQ(done["moved"], 1);
    EXPECT_EQ(kept_names(done), std::set<std::string>{"stays.txt"});
    EXPECT_EQ(read_file(dir / "stays.txt"), "local");
    EXPECT_EQ(get(rdir + "/stays.txt"), "remote side");
    EXPECT_EQ(upload ? get(rdir + "/goes.txt") : read_file(dir / "goes.txt"), "moved");
    if (upload)
      EXPECT_FALSE(fs::exists(dir / "goes.txt"));
    else
      EXPECT_EQ(remote_tree(rdir).count("goes.txt"), 0u);
  }
  EXPECT_EQ(leftovers(), std::set<std::string>{});
}

// A selection of small files sent in one batch moves together over the worker's connections: on
// every server each moved source goes once its copy is there, and every copy is whole.
TEST_P(Move, ASelectionOfSmallFilesMovesTogether) {
  constexpr int N = 12;
  std::vector<transfers::Job> jobs;
  std::vector<std::string> contents;
  const fs::path got = local_.path() / "got";
  fs::create_directories(got);
  for (int i = 0; i < 2 * N; ++i) {
    const bool upload = i < N;
    const std::string name = (upload ? "up" : "down") + std::to_string(i);
    contents.push_back(random_bytes(300 + 11 * i, 60 + i));
    transfers::Job job;
    job.upload = upload;
    job.name = name;
    job.local = ((upload ? local_.path() : got) / name).string();
    job.remote = root_ + "/" + name;
    job.move = true;
    if (upload) {
      write_file(job.local, contents.back());
    } else {
      put(job.remote, contents.back());
      job.size = contents.back().size();
    }
    jobs.push_back(std::move(job));
  }
  const std::vector<transfers::Job> sent = jobs;
  const Answer a = transfers::enqueue_all(sessions_, shell_, session_->id, std::move(jobs));
  ASSERT_TRUE(a.is_ok()) << a.failure().value_or("");
  const auto ids = a.value().get<std::vector<std::uint64_t>>();
  ASSERT_EQ(ids.size(), sent.size());
  const auto ended = [&](std::uint64_t id) -> std::string {
    for (auto& e : shell_.events())
      if (e.name == "xfer" && e.payload["id"] == id && e.payload["event"] != "started" &&
          e.payload["event"] != "progress")
        return e.payload["event"];
    return {};
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (auto id : ids)
    while (ended(id).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& job = sent[i];
    SCOPED_TRACE(job.name);
    EXPECT_EQ(ended(ids[i]), "done");
    if (job.upload) {
      EXPECT_EQ(get(job.remote), contents[i]);
      EXPECT_FALSE(fs::exists(job.local));
    } else {
      EXPECT_EQ(read_file(job.local), contents[i]);
      EXPECT_EQ(get(job.remote).front(), '<');  // gone from the server
    }
  }
  EXPECT_EQ(leftovers(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Servers, Move,
                         ::testing::Values("sftp", "ftp", "ftps", "proftpd", "pureftpd", "pyftpdlib", "s3"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
