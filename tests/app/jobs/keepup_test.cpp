// Keep-up end to end: a real local folder, the inotify watcher and an OpenSSH server on loopback.
#include "jobs/keepup.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/recording_shell.hpp"
#include "command/sessions.hpp"
#include "connect/connect.hpp"
#include "session/session_commands.hpp"
#include "support/ftp_server.hpp"
#include "support/harness.hpp"
#include "support/s3_server.hpp"
#include "support/ssh_server.hpp"

using namespace varnel_test;
using namespace std::chrono_literals;
namespace keepup = varnel_app::keepup;
using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Every entry below `dir` on the server, folders with a trailing "/"; none when a listing fails.
std::optional<std::set<std::string>> remote_entries(varnel_core::Transport& t, const std::string& dir,
                                                    const std::string& prefix = "") {
  auto listing = t.list_dir(dir);
  if (!listing) return std::nullopt;
  std::set<std::string> out;
  for (const auto& e : *listing) {
    const std::string rel = prefix + e.name;
    if (!e.is_dir) {
      out.insert(rel);
      continue;
    }
    out.insert(rel + "/");
    auto below = remote_entries(t, dir + "/" + e.name, rel + "/");
    if (!below) return std::nullopt;
    out.insert(below->begin(), below->end());
  }
  return out;
}

// Waits (bounded) until the server holds exactly `want` below `dir`; answers what it holds last.
std::set<std::string> wait_for_remote(const varnel_core::Credentials& creds, const std::string& dir,
                                      const std::set<std::string>& want) {
  auto t = varnel_core::transport::connect(creds);
  if (!t) return {"cannot connect: " + t.error().display()};
  std::set<std::string> seen;
  for (int i = 0; i < 1500; ++i) {
    if (auto now = remote_entries(**t, dir)) seen = std::move(*now);
    if (seen == want) break;
    std::this_thread::sleep_for(20ms);
  }
  return seen;
}

std::set<std::string> texts_of(const json& array) { return {array.begin(), array.end()}; }

// Names below a folder with their bytes; folders end in "/" and hold "".
using Contents = std::map<std::string, std::string>;

// What the server should hold of a local folder: its folders and files, links, pipes and sockets
// left out.
Contents local_contents(const fs::path& root) {
  Contents out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    const auto st = it->symlink_status();
    if (fs::is_directory(st)) out[rel + "/"] = "";
    if (fs::is_regular_file(st)) out[rel] = read_file(it->path());
  }
  return out;
}

// The server's names below `dir` with the bytes of each file; none when something fails.
std::optional<Contents> remote_contents(varnel_core::Transport& t, const std::string& dir) {
  auto names = remote_entries(t, dir);
  if (!names) return std::nullopt;
  TempDir scratch{"varnel-keepup-read-"};
  Contents out;
  for (const auto& n : *names) {
    if (n.back() == '/') {
      out[n] = "";
      continue;
    }
    if (!t.download(dir + "/" + n, scratch / "f")) return std::nullopt;
    out[n] = read_file(scratch / "f");
  }
  return out;
}

std::string difference(const Contents& want, const Contents& got) {
  std::string out;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end())
      out += "missing on the server: " + k + "\n";
    else if (it->second != v)
      out += "differs: " + k + "\n";
  }
  for (const auto& [k, v] : got)
    if (!want.count(k)) out += "only on the server: " + k + "\n";
  return out;
}

// Waits (bounded) until the server holds below `dir` exactly `want`, byte for byte; answers the
// difference seen last, empty when they are the same.
std::string wait_for_contents(const varnel_core::Credentials& creds, const std::string& dir, const Contents& want,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto t = varnel_core::transport::connect(creds);
  if (!t) return "cannot connect: " + t.error().display();
  std::set<std::string> names;
  for (const auto& [k, v] : want) names.insert(k);
  std::string diff = "nothing listed";
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    // Names first: reading every file on each look would keep the server busy.
    if (auto now = remote_entries(**t, dir); now && *now == names) {
      if (auto got = remote_contents(**t, dir)) {
        diff = difference(want, *got);
        if (diff.empty()) return diff;
      }
    } else if (now) {
      Contents listed;
      for (const auto& n : *now) listed[n] = want.count(n) ? want.at(n) : "";
      diff = difference(want, listed);
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return diff;
}

// The same for the folders and files of the local folder `root`.
std::string wait_for_same(const varnel_core::Credentials& creds, const std::string& dir, const fs::path& root) {
  return wait_for_contents(creds, dir, local_contents(root));
}

// `folders` folders of `files` files each below `root`, and the same on the server's side below
// `remote` (owned by the test user), older than the local copies so that nothing is sent again.
void make_twins(const fs::path& root, const fs::path& remote, int folders, int files) {
  for (int d = 0; d < folders; ++d) {
    const std::string dir = "d" + std::to_string(d);
    fs::create_directories(root / dir);
    fs::create_directories(remote / dir);
    for (int f = 0; f < files; ++f) {
      const std::string rel = dir + "/f" + std::to_string(f);
      write_file(remote / rel, rel);
      write_file(root / rel, rel);
    }
  }
  for (auto it = fs::recursive_directory_iterator(remote); it != fs::recursive_directory_iterator(); ++it)
    SshServer::give_to_user(it->path());
}

std::size_t count_below(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

class KeepUp : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = new RecordingShell();  // outlives the detached worker threads
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(shell_);
#endif
    remote_ = server_.make_user_dir("kept");
  }
  void TearDown() override { keepup::stop(std::nullopt); }

  // A session that holds only credentials, which is all keep-up uses.
  std::uint32_t add_session(varnel_core::Credentials creds) {
    auto s = std::make_shared<varnel_app::SessionState>(sessions_.take_id());
    s->creds = std::move(creds);
    sessions_.insert(s);
    return s->id;
  }

  varnel_app::Answer start(std::uint32_t session, bool mirror, bool sync_first, const std::string& exclude = "",
                           std::optional<std::string> local = std::nullopt) {
    keepup::StartArgs a{session, local.value_or(local_.path().string()), remote_.string(), mirror, sync_first, exclude,
                        tuning_};
    return keepup::start_keep_up(*shell_, sessions_, a);
  }

  // The "keepup" events as sent (keys in their order), once `n` of them have arrived (bounded).
  std::vector<std::string> keepup_events(std::size_t n, std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      out.clear();
      for (const auto& e : shell_->events())
        if (e.name == "keepup") out.push_back(e.text);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return out;
  }

  // The "applied" events after the first `from` "keepup" events, once `n` of them arrived (bounded).
  std::vector<json> applied_after(std::size_t from, std::size_t n) {
    std::vector<json> out;
    const auto end = std::chrono::steady_clock::now() + 30s;
    do {
      out.clear();
      const auto all = keepup_events(0, 0ms);
      for (std::size_t i = from; i < all.size(); ++i)
        if (json e = json::parse(all[i]); e["event"] == "applied") out.push_back(std::move(e));
      if (out.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return out;
  }

  // Waits (bounded) until the "applied" events after `from` together report `deleted`; answers what
  // they reported in all, each key once per report.
  std::multiset<std::string> deleted_after(std::size_t from, const std::multiset<std::string>& deleted) {
    std::multiset<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      seen.clear();
      for (const auto& e : applied_after(from, 0))
        for (const auto& d : e["deleted"]) seen.insert(d.get<std::string>());
      if (seen == deleted) break;
      std::this_thread::sleep_for(20ms);
    }
    return seen;
  }

  // Every "keepup" event so far, one a line: what a failed wait shows.
  std::string events_text() {
    std::string out;
    for (const auto& e : keepup_events(0, 0ms)) out += e + "\n";
    return out;
  }

  // Waits until the worker takes changes, its initial synchronisation (deletes included) being over:
  // a change answered says so.
  void wait_ready(const fs::path& local) {
    const auto from = keepup_events(0, 0ms).size();
    write_file(local / ".ready", std::to_string(from));
    ASSERT_EQ(applied_after(from, 1).size(), 1u) << events_text();
  }

  // Waits (bounded) until the "applied" events after `from` hold an error that `pred` accepts.
  template <class Pred>
  std::optional<std::string> error_after(std::size_t from, Pred pred) {
    for (int i = 0; i < 1500; ++i) {
      for (const auto& e : applied_after(from, 0))
        for (const auto& x : e["errors"])
          if (pred(x.get<std::string>())) return x.get<std::string>();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Waits (bounded) until an "applied" event after `from` tells of `rel` uploaded.
  bool uploaded_after(std::size_t from, const std::string& rel) {
    for (int i = 0; i < 1500; ++i) {
      for (const auto& e : applied_after(from, 0))
        for (const auto& u : e["uploaded"])
          if (u == rel) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Every error of the "applied" events after `from`, as often as each was told.
  std::multiset<std::string> errors_after(std::size_t from) {
    std::multiset<std::string> out;
    for (const auto& e : applied_after(from, 0))
      for (const auto& x : e["errors"]) out.insert(x.get<std::string>());
    return out;
  }

  // Starts a mirroring job on `root`, whose files the server holds already below `remote` (see
  // make_twins); answers once the job takes changes.
  void start_on_twins(const fs::path& root, const fs::path& remote, int folders, int files,
                      keepup::Tuning tuning = {}) {
    make_twins(root, remote, folders, files);
    const auto id = add_session(server_.credentials());
    keepup::StartArgs a{id, root.string(), remote.string(), true, false, "", std::move(tuning)};
    ASSERT_TRUE(keepup::start_keep_up(*shell_, sessions_, a).is_ok());
    wait_ready(root);
  }

  // The job stopped after the events before `from`, the server holds `count` entries below `remote`
  // as before, and no event told of a deletion.
  void expect_stopped_having_deleted_nothing(std::size_t from, const fs::path& remote, std::size_t count) {
    const auto events = keepup_events(from + 1, 60s);
    ASSERT_GT(events.size(), from) << events_text();
    EXPECT_EQ(json::parse(events.back())["event"], "stopped") << events_text();
    EXPECT_EQ(count_below(remote), count);
    EXPECT_EQ(deleted_after(0, {}), std::multiset<std::string>{});
  }

  std::string started_text(std::uint32_t session) {
    return "{\"event\":\"started\",\"session\":" + std::to_string(session) +
           ",\"local\":" + json(local_.path().string()).dump() + ",\"remote\":" + json(remote_.string()).dump() + "}";
  }

  SshServer server_;
  // Deletes wait a short quiet here: the tests of the quiet itself use the job's own.
  keepup::Tuning tuning_ = [] {
    keepup::Tuning t;
    t.delete_quiet = 1s;
    return t;
  }();
  varnel_app::Sessions sessions_;
  RecordingShell* shell_ = nullptr;
  TempDir local_{"varnel-keepup-"};
  fs::path remote_;
};

}  // namespace

TEST_F(KeepUp, InitialSyncBatchesStatusAndStop) {
  write_file(local_ / "a", "a1");
  fs::create_directories(local_ / "sub");
  write_file(local_ / "sub" / "b", "b1");
  write_file(remote_ / "stale", "x");
  SshServer::give_to_user(remote_ / "stale");
  const auto id = add_session(server_.credentials());
  ASSERT_TRUE(start(id, true, true).is_ok());
  EXPECT_EQ(keepup::keep_up_status().dump(), "{\"session\":" + std::to_string(id) +
                                                 ",\"local\":" + json(local_.path().string()).dump() +
                                                 ",\"remote\":" + json(remote_.string()).dump() + "}");
  // The initial synchronisation mirrors the folder, and tells what it deleted.
  auto events = keepup_events(2);
  ASSERT_EQ(events.size(), 2u) << events_text();
  EXPECT_EQ(events[0], started_text(id));
  EXPECT_EQ(events[1], "{\"event\":\"applied\",\"session\":" + std::to_string(id) +
                           ",\"uploaded\":[],\"deleted\":[\"stale\"],\"errors\":[]}");
  ASSERT_EQ(read_file(remote_ / "sub" / "b"), "b1");
  ASSERT_FALSE(fs::exists(remote_ / "stale"));
  write_file(local_ / "ready", "r");
  events = keepup_events(3);
  ASSERT_EQ(events.size(), 3u) << events_text();
  EXPECT_EQ(events[2], "{\"event\":\"applied\",\"session\":" + std::to_string(id) +
                           ",\"uploaded\":[\"ready\"],\"deleted\":[],\"errors\":[]}");

  // One burst of changes is one batch. The new entries are made beside the folder and moved in,
  // so the burst takes microseconds however busy the machine is. Its uploads go at once; its
  // delete waits until removals have been quiet.
  TempDir staging{"varnel-keepup-staging-"};
  write_file(staging / "c.txt", "c");
  fs::create_directories(staging / "docs");
  for (int i = 0; i < 3; ++i) write_file(staging / "docs" / ("f" + std::to_string(i)), "d");
  fs::rename(staging / "c.txt", local_ / "c.txt");
  fs::rename(staging / "docs", local_ / "docs");
  fs::remove(local_ / "a");
  events = keepup_events(5);
  ASSERT_EQ(events.size(), 5u) << events_text();
  EXPECT_EQ(events[3], "{\"event\":\"applied\",\"session\":" + std::to_string(id) +
                           ",\"uploaded\":[\"c.txt\",\"docs/\"],\"deleted\":[],\"errors\":[]}");
  EXPECT_EQ(events[4], "{\"event\":\"applied\",\"session\":" + std::to_string(id) +
                           ",\"uploaded\":[],\"deleted\":[\"a\"],\"errors\":[]}");
  EXPECT_EQ(read_file(remote_ / "docs" / "f2"), "d");
  EXPECT_FALSE(fs::exists(remote_ / "a"));

  keepup::stop_keep_up(*shell_);
  events = keepup_events(6);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[5], "{\"event\":\"stopped\",\"session\":" + std::to_string(id) + ",\"reason\":\"stopped\"}");
  EXPECT_TRUE(keepup::keep_up_status().is_null());
  // Nothing to stop: no event.
  keepup::stop_keep_up(*shell_);
  write_file(local_ / "after", "x");
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(keepup_events(7, 0ms).size(), 6u);
  EXPECT_FALSE(fs::exists(remote_ / "after"));
}

TEST_F(KeepUp, DeletionWithoutMirrorAloneSendsNothing) {
  write_file(local_ / "x", "x");
  const auto id = add_session(server_.credentials());
  ASSERT_TRUE(start(id, false, false).is_ok());
  fs::remove(local_ / "x");
  std::this_thread::sleep_for(1200ms);  // that batch has closed
  write_file(local_ / "y", "y");
  auto events = keepup_events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "{\"event\":\"applied\",\"session\":" + std::to_string(id) +
                           ",\"uploaded\":[\"y\"],\"deleted\":[],\"errors\":[]}");
}

// The kept folder itself goes away: the job stops and nothing is deleted on the server. A folder
// made at once in its place often gets the old inode number back, so that case runs several times.
TEST_F(KeepUp, RootGoneStopsTheJobAndDeletesNothing) {
  enum class Way { Deleted, Moved, DeletedAndMadeAgain };
  std::vector<Way> ways{Way::Deleted, Way::Moved};
  for (int i = 0; i < 6; ++i) ways.push_back(Way::DeletedAndMadeAgain);
  for (std::size_t run = 0; run < ways.size(); ++run) {
    const Way way = ways[run];
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir outer;
    const fs::path root = outer / "root";
    fs::create_directories(root / "sub");
    write_file(root / "sub" / "f", "f");
    write_file(root / "top", "t");
    fs::create_directories(remote_ / "sub");
    write_file(remote_ / "sub" / "f", "f");
    write_file(remote_ / "top", "t");
    write_file(remote_ / "keep", "k");
    for (const char* p : {"sub", "sub/f", "top", "keep"}) SshServer::give_to_user(remote_ / p);
    const auto id = add_session(server_.credentials());
    const auto before = keepup_events(0, 0ms).size();
    ASSERT_TRUE(start(id, true, false, "", root.string()).is_ok());
    if (way == Way::Moved) {
      fs::rename(root, outer / "elsewhere");
    } else {
      fs::remove_all(root);
      if (way == Way::DeletedAndMadeAgain) fs::create_directory(root);
    }
    auto events = keepup_events(before + 2);
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events.back(), "{\"event\":\"stopped\",\"session\":" + std::to_string(id) +
                                 ",\"reason\":" + json(root.string() + " was moved or deleted").dump() + "}");
    EXPECT_TRUE(keepup::keep_up_status().is_null());
    for (const char* p : {"sub/f", "top", "keep"}) EXPECT_TRUE(fs::exists(remote_ / p)) << p;
  }
}

TEST_F(KeepUp, StartRefusalsAndReplacement) {
  const auto one = add_session(server_.credentials());
  const auto two = add_session(server_.credentials());
  EXPECT_EQ(*start(99, false, false).failure(), "not connected");
  auto empty = std::make_shared<varnel_app::SessionState>(sessions_.take_id());
  sessions_.insert(empty);
  EXPECT_EQ(*start(empty->id, false, false).failure(), "not connected");

  ASSERT_TRUE(start(one, false, false).is_ok());
  write_file(local_ / "file", "");
  const std::string file = (local_ / "file").string();
  EXPECT_EQ(*start(two, false, false, "", file).failure(), file + " is not a folder");
  const std::string missing = (local_ / "missing").string();
  EXPECT_EQ(*start(two, false, false, "", missing).failure(), missing + " is not a folder");
  ASSERT_FALSE(keepup::keep_up_status().is_null());
  EXPECT_EQ(keepup::keep_up_status()["session"], one);  // still running

  // Starting for another session replaces the job without a "stopped" event.
  ASSERT_TRUE(start(two, false, false).is_ok());
  EXPECT_EQ(keepup::keep_up_status()["session"], two);
  auto events = keepup_events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], started_text(one));
  EXPECT_EQ(events[1], started_text(two));
}

TEST_F(KeepUp, WorkerFailuresEndTheJobWithTheirReason) {
  auto unreachable = server_.credentials();
  unreachable.port = free_port();
  const auto bad = add_session(unreachable);
  ASSERT_TRUE(start(bad, false, false).is_ok());
  auto events = keepup_events(2);
  ASSERT_EQ(events.size(), 2u);
  const json stopped = json::parse(events[1]);
  EXPECT_EQ(stopped["event"], "stopped");
  EXPECT_EQ(stopped["reason"].get<std::string>().rfind("couldn't connect: connection failed: ", 0), 0u)
      << stopped["reason"];
  EXPECT_TRUE(keepup::keep_up_status().is_null());

  // A remote folder below a file cannot be synchronised.
  write_file(local_ / "f", "f");
  write_file(remote_ / "plain", "");
  SshServer::give_to_user(remote_ / "plain");
  const auto good = add_session(server_.credentials());
  keepup::StartArgs a{good, local_.path().string(), (remote_ / "plain" / "sub").string(), false, true, "", {}};
  ASSERT_TRUE(keepup::start_keep_up(*shell_, sessions_, a).is_ok());
  events = keepup_events(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(json::parse(events[3])["reason"].get<std::string>().rfind("initial sync failed: ", 0), 0u) << events[3];
}

// A steady stream of changes does not hold a batch back past about three seconds.
TEST_F(KeepUp, SteadyStreamIsAppliedEveryFewSeconds) {
  const auto id = add_session(server_.credentials());
  ASSERT_TRUE(start(id, false, false).is_ok());
  const auto begin = std::chrono::steady_clock::now();
  std::size_t applied = 0;
  // The stream goes on for up to 30 s: a batch held back until the stream ends never arrives in it.
  for (int i = 0; i < 300 && applied == 0; ++i) {
    write_file(local_ / ("s" + std::to_string(i)), "x");
    std::this_thread::sleep_for(100ms);
    applied = keepup_events(2, 0ms).size() - 1;
  }
  ASSERT_EQ(applied, 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 2500ms);  // not cut short by the quiet window
}

TEST_F(KeepUp, DisconnectStopsOnlyItsSessionsJob) {
  const auto kept = add_session(server_.credentials());
  const auto other = add_session(server_.credentials());
  ASSERT_TRUE(start(kept, false, false).is_ok());
  // Another session's disconnect leaves the job alone and sends no "keepup" event.
  varnel_app::session::disconnect(sessions_, *shell_, other);
  EXPECT_EQ(keepup::keep_up_status()["session"], kept);
  varnel_app::session::disconnect(sessions_, *shell_, kept);
  auto events = keepup_events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "{\"event\":\"stopped\",\"reason\":\"disconnected\",\"session\":" + std::to_string(kept) + "}");
  EXPECT_TRUE(keepup::keep_up_status().is_null());
  EXPECT_FALSE(sessions_.get(kept));
  // Disconnecting again changes nothing and sends nothing.
  varnel_app::session::disconnect(sessions_, *shell_, kept);
  EXPECT_EQ(keepup_events(3, 200ms).size(), 2u);
}

// A folder made unreadable while the job runs, and a file changed in it: the job cannot tell whether
// they are still there, so it says so and the server keeps its copies. The job's threads start
// without root's power to read any folder.
TEST_F(KeepUp, AnUnreadableFolderKeepsItsServerCopy) {
  fs::create_directories(local_ / "locked");
  fs::create_directories(remote_ / "locked");
  for (const char* f : {"f1", "f2"}) {
    write_file(local_ / "locked" / f, f);
    write_file(remote_ / "locked" / f, f);
  }
  for (const char* p : {"locked", "locked/f1", "locked/f2"}) SshServer::give_to_user(remote_ / p);
  const auto id = add_session(server_.credentials());
  {
    WithoutReadOverride plain_user;
    ASSERT_TRUE(start(id, true, false).is_ok());
  }
  struct Reopen {
    fs::path p;
    ~Reopen() { fs::permissions(p, fs::perms::owner_all); }
  } reopen{local_ / "locked"};
  fs::permissions(local_ / "locked", fs::perms::none);
  auto applied = applied_after(1, 1);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0]["errors"], json::array({"io error: locked: folder upload failed: " +
                                               (local_ / "locked").string() + ": Permission denied (os error 13)"}));
  write_file(local_ / "locked" / "f1", "changed while locked");
  applied = applied_after(1, 2);
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[1]["errors"], json::array({"io error: locked/f1: Permission denied (os error 13)"}));
  for (const auto& e : applied) EXPECT_EQ(e["deleted"], json::array()) << e;
  EXPECT_EQ(read_file(remote_ / "locked" / "f1"), "f1");
  EXPECT_EQ(read_file(remote_ / "locked" / "f2"), "f2");
}

// A folder deleted and made again with other contents before the batch closes: the server ends with
// exactly its new contents.
TEST_F(KeepUp, AFolderReplacedInOneBatchEndsWithItsNewContents) {
  std::set<std::string> before{"dd/", "dd/sub/", "dd/sub/x", "top"};
  for (int i = 0; i < 5; ++i) before.insert("dd/old" + std::to_string(i));
  for (const auto& e : before) {
    if (e.back() == '/')
      fs::create_directories(local_ / e);
    else
      write_file(local_ / e, e);
  }
  const auto id = add_session(server_.credentials());
  ASSERT_TRUE(start(id, true, true).is_ok());
  ASSERT_EQ(wait_for_remote(server_.credentials(), remote_.string(), before), before);
  const auto from = keepup_events(0, 0ms).size();
  fs::remove_all(local_ / "dd");
  fs::create_directory(local_ / "dd");
  write_file(local_ / "dd" / "new", "n");
  const std::set<std::string> after{"dd/", "dd/new", "top"};
  EXPECT_EQ(wait_for_remote(server_.credentials(), remote_.string(), after), after);
  for (const auto& e : applied_after(from, 1)) EXPECT_EQ(e["errors"], json::array()) << e;
}

// Links that cannot be read as files (a link to a folder, a dangling one) are named in the errors,
// in the initial synchronisation and in later batches, and everything else is sent.
TEST_F(KeepUp, LinksThatAreNoFilesAreNamedAndTheRestIsSent) {
  write_file(local_ / "a", "a");
  fs::create_symlink("/etc", local_ / "etc");
  fs::create_symlink("nowhere", local_ / "dangling");
  const auto id = add_session(server_.credentials());
  ASSERT_TRUE(start(id, true, true).is_ok());
  const std::string missing = ": skipped, the link's target cannot be read: No such file or directory (os error 2)";
  auto applied = applied_after(1, 1);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(
      texts_of(applied[0]["errors"]),
      (std::set<std::string>{"io error: etc: skipped, the link points to a folder", "io error: dangling" + missing}));

  // A new folder with links inside, moved in at once, and a dangling link of its own.
  TempDir staging{"varnel-keepup-staging-"};
  fs::create_directories(staging / "new");
  for (int i = 0; i < 3; ++i) write_file(staging / "new" / ("f" + std::to_string(i)), "f");
  fs::create_symlink("/etc", staging / "new" / "etc");
  fs::create_symlink("nowhere", staging / "new" / "dangling");
  fs::rename(staging / "new", local_ / "new");
  fs::create_symlink("gone", local_ / "late");
  const std::set<std::string> want{"a", "new/", "new/f0", "new/f1", "new/f2"};
  EXPECT_EQ(wait_for_remote(server_.credentials(), remote_.string(), want), want);
  // Every report so far, the initial one included.
  std::set<std::string> uploaded, errors;
  for (int i = 0; i < 500 && errors.size() < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    uploaded.clear();
    errors.clear();
    for (const auto& e : applied_after(1, 0)) {
      for (const auto& u : e["uploaded"]) uploaded.insert(u.get<std::string>());
      for (const auto& x : e["errors"]) errors.insert(x.get<std::string>());
    }
  }
  EXPECT_EQ(uploaded, std::set<std::string>{"new/"});
  EXPECT_EQ(errors, (std::set<std::string>{"io error: etc: skipped, the link points to a folder",
                                           "io error: dangling" + missing, "io error: late" + missing,
                                           "io error: new/dangling" + missing,
                                           "io error: new/etc: skipped, the link points to a folder"}));
}

// A folder deleted, one moved away within the kept folder and a temporary file that never reached
// the server, on each kind of server: the folders go with everything in them (folder markers
// included), and only what was there is reported as deleted.
TEST_F(KeepUp, FoldersDeletedAndRenamedGoOnEveryServer) {
  auto ftp = FtpServer::start(FtpServer::Kind::Vsftpd);
  S3Server s3;
  struct Target {
    const char* name;
    varnel_core::Credentials creds;
    std::string root;
  };
  const std::vector<Target> targets = {
      {"sftp", server_.credentials(), remote_.string()},
      {"ftp", ftp->credentials(), ftp->make_folder("kept")},
      {"s3", s3.credentials(), "/kept"},
  };
  const std::set<std::string> before{"photos/",   "photos/p1.jpg", "photos/p2.jpg", "sub/",
                                     "sub/deep/", "sub/deep/x",    "sub/y",         "old/",
                                     "old/a",     "old/inner/",    "old/inner/b",   "top"};
  const std::set<std::string> after{"new/", "new/a", "new/inner/", "new/inner/b", "ready", "sub/", "sub/y", "top"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target.name);
    TempDir local{"varnel-keepup-"};
    for (const auto& e : before) {
      if (e.back() == '/')
        fs::create_directories(local / e);
      else
        write_file(local / e, e);
    }
    const auto id = add_session(target.creds);
    keepup::StartArgs a{id, local.path().string(), target.root, true, true, "", {}};
    ASSERT_TRUE(keepup::start_keep_up(*shell_, sessions_, a).is_ok());
    ASSERT_EQ(wait_for_remote(target.creds, target.root, before), before) << events_text();
    // The worker takes changes only once its initial synchronisation, deletes included, is over.
    auto from = keepup_events(0, 0ms).size();
    write_file(local / "ready", "r");
    ASSERT_EQ(applied_after(from, 1).size(), 1u) << events_text();
    from = keepup_events(0, 0ms).size();
    fs::remove_all(local / "photos");
    fs::remove_all(local / "sub" / "deep");
    fs::rename(local / "old", local / "new");
    write_file(local / "doc.txt~", "editor's temporary");
    fs::remove(local / "doc.txt~");
    EXPECT_EQ(wait_for_remote(target.creds, target.root, after), after) << events_text();
    EXPECT_EQ(deleted_after(from, {"old", "photos", "sub/deep"}),
              (std::multiset<std::string>{"old", "photos", "sub/deep"}))
        << events_text();
    keepup::stop(std::nullopt);
  }
}

// A folder renamed while the link keeps breaking (every connection is cut before a file has
// passed): the server keeps the old copy until the new one has arrived, and once the link is good
// again the failed batch is sent and the old copy goes.
TEST_F(KeepUp, AFolderRenamedOverAFlakyLinkIsSentOnceTheLinkHeals) {
  TcpProxy relay{server_.port()};
  auto creds = server_.credentials();
  creds.port = relay.port();
  fs::create_directories(local_ / "old");
  for (int i = 0; i < 30; ++i)
    write_file(local_ / "old" / ("f" + std::to_string(i)), random_bytes(100 * 1024, static_cast<std::uint32_t>(i + 1)));
  const Contents old_copy = local_contents(local_ / "old");
  const auto id = add_session(creds);
  ASSERT_TRUE(start(id, true, true).is_ok());
  ASSERT_EQ(wait_for_same(server_.credentials(), remote_.string(), local_.path()), "") << events_text();
  wait_ready(local_.path());
  const auto from = keepup_events(0, 0ms).size();
  relay.cut_after(40 * 1024);
  relay.cut_all();
  fs::rename(local_ / "old", local_ / "new");
  ASSERT_TRUE(error_after(from, [](const std::string&) { return true; })) << events_text();
  // The tries failed: the old copy is still there, whole.
  EXPECT_EQ(local_contents(remote_ / "old"), old_copy);
  relay.cut_after(0);
  EXPECT_EQ(wait_for_same(server_.credentials(), remote_.string(), local_.path()), "") << events_text();
  EXPECT_EQ(deleted_after(from, {"old"}), std::multiset<std::string>{"old"}) << events_text();
  for (const auto& e : errors_after(from)) EXPECT_EQ(e.find("gave up"), std::string::npos) << e;
}

// A removal slower than a batch's longest wait: 200 entries removed one by one over about 5 s, as
// a slow disk or a big tree makes "rm -rf" go. Removing the whole kept folder deletes nothing on
// the server, whatever it takes; removing a folder inside it deletes that folder on the server once
// the removal is over.
TEST_F(KeepUp, SlowRemovalsDeleteOnlyOnceTheyAreOver) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "the kept folder" : "a folder inside it");
    TempDir outer;
    const fs::path root = outer / "root";
    const fs::path doomed = whole ? root : root / "tree";
    for (int d = 0; d < 10; ++d)
      for (int f = 0; f < 19; ++f)
        write_file(doomed / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), std::to_string(d * 100 + f));
    write_file(root / "keep", "k");
    const fs::path remote = server_.make_user_dir(whole ? "slow-whole" : "slow-inner");
    const auto id = add_session(server_.credentials());
    keepup::StartArgs a{id, root.string(), remote.string(), true, true, "", {}};
    ASSERT_TRUE(keepup::start_keep_up(*shell_, sessions_, a).is_ok());
    ASSERT_EQ(wait_for_same(server_.credentials(), remote.string(), root), "") << events_text();
    wait_ready(root);
    const Contents before = local_contents(root);
    const auto from = keepup_events(0, 0ms).size();
    // The removal's own pace: files and folders deepest first, one every 25 ms.
    for (int d = 0; d < 10; ++d) {
      const fs::path dir = doomed / ("d" + std::to_string(d));
      for (int f = 0; f < 19; ++f) {
        fs::remove(dir / ("f" + std::to_string(f)));
        std::this_thread::sleep_for(25ms);
      }
      fs::remove(dir);
    }
    if (whole) {
      fs::remove(root / "keep");
      fs::remove(root / ".ready");
    }
    fs::remove(doomed);
    if (whole) {
      const auto events = keepup_events(from + 1);
      ASSERT_GT(events.size(), from) << events_text();
      EXPECT_EQ(events.back(), "{\"event\":\"stopped\",\"session\":" + std::to_string(id) +
                                   ",\"reason\":" + json(root.string() + " was moved or deleted").dump() + "}");
      EXPECT_EQ(wait_for_contents(server_.credentials(), remote.string(), before, 1s), "");
      EXPECT_EQ(deleted_after(from, {}), std::multiset<std::string>{});
    } else {
      EXPECT_EQ(wait_for_same(server_.credentials(), remote.string(), root), "") << events_text();
      EXPECT_EQ(deleted_after(from, {"tree"}), std::multiset<std::string>{"tree"}) << events_text();
    }
    keepup::stop(std::nullopt);
  }
}

// Entries that are no files are passed over, never opened and named once, and their server copies
// stay: a pipe, a socket, an editor's dangling lock link made again at each edit, a folder replaced
// by a link to an empty folder, and one replaced by a link to a disk that is not there.
TEST_F(KeepUp, EntriesPassedOverAreNamedOnceNeverOpenedAndKeptOnTheServer) {
  for (const char* f : {"photos/p1", "photos/p2", "disk/d1", "doc"}) write_file(local_ / f, f);
  const auto id = add_session(server_.credentials());
  ASSERT_TRUE(start(id, true, true).is_ok());
  ASSERT_EQ(wait_for_same(server_.credentials(), remote_.string(), local_.path()), "") << events_text();
  wait_ready(local_.path());
  Contents want = local_contents(local_.path());
  const auto from = keepup_events(0, 0ms).size();

  TempDir elsewhere;
  fs::create_directory(elsewhere / "empty");
  ASSERT_EQ(::mkfifo((local_ / "pipe").c_str(), 0644), 0);
  struct Socket {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ~Socket() { ::close(fd); }
  } sock;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (local_ / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::remove_all(local_ / "photos");
  fs::create_directory_symlink(elsewhere / "empty", local_ / "photos");
  fs::remove_all(local_ / "disk");
  fs::create_directory_symlink("/media/varnel-no-such-disk", local_ / "disk");
  const std::string dangling = ": skipped, the link's target cannot be read: No such file or directory (os error 2)";
  const std::multiset<std::string> named{"io error: .#doc" + dangling, "io error: disk" + dangling,
                                         "io error: photos: skipped, the link points to a folder",
                                         "io error: pipe: skipped, a device, pipe or socket is not copied",
                                         "io error: sock: skipped, a device, pipe or socket is not copied"};
  // Three edits of doc, each with the editor's lock link made before and removed after.
  for (int i = 0; i < 3; ++i) {
    fs::create_symlink("user@host." + std::to_string(1000 + i), local_ / ".#doc");
    if (i == 0) {
      ASSERT_TRUE(error_after(from, [](const std::string& e) { return e.find(".#doc") != e.npos; }));
    }
    write_file(local_ / "doc", "edit " + std::to_string(i));
    fs::remove(local_ / ".#doc");
    const auto now = keepup_events(0, 0ms).size();
    write_file(local_ / ("after" + std::to_string(i)), "a");
    ASSERT_EQ(applied_after(now, 1).size(), 1u) << events_text();
  }
  EXPECT_EQ(errors_after(from), named) << events_text();
  want["doc"] = "edit 2";
  for (const char* f : {"after0", "after1", "after2"}) want[f] = "a";
  EXPECT_EQ(wait_for_contents(server_.credentials(), remote_.string(), want), "") << events_text();
}

// A file that becomes a folder and a folder that becomes a file within one batch, on each kind of
// server: the old entry goes first, the server ends equal to the local folder, and a restart with
// sync first and mirror then works.
TEST_F(KeepUp, TypeChangesWithinOneBatchOnEveryServer) {
  auto ftp = FtpServer::start(FtpServer::Kind::Vsftpd);
  S3Server s3;
  struct Target {
    const char* name;
    varnel_core::Credentials creds;
    std::string root;
  };
  const std::vector<Target> targets = {
      {"sftp", server_.credentials(), remote_.string()},
      {"ftp", ftp->credentials(), ftp->make_folder("kept")},
      {"s3", s3.credentials(), "/kept"},
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target.name);
    TempDir local{"varnel-keepup-"};
    for (const char* f : {"f", "d/x", "d/sub/y", "other"}) write_file(local / f, f);
    const auto id = add_session(target.creds);
    keepup::StartArgs a{id, local.path().string(), target.root, true, true, "", {}};
    ASSERT_TRUE(keepup::start_keep_up(*shell_, sessions_, a).is_ok());
    ASSERT_EQ(wait_for_same(target.creds, target.root, local.path()), "") << events_text();
    wait_ready(local.path());
    auto from = keepup_events(0, 0ms).size();
    // Made beside the folder and moved in, so both changes fall into one batch.
    TempDir staging{"varnel-keepup-staging-"};
    write_file(staging / "f" / "inside", "now a folder");
    write_file(staging / "d", "now a file");
    fs::remove(local / "f");
    fs::rename(staging / "f", local / "f");
    fs::remove_all(local / "d");
    fs::rename(staging / "d", local / "d");
    EXPECT_EQ(wait_for_same(target.creds, target.root, local.path()), "") << events_text();
    EXPECT_EQ(errors_after(from), std::multiset<std::string>{}) << events_text();

    keepup::stop(std::nullopt);
    from = keepup_events(0, 0ms).size();
    ASSERT_TRUE(keepup::start_keep_up(*shell_, sessions_, a).is_ok());
    wait_ready(local.path());
    for (const auto& e : keepup_events(0, 0ms)) EXPECT_EQ(e.find("initial sync failed"), std::string::npos) << e;
    EXPECT_EQ(wait_for_same(target.creds, target.root, local.path()), "") << events_text();
    keepup::stop(std::nullopt);
  }
}

// The server stopped while files change, then started again: the job says that it waits, keeps
// what it could not send and sends it once the server answers.
TEST_F(KeepUp, ChangesDuringAnOutageAreSentWhenTheServerIsBack) {
  for (const char* f : {"a", "c", "sub/b"}) write_file(local_ / f, f);
  const auto id = add_session(server_.credentials());
  ASSERT_TRUE(start(id, true, true).is_ok());
  ASSERT_EQ(wait_for_same(server_.credentials(), remote_.string(), local_.path()), "") << events_text();
  wait_ready(local_.path());
  const auto from = keepup_events(0, 0ms).size();
  server_.stop();
  write_file(local_ / "a", "changed while the server was away");
  write_file(local_ / "new" / "n", "new");
  fs::remove(local_ / "c");
  write_file(local_ / "sub" / "b2", "b2");
  const auto waiting =
      error_after(from, [](const std::string& e) { return e.rfind("waiting for the server", 0) == 0; });
  ASSERT_TRUE(waiting) << events_text();
  server_.restart();
  EXPECT_EQ(wait_for_same(server_.credentials(), remote_.string(), local_.path()), "") << events_text();
  EXPECT_EQ(deleted_after(from, {"c"}), std::multiset<std::string>{"c"}) << events_text();
  EXPECT_EQ(errors_after(from), std::multiset<std::string>{*waiting}) << events_text();
}

namespace {

// Holds a watcher's thread before its next read while closed, so that its queue fills.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;

  void set(bool c) {
    {
      std::lock_guard lock(mutex);
      closed = c;
    }
    cv.notify_all();
  }
  // The watcher may outlive the test's own hold on the gate.
  static std::function<void()> hook(std::shared_ptr<Gate> gate) {
    return [gate] {
      std::unique_lock lock(gate->mutex);
      gate->cv.wait_for(lock, 60s, [&] { return !gate->closed; });
    };
  }
};

}  // namespace

// The whole kept folder removed slowly, with a pause at a chosen point: after half of its folders,
// with only empty folders left, and with nothing left but the folder itself. However long the pause
// (shorter than the quiet the deletes wait for), nothing is deleted on the server and the job stops.
TEST_F(KeepUp, SlowRemovalsOfTheRootWithPausesDeleteNothing) {
  enum class At { HalfTheFolders, OnlyEmptyFoldersLeft, OnlyTheRootLeft };
  const std::vector<std::pair<std::chrono::milliseconds, At>> cases = {
      {700ms, At::HalfTheFolders}, {2s, At::OnlyEmptyFoldersLeft}, {5s, At::OnlyTheRootLeft}};
  for (const auto& [pause, at] : cases) {
    SCOPED_TRACE("pause " + std::to_string(pause.count()) + " ms at " + std::to_string(static_cast<int>(at)));
    TempDir outer;
    const fs::path root = outer / "root";
    const fs::path remote = server_.make_user_dir("paused" + std::to_string(pause.count()));
    start_on_twins(root, remote, 10, 5);
    const std::size_t before = count_below(remote);
    const auto from = keepup_events(0, 0ms).size();
    fs::remove(root / ".ready");
    for (int d = 0; d < 10; ++d) {
      if (d == 5 && at == At::HalfTheFolders) std::this_thread::sleep_for(pause);
      for (int f = 0; f < 5; ++f) fs::remove(root / ("d" + std::to_string(d)) / ("f" + std::to_string(f)));
    }
    if (at == At::OnlyEmptyFoldersLeft) std::this_thread::sleep_for(pause);
    for (int d = 0; d < 10; ++d) fs::remove(root / ("d" + std::to_string(d)));
    if (at == At::OnlyTheRootLeft) std::this_thread::sleep_for(pause);
    fs::remove(root);
    expect_stopped_having_deleted_nothing(from, remote, before);
    EXPECT_EQ(json::parse(keepup_events(0, 0ms).back())["reason"], root.string() + " was moved or deleted");
    keepup::stop(std::nullopt);
  }
}

// "rm -rf" of a kept folder of 100,000 files: far more removals than the system's queue holds (it overflows) and
// longer than a batch's longest wait. Nothing is deleted on the server.
TEST_F(KeepUp, RmRfOfALargeRootDeletesNothing) {
  TempDir outer;
  const fs::path root = outer / "root";
  const fs::path remote = server_.make_user_dir("large");
  start_on_twins(root, remote, 200, 500);
  const std::size_t before = count_below(remote);
  const auto from = keepup_events(0, 0ms).size();
  ASSERT_EQ(std::system(("rm -rf " + root.string()).c_str()), 0);
  expect_stopped_having_deleted_nothing(from, remote, before);
}

// The watcher's queue overflows while the kept folder is being removed (its thread held while a
// part goes): the rescan's deletes wait like every other, and the removal's end stops the job with
// nothing deleted on the server.
TEST_F(KeepUp, AnOverflowDuringASlowRemovalDeletesNothing) {
  TempDir outer;
  const fs::path root = outer / "root";
  auto gate = std::make_shared<Gate>();
  keepup::Tuning tuning;
  tuning.watch.queue = 16;
  tuning.watch.before_read = Gate::hook(gate);
  start_on_twins(root, remote_, 10, 5, tuning);
  const std::size_t before = count_below(remote_);
  auto from = keepup_events(0, 0ms).size();
  gate->set(true);
  for (int d = 0; d < 4; ++d) fs::remove_all(root / ("d" + std::to_string(d)));
  gate->set(false);
  // Once a change made after the overflow is answered, the rescan is over.
  write_file(root / "marker", "m");
  ASSERT_TRUE(uploaded_after(from, "marker")) << events_text();
  EXPECT_EQ(count_below(remote_), before + 1);
  std::this_thread::sleep_for(2s);  // the removal pauses
  from = keepup_events(0, 0ms).size();
  ASSERT_EQ(std::system(("rm -rf " + root.string()).c_str()), 0);
  expect_stopped_having_deleted_nothing(from, remote_, before + 1);
}

// After an overflow with nothing removed for good, the rescan's deletes come once the folder has
// been quiet, and each is told.
TEST_F(KeepUp, AnOverflowsDeletesComeOnceQuietAndAreTold) {
  auto gate = std::make_shared<Gate>();
  keepup::Tuning tuning;
  tuning.watch.queue = 8;
  tuning.watch.before_read = Gate::hook(gate);
  tuning.delete_quiet = 1s;
  start_on_twins(local_.path(), remote_, 4, 5, tuning);
  const auto from = keepup_events(0, 0ms).size();
  gate->set(true);
  fs::remove_all(local_ / "d1");
  fs::remove_all(local_ / "d2");
  gate->set(false);
  EXPECT_EQ(wait_for_same(server_.credentials(), remote_.string(), local_.path()), "") << events_text();
  EXPECT_EQ(deleted_after(from, {"d1", "d2"}), (std::multiset<std::string>{"d1", "d2"})) << events_text();
}

// One name the FTP server cannot take is named once and passed over; files deleted in a later
// batch are deleted on the server and told, and nothing is given up.
TEST_F(KeepUp, ARefusedNameHoldsBackNoLaterDeletes) {
  auto ftp = FtpServer::start(FtpServer::Kind::Vsftpd);
  const std::string root = ftp->make_folder("kept");
  for (const char* f : {"x1", "x2", "x3"}) {
    write_file(local_ / f, f);
    ftp->put_file(std::string("kept/") + f, f);
  }
  const auto id = add_session(ftp->credentials());
  keepup::StartArgs a{id, local_.path().string(), root, true, false, "", {}};
  a.tuning.delete_quiet = 1s;
  ASSERT_TRUE(keepup::start_keep_up(*shell_, sessions_, a).is_ok());
  wait_ready(local_.path());
  const auto from = keepup_events(0, 0ms).size();
  write_file(local_ / "bad\nname", "b");
  ASSERT_TRUE(error_after(from, [](const std::string& e) { return e.find("CR, LF and NUL") != e.npos; }))
      << events_text();
  for (const char* f : {"x1", "x2", "x3"}) fs::remove(local_ / f);
  EXPECT_EQ(deleted_after(from, {"x1", "x2", "x3"}), (std::multiset<std::string>{"x1", "x2", "x3"})) << events_text();
  const std::set<std::string> want{".ready"};
  EXPECT_EQ(wait_for_remote(ftp->credentials(), root, want), want);
  std::size_t named = 0;
  for (const auto& e : errors_after(from)) {
    EXPECT_EQ(e.find("gave up"), std::string::npos) << e;
    named += e.find("bad") != std::string::npos;
  }
  EXPECT_EQ(named, 1u) << events_text();
}

// "Synchronize first" beside a name the server refuses: the synchronisation names it, sends the
// rest, and the job runs, at each start.
TEST_F(KeepUp, SynchronizeFirstBesideARefusedNameRuns) {
  auto ftp = FtpServer::start(FtpServer::Kind::Vsftpd);
  const std::string root = ftp->make_folder("kept");
  write_file(local_ / "bad\nname", "b");
  write_file(local_ / "good", "g");
  const auto id = add_session(ftp->credentials());
  keepup::StartArgs a{id, local_.path().string(), root, true, true, "", {}};
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    const auto from = keepup_events(0, 0ms).size();
    ASSERT_TRUE(keepup::start_keep_up(*shell_, sessions_, a).is_ok());
    if (start == 0) {
      ASSERT_TRUE(error_after(from, [](const std::string& e) {
        return e.find("bad") != e.npos && e.find("CR, LF and NUL") != e.npos;
      })) << events_text();
    }
    wait_ready(local_.path());
    EXPECT_FALSE(keepup::keep_up_status().is_null());
    for (const auto& e : keepup_events(0, 0ms)) EXPECT_EQ(e.find("initial sync failed"), std::string::npos) << e;
    const std::set<std::string> want{".ready", "good"};
    EXPECT_EQ(wait_for_remote(ftp->credentials(), root, want), want);
    keepup::stop(std::nullopt);
  }
}

// The server's disk is full for longer than the tries before the longest interval: the job says
// which entries are not on the server and why, never gives up, and once there is room again
// everything arrives. The server's folder is a small file system of its own.
TEST_F(KeepUp, AFullServerDiskThenRoomAgainEverythingArrives) {
  const fs::path small = remote_ / "small";
  fs::create_directory(small);
  if (std::system(("mount -t tmpfs -o size=256k,mode=0777 varnel-test " + small.string() + " 2>/dev/null").c_str()) !=
      0)
    GTEST_SKIP() << "cannot mount a small file system here";
  struct Unmount {
    fs::path p;
    ~Unmount() { (void)std::system(("umount -l " + p.string()).c_str()); }
  } unmount{small};
  // Filled to the last block.
  {
    std::ofstream fill(small / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size()) && fill.flush()) {
    }
  }
  const auto id = add_session(server_.credentials());
  keepup::StartArgs a{id, local_.path().string(), small.string(), false, false, "", {}};
  a.tuning.retry_first = 50ms;
  a.tuning.retry_max = 200ms;
  ASSERT_TRUE(keepup::start_keep_up(*shell_, sessions_, a).is_ok());
  const auto from = keepup_events(0, 0ms).size();
  TempDir staging{"varnel-keepup-staging-"};
  for (int i = 0; i < 8; ++i)
    write_file(staging / ("f" + std::to_string(i)), random_bytes(16 * 1024, static_cast<std::uint32_t>(i + 1)));
  for (int i = 0; i < 8; ++i) fs::rename(staging / ("f" + std::to_string(i)), local_ / ("f" + std::to_string(i)));
  const auto refused = error_after(from, [](const std::string& e) { return e.find("disk full or quota?") != e.npos; });
  EXPECT_TRUE(refused) << events_text();
  // The longest interval reached: told once, and still tried.
  ASSERT_TRUE(error_after(from, [](const std::string& e) { return e.find("tried again every 200 ms") != e.npos; }))
      << events_text();
  std::this_thread::sleep_for(1s);  // several tries at the longest interval
  fs::remove(small / "filler");
  Contents want = local_contents(local_.path());
  EXPECT_EQ(wait_for_contents(server_.credentials(), small.string(), want), "") << events_text();
  for (const auto& e : errors_after(from)) EXPECT_EQ(e.find("gave up"), std::string::npos) << e;
}

// New folders beyond the watch limit while the job runs: the job stops and names the folder and the
// limit, rather than mirror part of the folder without a word.
TEST_F(KeepUp, TheWatchLimitReachedWhileRunningStopsTheJobWithTheReason) {
  fs::create_directories(local_ / "a");
  const auto id = add_session(server_.credentials());
  keepup::StartArgs a{id, local_.path().string(), remote_.string(), false, false, "", {}};
  a.tuning.watch.max_watches = 3;
  ASSERT_TRUE(keepup::start_keep_up(*shell_, sessions_, a).is_ok());
  const auto from = keepup_events(0, 0ms).size();
  TempDir staging{"varnel-keepup-staging-"};
  fs::create_directories(staging / "new" / "x" / "y");
  write_file(staging / "new" / "x" / "y" / "f", "f");
  fs::rename(staging / "new", local_ / "new");
  const auto events = keepup_events(from + 1);
  ASSERT_GT(events.size(), from) << events_text();
  const json last = json::parse(events.back());
  EXPECT_EQ(last["event"], "stopped") << events_text();
  EXPECT_EQ(last["reason"], "can't watch " + (local_ / "new" / "x").string() +
                                ": the limit of 3 watched folders is reached; changes there would not reach the server")
      << events_text();
  EXPECT_TRUE(keepup::keep_up_status().is_null());
}

// Someone put a folder on the server where the local file is: the next change of the file removes
// that folder with its contents, and the report tells of the deletion.
TEST_F(KeepUp, AServerFolderInPlaceOfALocalFileIsToldAsDeleted) {
  write_file(local_ / "doc", "v1");
  fs::create_directories(remote_ / "doc" / "inner");
  write_file(remote_ / "doc" / "inner" / "x", "x");
  for (const char* p : {"doc", "doc/inner", "doc/inner/x"}) SshServer::give_to_user(remote_ / p);
  const auto id = add_session(server_.credentials());
  ASSERT_TRUE(start(id, true, false).is_ok());
  const auto from = keepup_events(0, 0ms).size();
  write_file(local_ / "doc", "v2");
  auto applied = applied_after(from, 1);
  ASSERT_EQ(applied.size(), 1u) << events_text();
  EXPECT_EQ(applied[0]["deleted"], json::array({"doc"})) << events_text();
  EXPECT_EQ(applied[0]["uploaded"], json::array({"doc"})) << events_text();
  EXPECT_EQ(read_file(remote_ / "doc"), "v2");
}

// The kept folder's parent renamed (a backup) and the project made again at the old path: the job
// notices that its folder is not the one it started on, stops and says why; the server keeps all.
TEST_F(KeepUp, TheRootsParentRenamedAndTheProjectMadeAgainStopsTheJob) {
  TempDir outer;
  const fs::path root = outer / "work" / "project";
  fs::create_directories(root);
  write_file(root / "a", "a");
  write_file(remote_ / "a", "a");
  SshServer::give_to_user(remote_ / "a");
  const auto id = add_session(server_.credentials());
  keepup::StartArgs a{id, root.string(), remote_.string(), true, false, "", {}};
  ASSERT_TRUE(keepup::start_keep_up(*shell_, sessions_, a).is_ok());
  wait_ready(root);
  const auto from = keepup_events(0, 0ms).size();
  fs::rename(outer / "work", outer / "work.bak");
  fs::create_directories(root);
  write_file(root / "b", "b");
  const auto events = keepup_events(from + 1);
  ASSERT_GT(events.size(), from) << events_text();
  EXPECT_EQ(events.back(), "{\"event\":\"stopped\",\"session\":" + std::to_string(id) +
                               ",\"reason\":" + json(root.string() + " was moved or deleted").dump() + "}");
  EXPECT_TRUE(keepup::keep_up_status().is_null());
  EXPECT_EQ(read_file(remote_ / "a"), "a");
  EXPECT_FALSE(fs::exists(remote_ / "b"));
}
