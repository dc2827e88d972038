// The transfer queue against a real sshd, with a TCP proxy to count and slow connections.
#include "transfers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "recording_shell.hpp"
#include "sessions.hpp"
#include "support/harness.hpp"
#include "support/ssh_server.hpp"

namespace {

using namespace varnel_app;
using namespace varnel_test;
using nlohmann::json;

// Compares dumped text instead of parsed values, because parsed JSON objects compare equal
// whatever the order of their keys. The Started case gives eight values and no total, yet the text
// must carry "total":0 between upload and local.
TEST(TransferEvents, KeysInTheirOrder) {
  using namespace transfers;
  const std::pair<Evt, std::string> cases[] = {
      {Started{1, 7, "a.txt", true, "/l/a.txt", "/r/a.txt", false, 2},
       R"({"event":"started","session":1,"id":7,"name":"a.txt","upload":true,"total":0,"local":"/l/a.txt",)"
       R"("remote":"/r/a.txt","is_dir":false,"overwrite":2})"},
      {ProgressEvt{1, 7, 524288, 1048576}, R"({"event":"progress","session":1,"id":7,"done":524288,"total":1048576})"},
      {Done{2, 3, "b", false}, R"({"event":"done","session":2,"id":3,"name":"b","upload":false})"},
      {Failed{2, 3, "not connected"}, R"({"event":"failed","session":2,"id":3,"message":"not connected"})"},
      {Cancelled{4, 5}, R"({"event":"cancelled","session":4,"id":5})"},
  };
  for (const auto& [evt, text] : cases) EXPECT_EQ(to_json(evt).dump(), text);
}

// Each row sets the mark, makes one report and checks both the sleep and the new mark. The sleep
// is new bytes * 1000000 / (kbs * 1024), rounded down: 524288 bytes at 100 gives 5120000
// microseconds, and 1 byte at 1 gives 976.
TEST(TransferLimiter, SleepArithmetic) {
  struct Case {
    std::uint64_t last, done, kbs, sleep_us, last_after;
  };
  // With MAX for both values the numerator and the divisor each stop at MAX, so the quotient is 1.
  // With MAX / 1000 bytes only the numerator does, which leaves MAX / 1024.
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {0, 524288, 100, 5'120'000, 524288},         // 512 KiB at 100 KiB/s
      {524288, 1048576, 100, 5'120'000, 1048576},  // only the new bytes count
      {0, 524288, 0, 0, 524288},                   // no limit: the mark still follows
      {524288, 524288, 100, 0, 524288},            // not above the mark
      {1048576, 524288, 100, 0, 524288},           // a count that went down moves the mark only
      {0, 1, 1, 976, 1},                           // 1 byte at 1 KiB/s
      {0, MAX, MAX, 1, MAX},                       // both sides saturate instead of overflowing
      {0, MAX / 1000, 1, MAX / 1024, MAX / 1000},  // numerator saturates
  };
  for (const auto& c : cases) {
    transfers::Limiter l{c.last};
    EXPECT_EQ(l.on_report(c.done, c.kbs), c.sleep_us) << c.last << " " << c.done << " " << c.kbs;
    // The mark has to follow even when no sleep is due. If it stayed behind while there was no
    // limit, a limit switched on later would charge for bytes sent long before.
    EXPECT_EQ(l.last, c.last_after);
  }
}

// Zero stands for "not set" and gives 2, a value in range passes through, and one above the cap is
// cut to the cap.
TEST(TransferLimits, DefaultAndCap) {
  EXPECT_EQ(transfers::effective_limit(0), 2u);
  EXPECT_EQ(transfers::effective_limit(4), 4u);
  EXPECT_EQ(transfers::effective_limit(1000), transfers::MAX_PARALLEL_CAP);
}

class TransferQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    // The proxy needs the server's port, so it is made here and not in a member initialiser.
    proxy_ = std::make_unique<TcpProxy>(server_.port());
    remote_ = server_.make_user_dir("remote");
  }
  void TearDown() override {
    // Keeps the queue's inner state alive after the session is dropped, so that its worker count
    // can still be read below. It stays null when the test never opened a session.
    const auto inner = session_ ? session_->transfer_manager->inner() : nullptr;
    // The session leaves the table before the fixture's own reference is released. The wait that
    // follows is bounded at 600 rounds of 50 ms, about 30 seconds, and then the count must be 0.
    if (session_) sessions_.remove(session_->id);
    session_.reset();
    // Closing the queue ends its workers; they must be gone before the shell.
    for (int i = 0; inner && inner->active.load() > 0 && i < 600; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (inner) {
      EXPECT_EQ(inner->active.load(), 0u);
    }
  }

  void open_session() {
    session_ = std::make_shared<SessionState>(sessions_.take_id());
    // The parallel limit is read once here, so a test that wants another limit at construction
    // must call set_max_parallel before open_session.
    session_->transfer_manager =
        std::make_shared<transfers::TransferManager>(session_->id, sessions_.max_parallel.load());
    sessions_.insert(session_);
    auto creds = server_.credentials();
    // Replaces the server's port with the proxy's. Otherwise the workers would go straight to the
    // server, and the connection counts, throttling and refusals would have no effect on them.
    creds.port = proxy_->port();
    session_->transfer_manager->store_creds(creds);
  }

  std::uint64_t enqueue(bool upload, const fs::path& local, const fs::path& remote, bool is_dir = false) {
    json args = {{"sessionId", session_->id},         {"upload", upload},        {"isDir", is_dir},
                 {"name", local.filename().string()}, {"local", local.string()}, {"remote", remote.string()}};
    Answer a = transfers::enqueue(sessions_, shell_, args);
    // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
    // function that returns an id.
    EXPECT_TRUE(a.is_ok()) << a.failure.value_or("");
    return a.value.get<std::uint64_t>();
  }

  std::vector<json> events_of(std::uint64_t id) {
    std::vector<json> out;
    // Matches on the job id alone, which is enough while a test has a single session that numbers
    // its jobs from 1.
    for (auto& e : shell_.events())
      if (e.name == "xfer" && e.payload["id"] == id) out.push_back(e.payload);
    return out;
  }

  // Waits (bounded) for the job's last event.
  std::string outcome(std::uint64_t id, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (auto& e : events_of(id)) {
        const std::string kind = e["event"];
        if (kind == "done" || kind == "failed" || kind == "cancelled") return kind;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A word that is no event kind, so a comparison with the expected outcome fails and shows that
    // the time ran out.
    return "timeout";
  }

  // Waits for one kind of event and does not stop at a final one: a job that fails before reaching
  // that kind uses up the whole limit before false comes back.
  bool wait_for(std::uint64_t id, const std::string& kind, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (auto& e : events_of(id))
        if (e["event"] == kind) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Members are destroyed in reverse order, so the session and the table go before the shell, and
  // the proxy goes before the server it forwards to.
  SshServer server_;
  std::unique_ptr<TcpProxy> proxy_;
  fs::path remote_;
  TempDir local_{"varnel-xfer-"};
  RecordingShell shell_;
  Sessions sessions_;
  SessionRef session_;
};

TEST_F(TransferQueue, FileUploadAndDownloadWithEvents) {
  open_session();
  // 1300 KiB is two full pieces of 512 KiB and a third of 276 KiB, so progress is reported more
  // than once.
  const std::string data = random_bytes(1300 * 1024, 9);
  write_file(local_ / "up.bin", data);
  const auto up = enqueue(true, local_ / "up.bin", remote_ / "up.bin");
  EXPECT_EQ(up, 1u);
  ASSERT_EQ(outcome(up), "done");
  EXPECT_EQ(read_file(remote_ / "up.bin"), data);

  const auto down = enqueue(false, local_ / "down.bin", remote_ / "up.bin");
  EXPECT_EQ(down, 2u);
  ASSERT_EQ(outcome(down), "done");
  EXPECT_EQ(read_file(local_ / "down.bin"), data);

  const auto ev = events_of(up);
  ASSERT_GE(ev.size(), 4u);  // started, three pieces of 512 KiB at most, done
  // Compares parsed values, which ignores key order and the line break inside the raw string. The
  // order of the sent text is checked separately below.
  EXPECT_EQ(ev.front(),
            json::parse(R"({"event":"started","session":1,"id":1,"name":"up.bin","upload":true,"total":0,
    "local":")" + (local_ / "up.bin").string() +
                        R"(","remote":")" + (remote_ / "up.bin").string() + R"(","is_dir":false,"overwrite":0})"));
  EXPECT_EQ(ev.back(), json::parse(R"({"event":"done","session":1,"id":1,"name":"up.bin","upload":true})"));
  // The event just before "done" must report the full 1331200 bytes.
  EXPECT_EQ(ev[ev.size() - 2]["done"], data.size());
  for (std::size_t i = 1; i + 1 < ev.size(); ++i) EXPECT_EQ(ev[i]["event"], "progress");
  // The text as sent keeps the order.
  for (auto& e : shell_.events())
    if (e.name == "xfer") {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      EXPECT_EQ(e.text.rfind("{\"event\":", 0), 0u) << e.text;
    }

  // A missing remote file fails with the transport's text and keeps the connection.
  const int before = proxy_->connections();
  const auto missing = enqueue(false, local_ / "x.bin", remote_ / "missing.bin");
  ASSERT_EQ(outcome(missing), "failed");
  EXPECT_FALSE(events_of(missing).back()["message"].get<std::string>().empty());
  const auto again = enqueue(false, local_ / "again.bin", remote_ / "up.bin");
  ASSERT_EQ(outcome(again), "done");
  // Up to two workers may each hold a connection, so the bound is 2 or the earlier count if that
  // was higher. Reconnecting after the failed job could exceed it.
  EXPECT_LE(proxy_->connections(), std::max(before, 2));
}

TEST_F(TransferQueue, ManyJobsRunTwoAtATimeOnTwoConnections) {
  open_session();
  // Slows the jobs down so that they overlap; on a fast link one could end before the next had
  // started.
  proxy_->throttle(1024 * 1024);
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    const auto f = local_ / ("f" + std::to_string(i));
    write_file(f, random_bytes(700 * 1024, i));
    ids.push_back(enqueue(true, f, remote_ / f.filename()));
  }
  for (auto id : ids) ASSERT_EQ(outcome(id), "done") << id;
  // The count is of workers, not of running jobs: it is still 2 after all five jobs are done.
  EXPECT_EQ(session_->transfer_manager->inner()->active.load(), 2u);
  EXPECT_EQ(proxy_->connections(), 2);  // one per worker, kept across jobs
  // Replays the events in their recorded order, adding one at "started" and taking one off at
  // "done". The highest value reached is the number of jobs that overlapped.
  int running = 0, most = 0;
  for (auto& e : shell_.events()) {
    if (e.payload["event"] == "started") most = std::max(most, ++running);
    if (e.payload["event"] == "done") --running;
  }
  EXPECT_EQ(most, 2);
}

TEST_F(TransferQueue, CancelBeforeStartAndDuringTransfer) {
  // One worker means the second job must wait behind the first, so it can be cancelled before it
  // starts. The limit is set before open_session, which hands it to the new queue.
  transfers::set_max_parallel(sessions_, 1);
  open_session();
  proxy_->throttle(256 * 1024);
  write_file(local_ / "big", random_bytes(4 * 1024 * 1024, 3));
  const auto running = enqueue(true, local_ / "big", remote_ / "big");
  const auto waiting = enqueue(true, local_ / "big", remote_ / "big2");
  transfers::cancel_transfer(sessions_, {{"sessionId", session_->id}, {"id", waiting}});
  // Waits for a progress event so that the cancel hits a transfer already moving data, not one
  // still connecting.
  ASSERT_TRUE(wait_for(running, "progress"));
  const auto t0 = std::chrono::steady_clock::now();
  transfers::cancel_transfer(sessions_, {{"sessionId", session_->id}, {"id", running}});
  ASSERT_EQ(outcome(running), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  ASSERT_EQ(outcome(waiting), "cancelled");
  EXPECT_EQ(events_of(waiting).size(), 1u);  // no "started"
  EXPECT_EQ(proxy_->connections(), 1);
  // Unknown ids and sessions change nothing.
  EXPECT_TRUE(transfers::cancel_transfer(sessions_, {{"sessionId", session_->id}, {"id", 99}}).is_ok());
  EXPECT_TRUE(transfers::cancel_transfer(sessions_, {{"sessionId", 42}, {"id", 1}}).is_ok());
}

TEST_F(TransferQueue, PauseHoldsAtFirstReportAndResumes) {
  open_session();
  // Paused before the job is queued, so the worker cannot slip past its first report.
  transfers::set_paused(sessions_, true);
  write_file(local_ / "p", random_bytes(600 * 1024, 5));
  const auto id = enqueue(true, local_ / "p", remote_ / "p");
  ASSERT_TRUE(wait_for(id, "started"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The single event is "started". A progress event here would mean the pause let the first report
  // through.
  EXPECT_EQ(events_of(id).size(), 1u);  // waiting at the first report
  transfers::set_paused(sessions_, false);
  ASSERT_EQ(outcome(id), "done");

  // A cancel while paused ends the job without waiting for the resume.
  transfers::set_paused(sessions_, true);
  const auto held = enqueue(true, local_ / "p", remote_ / "p2");
  ASSERT_TRUE(wait_for(held, "started"));
  const auto t0 = std::chrono::steady_clock::now();
  transfers::cancel_transfer(sessions_, {{"sessionId", session_->id}, {"id", held}});
  // The pause is still on, so only the cancel can end this job. The short limit makes a job that
  // waits for the resume show up as "timeout".
  ASSERT_EQ(outcome(held, std::chrono::seconds(5)), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(TransferQueue, UnknownSessionAndMissingCredentials) {
  Answer a = transfers::enqueue(
      sessions_, shell_,
      {{"sessionId", 5}, {"upload", true}, {"isDir", false}, {"name", "n"}, {"local", "/x"}, {"remote", "/y"}});
  EXPECT_EQ(a.failure, "not connected");
  // A session whose server is gone: the job fails with "not connected".
  open_session();
  // Refusing starts before the job is queued, so the worker never gets a connection. The lone
  // "failed" event shows that "started" is not sent until there is one.
  proxy_->refuse(true);
  write_file(local_ / "f", "x");
  const auto id = enqueue(true, local_ / "f", remote_ / "f");
  ASSERT_EQ(outcome(id), "failed");
  EXPECT_EQ(events_of(id).back()["message"], "not connected");
  EXPECT_EQ(events_of(id).size(), 1u);
}

}  // namespace
