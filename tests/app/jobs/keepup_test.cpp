// Keep-up end to end: a real local folder, the inotify watcher and an OpenSSH server on loopback.
#include "jobs/keepup.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/recording_shell.hpp"
#include "command/sessions.hpp"
#include "session/session_commands.hpp"
#include "support/harness.hpp"
#include "support/ssh_server.hpp"

using namespace varnel_test;
using namespace std::chrono_literals;
namespace keepup = varnel_app::keepup;
using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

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
    keepup::StartArgs a{session, local.value_or(local_.path().string()), remote_.string(), mirror, sync_first, exclude};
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

  std::string started_text(std::uint32_t session) {
    return "{\"event\":\"started\",\"session\":" + std::to_string(session) +
           ",\"local\":" + json(local_.path().string()).dump() + ",\"remote\":" + json(remote_.string()).dump() + "}";
  }

  SshServer server_;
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
  // The initial synchronisation mirrors the folder.
  for (int i = 0; i < 1500 && (fs::exists(remote_ / "stale") || !fs::exists(remote_ / "sub" / "b")); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(read_file(remote_ / "sub" / "b"), "b1");
  ASSERT_FALSE(fs::exists(remote_ / "stale"));

  // One burst of changes is one batch. The new entries are made beside the folder and moved in,
  // so the burst takes microseconds however busy the machine is.
  TempDir staging{"varnel-keepup-staging-"};
  write_file(staging / "c.txt", "c");
  fs::create_directories(staging / "docs");
  for (int i = 0; i < 3; ++i) write_file(staging / "docs" / ("f" + std::to_string(i)), "d");
  fs::rename(staging / "c.txt", local_ / "c.txt");
  fs::rename(staging / "docs", local_ / "docs");
  fs::remove(local_ / "a");
  auto events = keepup_events(2, 30s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], started_text(id));
  EXPECT_EQ(events[1], "{\"event\":\"applied\",\"session\":" + std::to_string(id) +
                           ",\"uploaded\":[\"c.txt\",\"docs/\"],\"deleted\":[\"a\"],\"errors\":[]}");
  EXPECT_EQ(read_file(remote_ / "docs" / "f2"), "d");
  EXPECT_FALSE(fs::exists(remote_ / "a"));

  keepup::stop_keep_up(*shell_);
  events = keepup_events(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], "{\"event\":\"stopped\",\"session\":" + std::to_string(id) + ",\"reason\":\"stopped\"}");
  EXPECT_TRUE(keepup::keep_up_status().is_null());
  // Nothing to stop: no event.
  keepup::stop_keep_up(*shell_);
  write_file(local_ / "after", "x");
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(keepup_events(4, 0ms).size(), 3u);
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

// The kept folder itself goes away: the job stops and nothing is deleted on the server.
TEST_F(KeepUp, RootGoneStopsTheJobAndDeletesNothing) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "deleted");
    TempDir outer;
    const fs::path root = outer / "root";
    fs::create_directories(root / "sub");
    write_file(root / "sub" / "f", "f");
    write_file(remote_ / "keep", "k");
    SshServer::give_to_user(remote_ / "keep");
    const auto id = add_session(server_.credentials());
    const auto before = keepup_events(0, 0ms).size();
    ASSERT_TRUE(start(id, true, false, "", root.string()).is_ok());
    if (moved)
      fs::rename(root, outer / "elsewhere");
    else
      fs::remove_all(root);
    auto events = keepup_events(before + 2);
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events.back(), "{\"event\":\"stopped\",\"session\":" + std::to_string(id) +
                                 ",\"reason\":" + json(root.string() + " was moved or deleted").dump() + "}");
    EXPECT_TRUE(keepup::keep_up_status().is_null());
    EXPECT_TRUE(fs::exists(remote_ / "keep"));
  }
}

TEST_F(KeepUp, StartRefusalsAndReplacement) {
  const auto one = add_session(server_.credentials());
  const auto two = add_session(server_.credentials());
  EXPECT_EQ(*start(99, false, false).failure, "not connected");
  auto empty = std::make_shared<varnel_app::SessionState>(sessions_.take_id());
  sessions_.insert(empty);
  EXPECT_EQ(*start(empty->id, false, false).failure, "not connected");

  ASSERT_TRUE(start(one, false, false).is_ok());
  write_file(local_ / "file", "");
  const std::string file = (local_ / "file").string();
  EXPECT_EQ(*start(two, false, false, "", file).failure, file + " is not a folder");
  const std::string missing = (local_ / "missing").string();
  EXPECT_EQ(*start(two, false, false, "", missing).failure, missing + " is not a folder");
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
  keepup::StartArgs a{good, local_.path().string(), (remote_ / "plain" / "sub").string(), false, true, ""};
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
