// The transfer queue against a real sshd, with a TCP proxy to count and slow connections.
#include "jobs/transfers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "app/handlers.hpp"
#include "app/jobs/transfer_queue.hpp"
#include "app/recording_shell.hpp"
#include "command/dispatcher.hpp"
#include "command/sessions.hpp"
#include "ops/part_file.hpp"
#include "session/session_commands.hpp"
#include "settings/extras.hpp"
#include "support/harness.hpp"
#include "support/ssh_server.hpp"

namespace {

using namespace varnel_app;
using namespace varnel_test;
using nlohmann::json;

TEST(TransferEvents, KeysInTheirOrder) {
  using namespace transfers;
  const std::pair<Evt, std::string> cases[] = {
      {Started{1, 7, "a.txt", true, "/l/a.txt", "/r/a.txt", false, 2},
       R"({"event":"started","session":1,"id":7,"name":"a.txt","upload":true,"total":0,"local":"/l/a.txt",)"
       R"("remote":"/r/a.txt","is_dir":false,"overwrite":2})"},
      {Started{1, 8, "d", true, "/l/d", "/r/d", true, 0, true},
       R"({"event":"started","session":1,"id":8,"name":"d","upload":true,"total":0,"local":"/l/d",)"
       R"("remote":"/r/d","is_dir":true,"overwrite":0,"move":true})"},
      {ProgressEvt{1, 7, 524288, 1048576},
       R"({"event":"progress","session":1,"id":7,"done":524288,"total":1048576,"speed":0})"},
      {ProgressEvt{1, 7, 10, 30, FileCounts{1, 3}, 5},
       R"({"event":"progress","session":1,"id":7,"done":10,"total":30,"files_done":1,"files_total":3,)"
       R"("files_final":false,"speed":5})"},
      {Done{2, 3, "b", false}, R"({"event":"done","session":2,"id":3,"name":"b","upload":false})"},
      {Done{2, 3, "b", true, {"io error: /l/b/x: skipped"}},
       R"({"event":"done","session":2,"id":3,"name":"b","upload":true,"errors":["io error: /l/b/x: skipped"]})"},
      {Done{2, 3, "d", true, {}, {}, MoveCounts{312, 2, {"x (it cannot be read)", "p (a pipe)"}}},
       R"j({"event":"done","session":2,"id":3,"name":"d","upload":true,"moved":312,"kept":2,)j"
       R"j("kept_entries":["x (it cannot be read)","p (a pipe)"]})j"},
      {Done{2, 3, "f", true, {}, {}, MoveCounts{0, 0, {}}},
       R"({"event":"done","session":2,"id":3,"name":"f","upload":true,"moved":0,"kept":0,"kept_entries":[]})"},
      {Done{2, 3, "d", false, {}, CopyCounts{1, 313}, MoveCounts{1, 313, {"a.txt (skipped by the overwrite choice)"}}},
       R"j({"event":"done","session":2,"id":3,"name":"d","upload":false,"copied":1,"skipped":313,"moved":1,)j"
       R"j("kept":313,"kept_entries":["a.txt (skipped by the overwrite choice)"]})j"},
      {Failed{2, 3, "not connected"}, R"({"event":"failed","session":2,"id":3,"message":"not connected"})"},
      {Cancelled{4, 5}, R"({"event":"cancelled","session":4,"id":5})"},
  };
  for (const auto& [evt, text] : cases) EXPECT_EQ(to_json(evt).dump(), text);
}

// The speed every window shows: the bytes of the last seconds, the same however the reports fall.
TEST(TransferRate, BytesOfTheLastSeconds) {
  using namespace std::chrono_literals;
  using transfers::RateMeter;
  const RateMeter::Clock::time_point t0{};
  RateMeter m;
  m.restart(0, t0);
  // 512 KiB every 100 ms is 5 MiB/s, also when one report comes late and the next one early.
  EXPECT_EQ(m.on_count(512 * 1024, t0 + 100ms), 5u << 20);
  EXPECT_EQ(m.on_count(1024 * 1024, t0 + 250ms), 4u << 20);
  EXPECT_EQ(m.on_count(1536 * 1024, t0 + 300ms), 5u << 20);
  // Past the window, only its last seconds count: a slower second half shows at once in full.
  std::uint64_t count = 1536 * 1024;
  for (int i = 1; i <= 40; ++i) count += 100 * 1024, m.on_count(count, t0 + 300ms + i * 100ms);
  EXPECT_EQ(m.on_count(count + 100 * 1024, t0 + 4400ms), 1024u * 1000);
  // A count that goes back (the transfer started again) measures afresh.
  EXPECT_EQ(m.on_count(10, t0 + 4500ms), 0u);
  EXPECT_EQ(m.on_count(10 + 1000, t0 + 5500ms), 1000u);
  // After clear (a pause), the first report only sets where measuring starts.
  m.clear();
  EXPECT_EQ(m.on_count(5000, t0 + 60s), 0u);
  EXPECT_EQ(m.on_count(7000, t0 + 61s), 2000u);
  // Two reports at the same moment: no speed from a zero span.
  RateMeter same;
  same.restart(0, t0);
  EXPECT_EQ(same.on_count(100, t0), 0u);
}

TEST(TransferLimiter, SleepArithmetic) {
  struct Case {
    std::uint64_t last, done, kbs, sleep_us, last_after;
  };
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {0, 524288, 100, 5'120'000, 524288},         // 512 KiB at 100 KiB/s
      {524288, 1048576, 100, 5'120'000, 1048576},  // only the new bytes count
      {0, 524288, 0, 0, 524288},                   // no limit: the mark still follows
      {524288, 524288, 100, 0, 524288},            // not above the mark
      {1048576, 524288, 100, 5'120'000, 524288},   // a restarted count is charged from its start
      {0, 1, 1, 976, 1},                           // 1 byte at 1 KiB/s
      {0, MAX, MAX, 1, MAX},                       // both sides saturate instead of overflowing
      {0, MAX / 1000, 1, MAX / 1024, MAX / 1000},  // numerator saturates
  };
  for (const auto& c : cases) {
    transfers::Limiter l{c.last};
    EXPECT_EQ(l.on_report(c.done, c.kbs), c.sleep_us) << c.last << " " << c.done << " " << c.kbs;
    EXPECT_EQ(l.last, c.last_after);
  }
}

TEST(TransferLimiter, ResumedJobsAreNotHeldBackForPresentBytes) {
  constexpr std::uint64_t KI = 1024, MI = 1024 * 1024;
  // A resumed download counts from its offset; a restart of it counts from the offset again.
  transfers::Limiter down;
  down.start_at(MI);
  EXPECT_EQ(down.on_report(MI + 512 * KI, 100), 5'120'000u);
  EXPECT_EQ(down.on_report(2 * MI, 100), 5'120'000u);
  EXPECT_EQ(down.on_report(MI + 512 * KI, 100), 5'120'000u);
  // A resumed upload's first report (the offset is not known) only sets the mark.
  transfers::Limiter up;
  up.start_unknown();
  EXPECT_EQ(up.on_report(3 * MI, 100), 0u);
  EXPECT_EQ(up.on_report(3 * MI + 512 * KI, 100), 5'120'000u);
  EXPECT_EQ(up.on_report(3 * MI, 100), 0u);  // restarted: again the first report sets the mark
  EXPECT_EQ(up.last, 3 * MI);
  // Each file of a folder job starts again at 0.
  up.start_at(0);
  EXPECT_EQ(up.on_report(512 * KI, 100), 5'120'000u);
}

TEST(TransferLimits, DefaultAndCap) {
  EXPECT_EQ(transfers::effective_limit(0), 2u);
  EXPECT_EQ(transfers::effective_limit(4), 4u);
  EXPECT_EQ(transfers::effective_limit(1000), transfers::MAX_PARALLEL_CAP);
}

// The pool and the setters without a server: jobs of a session without credentials fail at once.
TEST(TransferPool, GrowsOnlyInEnqueueAndSettersReachOpenQueuesOnly) {
  RecordingShell shell;
  Sessions sessions;
  transfers::set_speed_limit(sessions, 50);  // no session yet: not remembered
  transfers::set_paused(sessions, true);
  transfers::set_max_parallel(sessions, 0);  // taken as 1, remembered
  EXPECT_EQ(sessions.max_parallel.load(), 1u);
  transfers::set_max_parallel(sessions, 4);
  auto open = [&] {
    auto s = std::make_shared<SessionState>(sessions.take_id());
    s->transfer_manager = std::make_shared<transfers::TransferManager>(s->id, sessions.max_parallel.load());
    sessions.insert(s);
    return s;
  };
  auto a = open(), b = open();
  const auto ia = a->transfer_manager->inner(), ib = b->transfer_manager->inner();
  EXPECT_EQ(ia->max_parallel.load(), 4u);
  EXPECT_EQ(ia->speed_kbs.load(), 0u);
  EXPECT_FALSE(ia->paused.load());
  const json job = {{"upload", true}, {"isDir", false}, {"name", "n"}, {"local", "/nowhere"}, {"remote", "/x"}};
  auto enqueue = [&](const SessionRef& s) {
    json args = job;
    args["sessionId"] = s->id;
    return enqueue_args(sessions, shell, args).value().get<std::uint64_t>();
  };
  // Ids are per session.
  EXPECT_EQ(enqueue(a), 1u);
  EXPECT_EQ(enqueue(a), 2u);
  EXPECT_EQ(enqueue(b), 1u);
  EXPECT_EQ(ia->active.load(), 4u);  // the first enqueue started four workers
  transfers::set_max_parallel(sessions, 6);
  EXPECT_EQ(ia->active.load(), 4u);  // a raised limit waits for the next enqueue
  EXPECT_EQ(enqueue(a), 3u);
  EXPECT_EQ(ia->active.load(), 6u);
  transfers::set_speed_limit(sessions, 70);
  EXPECT_EQ(ib->speed_kbs.load(), 70u);
  // Every job ended with "not connected" and nothing else.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t n = 0;
  while (std::chrono::steady_clock::now() < end && (n = shell.events().size()) < 4)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(n, 4u);
  for (const auto& e : shell.events()) EXPECT_EQ(e.payload["message"], "not connected") << e.text;
  // Closing both queues ends every worker before the shell goes.
  sessions.remove(a->id);
  sessions.remove(b->id);
  a.reset();
  b.reset();
  for (int i = 0; (ia->active.load() > 0 || ib->active.load() > 0) && i < 500; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ia->active.load(), 0u);
  EXPECT_EQ(ib->active.load(), 0u);
}

TEST_F(TransferQueue, FileUploadAndDownloadWithEvents) {
  open_session();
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
  EXPECT_EQ(ev.front(),
            json::parse(R"({"event":"started","session":1,"id":1,"name":"up.bin","upload":true,"total":0,
    "local":")" + (local_ / "up.bin").string() +
                        R"(","remote":")" + (remote_ / "up.bin").string() + R"(","is_dir":false,"overwrite":0})"));
  EXPECT_EQ(ev.back(), json::parse(R"({"event":"done","session":1,"id":1,"name":"up.bin","upload":true})"));
  EXPECT_EQ(ev[ev.size() - 2]["done"], data.size());
  for (std::size_t i = 1; i + 1 < ev.size(); ++i) EXPECT_EQ(ev[i]["event"], "progress");
  // The text as sent keeps the order.
  for (auto& e : shell_.events())
    if (e.name == "xfer") {
      EXPECT_EQ(e.text.rfind("{\"event\":", 0), 0u) << e.text;
    }

  // A missing remote file fails with the transport's text and keeps the connection.
  const int before = proxy_->connections();
  const auto missing = enqueue(false, local_ / "x.bin", remote_ / "missing.bin");
  ASSERT_EQ(outcome(missing), "failed");
  EXPECT_FALSE(events_of(missing).back()["message"].get<std::string>().empty());
  const auto again = enqueue(false, local_ / "again.bin", remote_ / "up.bin");
  ASSERT_EQ(outcome(again), "done");
  EXPECT_LE(proxy_->connections(), std::max(before, 2));
}

// Downloads of no listed size: each is a transfer of its own, not one of a run of small files.
TEST_F(TransferQueue, ManyJobsRunTwoAtATimeOnTwoConnections) {
  open_session();
  proxy_->throttle(1024 * 1024);
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    const auto f = remote_ / ("f" + std::to_string(i));
    remote_file(f, random_bytes(700 * 1024, i));
    ids.push_back(enqueue(false, local_ / f.filename(), f));
  }
  for (auto id : ids) ASSERT_EQ(outcome(id), "done") << id;
  EXPECT_EQ(session_->transfer_manager->inner()->active.load(), 2u);
  EXPECT_EQ(proxy_->connections(), 2);  // one per worker, kept across jobs
  int running = 0, most = 0;
  for (auto& e : shell_.events()) {
    if (e.payload["event"] == "started") most = std::max(most, ++running);
    if (e.payload["event"] == "done") --running;
  }
  EXPECT_EQ(most, 2);
}

// A selection's jobs in one command, through the channel as the page sends them: a batch with one
// bad job is refused whole with the job's index and field named, and nothing of it is queued,
// recorded or numbered; a good batch answers its ids in order and every job runs.
TEST_F(TransferQueue, ABatchQueuesEveryJobInOrderOrNoneOfABadOne) {
  TempDir record("varnel-ended-");
  auto log = transfers::EndedLog::start(record.path(), "100-1");
  ASSERT_TRUE(log);
  session_ = std::make_shared<SessionState>(sessions_.take_id());
  session_->transfer_manager =
      std::make_shared<transfers::TransferManager>(session_->id, sessions_.max_parallel.load(), sessions_.writes, log);
  sessions_.insert(session_);
  auto creds = server_.credentials();
  creds.port = proxy_->port();
  session_->transfer_manager->store_creds(creds);
  dispatch::Dispatcher d;
  install_handlers(d);
  dispatch::Context ctx{sessions_, shell_};
  auto call = [&](json args) {
    auto p = std::make_shared<std::promise<Answered>>();
    auto f = p->get_future();
    platform::Request r{"enqueue_many", std::move(args), std::make_unique<PromiseReply>(p), "main"};
    EXPECT_TRUE(d.dispatch(ctx, r));
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? f.get()
                                                                             : Answered{false, nullptr, "timeout"};
  };
  auto job = [&](int i) {
    const auto f = local_ / ("b" + std::to_string(i));
    write_file(f, random_bytes(1000 + i, i));
    return json{{"upload", true},
                {"isDir", false},
                {"name", f.filename()},
                {"local", f.string()},
                {"remote", (remote_ / f.filename()).string()}};
  };
  const json good = json::array({job(0), job(1), job(2)});
  auto with = [&](std::size_t i, const char* key, json v) {
    json jobs = good;
    if (v.is_null())
      jobs[i].erase(key);
    else
      jobs[i][key] = v;
    return jobs;
  };
  const struct {
    json args;
    const char* refusal;
  } refused[] = {
      {{{"sessionId", session_->id}, {"jobs", with(1, "remote", nullptr)}},
       "invalid args `jobs` for command `enqueue_many`: missing field `remote` at index 1"},
      {{{"sessionId", session_->id}, {"jobs", with(2, "overwrite", "all")}},
       "invalid args `jobs` for command `enqueue_many`: field `overwrite`: invalid type: string, expected i32 at "
       "index 2"},
      {{{"sessionId", session_->id}, {"jobs", json::object()}},
       "invalid args `jobs` for command `enqueue_many`: invalid type: map, expected a sequence"},
      {{{"sessionId", session_->id + 7}, {"jobs", good}}, "not connected"},
  };
  for (const auto& r : refused) {
    const Answered a = call(r.args);
    EXPECT_FALSE(a.ok) << r.args.dump();
    EXPECT_EQ(a.failure, r.refusal);
  }
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_TRUE(transfers::read_ended(record.path(), "100-1")->empty());

  const Answered a = call({{"sessionId", session_->id}, {"jobs", good}});
  ASSERT_TRUE(a.ok) << a.failure;
  EXPECT_EQ(a.value, json::array({1, 2, 3}));
  for (std::uint64_t id : {1, 2, 3}) ASSERT_EQ(outcome(id), "done") << id;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "b" + std::to_string(i);
    EXPECT_EQ(read_file(remote_ / name), read_file(local_ / name)) << name;
  }
  // The record knew every job before the page had its id, in the batch's order.
  const auto lines = transfers::read_ended(record.path(), "100-1");
  ASSERT_TRUE(lines);
  std::vector<std::pair<std::uint64_t, std::string>> queued;
  for (const auto& e : *lines)
    if (e.state == "queued") queued.emplace_back(e.id, e.job->value("name", ""));
  EXPECT_EQ(queued, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "b0"}, {2, "b1"}, {3, "b2"}}));
  EXPECT_EQ(call({{"sessionId", session_->id}, {"jobs", json::array()}}).value, json::array());
}

// Two uploads of one file on two workers: the second waits for the first to put its copy in place,
// so the server ends with one whole source and no temporary file; cancelled while it waits, it
// ends at once and the first copy stays.
TEST_F(TransferQueue, TwoUploadsOfOneFileTakeTurns) {
  const auto names_in = [](const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  open_session();
  proxy_->throttle(2 * 1024 * 1024);
  const std::string a = random_bytes(1536 * 1024, 21);
  const std::string b = random_bytes(1536 * 1024 + 5, 22);
  write_file(local_ / "a", a);
  write_file(local_ / "b", b);
  const auto first = enqueue(true, local_ / "a", remote_ / "same.bin");
  const auto second = enqueue(true, local_ / "b", remote_ / "same.bin");
  ASSERT_EQ(outcome(first), "done");
  ASSERT_EQ(outcome(second), "done");
  // Whichever claimed the file first had put it in place before the other moved a byte.
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  for (auto& e : shell_.events())
    if (e.name == "xfer" && (e.payload["event"] == "progress" || e.payload["event"] == "done"))
      seen.emplace_back(e.payload["id"].get<std::uint64_t>(), e.payload["event"].get<std::string>());
  const auto done_at = [&](std::uint64_t id) {
    return std::find(seen.begin(), seen.end(), std::make_pair(id, std::string("done"))) - seen.begin();
  };
  const auto first_move = [&](std::uint64_t id) {
    return std::find(seen.begin(), seen.end(), std::make_pair(id, std::string("progress"))) - seen.begin();
  };
  const bool first_went_first = done_at(first) < done_at(second);
  const std::uint64_t early = first_went_first ? first : second, late = first_went_first ? second : first;
  EXPECT_LT(done_at(early), first_move(late));
  EXPECT_EQ(read_file(remote_ / "same.bin"), first_went_first ? b : a);
  EXPECT_EQ(names_in(remote_), std::vector<std::string>{"same.bin"});

  // The waiting one cancelled: it ends, and the first one's copy is the file.
  const auto running = enqueue(true, local_ / "a", remote_ / "same.bin");
  ASSERT_TRUE(wait_for(running, "progress"));
  const auto waiting = enqueue(true, local_ / "b", remote_ / "same.bin");
  ASSERT_TRUE(wait_for(waiting, "started"));
  transfers::cancel_transfer(sessions_, session_->id, waiting);
  ASSERT_EQ(outcome(waiting), "cancelled");
  ASSERT_EQ(outcome(running), "done");
  EXPECT_EQ(read_file(remote_ / "same.bin"), a);
  EXPECT_EQ(names_in(remote_), std::vector<std::string>{"same.bin"});
}

TEST_F(TransferQueue, CancelBeforeStartAndDuringTransfer) {
  transfers::set_max_parallel(sessions_, 1);
  open_session();
  proxy_->throttle(256 * 1024);
  // Downloads of no listed size, so the waiting one is no job for a run's extra connection.
  remote_file(remote_ / "big", random_bytes(1536 * 1024, 3));
  const auto running = enqueue(false, local_ / "big", remote_ / "big");
  const auto waiting = enqueue(false, local_ / "big2", remote_ / "big");
  transfers::cancel_transfer(sessions_, session_->id, waiting);
  ASSERT_TRUE(wait_for(running, "progress"));
  transfers::cancel_transfer(sessions_, session_->id, running);
  ASSERT_EQ(outcome(running), "cancelled");
  ASSERT_EQ(outcome(waiting), "cancelled");
  EXPECT_EQ(events_of(waiting).size(), 1u);  // no "started"
  EXPECT_EQ(proxy_->connections(), 1);
  // Unknown ids and sessions change nothing.
  EXPECT_TRUE(transfers::cancel_transfer(sessions_, session_->id, 99).is_ok());
  EXPECT_TRUE(transfers::cancel_transfer(sessions_, 42, 1).is_ok());
}

TEST_F(TransferQueue, ACancelledDownloadNamesThePartItKeepsUntilTheRowGoes) {
  open_session();
  proxy_->throttle(256 * 1024);
  remote_file(remote_ / "c.bin", random_bytes(4 * 1024 * 1024, 8));
  const auto id = enqueue(false, local_ / "c.bin", remote_ / "c.bin");
  ASSERT_TRUE(wait_for(id, "progress"));
  transfers::cancel_transfer(sessions_, session_->id, id);
  ASSERT_EQ(outcome(id), "cancelled");
  const fs::path part = local_ / ".c.bin.varnel-part";
  EXPECT_EQ(events_of(id).back().value("part", ""), part.string());
  ASSERT_TRUE(fs::exists(part));
  EXPECT_FALSE(fs::exists(local_ / "c.bin"));
  ASSERT_TRUE(varnel_core::ops::discard_kept_part(local_ / "c.bin").ok());
  EXPECT_FALSE(fs::exists(part));
  // Nothing kept, nothing named.
  EXPECT_FALSE(varnel_core::ops::kept_part(local_ / "c.bin"));
  EXPECT_TRUE(varnel_core::ops::discard_kept_part(local_ / "c.bin").ok());
}

TEST_F(TransferQueue, PauseHoldsAtFirstReportAndResumes) {
  open_session();
  transfers::set_paused(sessions_, true);
  write_file(local_ / "p", random_bytes(600 * 1024, 5));
  const auto id = enqueue(true, local_ / "p", remote_ / "p");
  ASSERT_TRUE(wait_for(id, "started"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(events_of(id).size(), 1u);  // waiting at the first report
  transfers::set_paused(sessions_, false);
  ASSERT_EQ(outcome(id), "done");

  // A cancel while paused ends the job without waiting for the resume.
  transfers::set_paused(sessions_, true);
  const auto held = enqueue(true, local_ / "p", remote_ / "p2");
  ASSERT_TRUE(wait_for(held, "started"));
  // Still paused: only the cancel can end it.
  transfers::cancel_transfer(sessions_, session_->id, held);
  ASSERT_EQ(outcome(held), "cancelled");
}

TEST_F(TransferQueue, UnknownSessionAndMissingCredentials) {
  Answer a = enqueue_args(
      sessions_, shell_,
      {{"sessionId", 5}, {"upload", true}, {"isDir", false}, {"name", "n"}, {"local", "/x"}, {"remote", "/y"}});
  EXPECT_EQ(a.failure(), "not connected");
  // A session whose server is gone: the job fails with "not connected".
  open_session();
  proxy_->refuse(true);
  write_file(local_ / "f", "x");
  const auto id = enqueue(true, local_ / "f", remote_ / "f");
  ASSERT_EQ(outcome(id), "failed");
  EXPECT_EQ(events_of(id).back()["message"], "not connected");
  EXPECT_EQ(events_of(id).size(), 1u);
}

TEST_F(TransferQueue, FolderJobsWithOverwriteModes) {
  open_session();
  {
    std::lock_guard lock(extras::EXCLUDE_MASKS.mutex);
    extras::EXCLUDE_MASKS.text = "*.tmp";
  }
  struct Case {
    int mode;
    bool same, differs, newer;  // whether each existing target is replaced; a missing one always is
  };
  // Only newer (2) never replaces a target that is not older, whatever the sizes.
  const Case cases[] = {
      {0, true, true, true}, {1, false, false, false}, {2, false, false, true}, {5, true, true, true}};
  struct Run {
    Case c;
    bool upload;
    fs::path src, dst;
    std::uint64_t id;
  };
  std::vector<Run> runs;
  for (const bool upload : {true, false}) {
    for (const auto& c : cases) {
      const std::string tag = (upload ? "up" : "down") + std::to_string(c.mode);
      const fs::path src = (upload ? local_.path() : remote_) / (tag + "-src");
      const fs::path dst = (upload ? remote_ : local_.path()) / (tag + "-dst");
      auto put = [&](const fs::path& p, const std::string& text) {
        if (p.string().rfind(remote_.string(), 0) == 0)
          remote_file(p, text);
        else
          write_file(p, text);
      };
      put(src / "same.txt", "SAME-1");  // same size, not newer
      put(dst / "same.txt", "SAME-2");
      fs::last_write_time(src / "same.txt", fs::last_write_time(dst / "same.txt") - std::chrono::seconds(60));
      put(src / "differs.txt", "a longer text");  // another size, not newer
      put(dst / "differs.txt", "short");
      fs::last_write_time(src / "differs.txt", fs::last_write_time(dst / "differs.txt") - std::chrono::seconds(60));
      put(src / "newer.txt", "NEW");  // same size, newer by a minute
      put(dst / "newer.txt", "OLD");
      fs::last_write_time(dst / "newer.txt", fs::last_write_time(src / "newer.txt") - std::chrono::seconds(60));
      put(src / "sub" / "missing.txt", "only on the source");
      put(src / "junk.tmp", "excluded");
      runs.push_back({c, upload, src, dst, 0});
    }
  }
  for (auto& r : runs) {
    const fs::path local = r.upload ? r.src : r.dst, remote = r.upload ? r.dst : r.src;
    r.id = enqueue(r.upload, local, remote, true, {{"overwrite", r.c.mode}});
  }
  for (const auto& r : runs) {
    const std::string label = (r.upload ? "upload mode " : "download mode ") + std::to_string(r.c.mode);
    ASSERT_EQ(outcome(r.id), "done") << label;
    const auto ev = events_of(r.id);
    EXPECT_EQ(ev.front()["is_dir"], true) << label;
    EXPECT_EQ(ev.front()["overwrite"], r.c.mode) << label;  // echoed as given
    EXPECT_EQ(read_file(r.dst / "same.txt"), r.c.same ? "SAME-1" : "SAME-2") << label;
    EXPECT_EQ(read_file(r.dst / "differs.txt"), r.c.differs ? "a longer text" : "short") << label;
    EXPECT_EQ(read_file(r.dst / "newer.txt"), r.c.newer ? "NEW" : "OLD") << label;
    EXPECT_EQ(read_file(r.dst / "sub" / "missing.txt"), "only on the source") << label;
    EXPECT_FALSE(fs::exists(r.dst / "junk.tmp")) << label;
    // The final event says what was copied and what was left as it was.
    const int kept = !r.c.same + !r.c.differs + !r.c.newer;
    EXPECT_EQ(ev.back()["copied"], 4 - kept) << label;
    EXPECT_EQ(ev.back()["skipped"], kept) << label;
  }
}

// A folder upload passes over links that cannot be read as files, names them, and sends the rest.
TEST_F(TransferQueue, FolderUploadNamesTheLinksItPassesOver) {
  open_session();
  const fs::path src = local_ / "src";
  fs::create_directories(src / "sub");
  for (const char* f : {"a", "sub/b", "z"}) write_file(src / f, f);
  fs::create_symlink("/etc", src / "etc");
  fs::create_symlink("nowhere", src / "sub" / "dangling");
  const auto id = enqueue(true, src, remote_ / "dest", true);
  ASSERT_EQ(outcome(id), "done");
  const json done = events_of(id).back();
  std::set<std::string> errors(done["errors"].begin(), done["errors"].end());
  EXPECT_EQ(errors, (std::set<std::string>{
                        "io error: " + (src / "etc").string() + ": skipped, the link points to a folder",
                        "io error: " + (src / "sub" / "dangling").string() +
                            ": skipped, the link's target cannot be read: No such file or directory (os error 2)"}));
  for (const char* f : {"a", "sub/b", "z"}) EXPECT_EQ(read_file(remote_ / "dest" / f), f);
  EXPECT_FALSE(fs::exists(remote_ / "dest" / "etc"));
}

TEST_F(TransferQueue, FolderProgressCountsTheWholeJob) {
  open_session();
  constexpr std::size_t KI = 1024;
  // Sizes moved: 1300 KiB, 700 KiB, 0 and 3; "kept.bin" is skipped by the overwrite rule.
  const std::pair<const char*, std::size_t> files[] = {
      {"a.bin", 1300 * KI}, {"sub/b.bin", 700 * KI}, {"sub/deeper/empty", 0}, {"tiny", 3}, {"kept.bin", 600 * KI}};
  std::uint64_t all = 0;
  for (const auto& [rel, size] : files) {
    write_file(local_ / "tree" / rel, random_bytes(size, static_cast<int>(size % 97)));
    all += size;
  }
  remote_file(remote_ / "tree" / "kept.bin", "already there");
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    const auto id = upload ? enqueue(true, local_ / "tree", remote_ / "tree", true, {{"overwrite", 1}})
                           : enqueue(false, local_ / "back", remote_ / "tree", true);
    ASSERT_EQ(outcome(id), "done");
    std::uint64_t done = 0, files_done = 0, total = 0, files_total = 0;
    std::size_t reports = 0;
    bool final = false;
    for (const auto& e : events_of(id)) {
      if (e["event"] != "progress") continue;
      ++reports;
      ASSERT_TRUE(e.contains("files_done") && e.contains("files_total")) << e.dump();
      // Once the walk has said its count is whole, the count stays.
      if (final) {
        EXPECT_EQ(e["files_total"], files_total) << e.dump();
      }
      final = final || e["files_final"] == true;
      EXPECT_GE(e["done"].get<std::uint64_t>(), done) << e.dump();
      EXPECT_GE(e["files_done"].get<std::uint64_t>(), files_done) << e.dump();
      EXPECT_GE(e["total"].get<std::uint64_t>(), total) << e.dump();
      EXPECT_GE(e["files_total"].get<std::uint64_t>(), files_total) << e.dump();
      done = e["done"].get<std::uint64_t>(), files_done = e["files_done"].get<std::uint64_t>();
      total = e["total"].get<std::uint64_t>(), files_total = e["files_total"].get<std::uint64_t>();
      EXPECT_LE(done, total) << e.dump();
      EXPECT_LE(files_done, files_total) << e.dump();
    }
    EXPECT_GT(reports, 5u);
    // The upload skipped "kept.bin"; the download brings back what the server holds.
    const std::uint64_t moved = upload ? all - 600 * KI : all - 600 * KI + 13;
    EXPECT_EQ(done, moved);
    EXPECT_EQ(total, upload ? all : moved);
    EXPECT_EQ(files_done, 5u);
    EXPECT_EQ(files_total, 5u);
    EXPECT_TRUE(final);
  }
  EXPECT_EQ(read_file(local_ / "back" / "sub" / "b.bin"), random_bytes(700 * KI, (700 * KI) % 97));
  EXPECT_TRUE(fs::exists(local_ / "back" / "sub" / "deeper" / "empty"));
}

TEST_F(TransferQueue, ResumeBothWays) {
  open_session();
  record_sleeps();
  transfers::set_speed_limit(sessions_, 100);
  constexpr std::size_t MI = 1024 * 1024;
  const std::string data = random_bytes(3 * MI / 2, 21);
  const json resume = {{"resume", true}};

  // A shorter local file that no job left a part of is an older file, not this one's beginning:
  // joining the server's tail to it would be a splice reported done. The download starts over.
  remote_file(remote_ / "r.bin", data);
  write_file(local_ / "r.bin", std::string(MI, 'x'));
  auto id = enqueue(false, local_ / "r.bin", remote_ / "r.bin", false, resume);
  ASSERT_EQ(outcome(id), "done");
  EXPECT_EQ(read_file(local_ / "r.bin"), data);
  EXPECT_FALSE(fs::exists(local_ / ".r.bin.varnel-part"));

  // Without a local file the offset is 0.
  id = enqueue(false, local_ / "fresh.bin", remote_ / "r.bin", false, resume);
  ASSERT_EQ(outcome(id), "done");
  EXPECT_EQ(read_file(local_ / "fresh.bin"), data);

  // With atomic uploads off a Retry goes on from the server's file only where this queue's own
  // failed upload of the same local version left it. A shorter or an equal server file that no job
  // left is another file: the upload starts over.
  varnel_core::ATOMIC_UPLOADS.store(false);
  write_file(local_ / "u.bin", data);
  for (const std::size_t there : {MI, data.size()}) {
    SCOPED_TRACE(there);
    remote_file(remote_ / "u.bin", std::string(there, 'y'));
    id = enqueue(true, local_ / "u.bin", remote_ / "u.bin", false, resume);
    ASSERT_EQ(outcome(id), "done");
    EXPECT_EQ(read_file(remote_ / "u.bin"), data);
  }

  // With atomic uploads on, the whole file goes again through a temporary name.
  varnel_core::ATOMIC_UPLOADS.store(true);
  remote_file(remote_ / "a.bin", std::string(MI, 'z'));
  id = enqueue(true, local_ / "u.bin", remote_ / "a.bin", false, resume);
  ASSERT_EQ(outcome(id), "done");
  EXPECT_EQ(read_file(remote_ / "a.bin"), data);
  for (const auto& e : fs::directory_iterator(remote_))
    EXPECT_EQ(e.path().filename().string().find(".varnel-part."), std::string::npos) << e.path();
}

// A cancelled upload in place, then Retry: it goes on from the server's file only while that file
// and the local file are as the cancelled job left them; otherwise the whole file goes again.
TEST_F(TransferQueue, ARetriedUploadInPlaceGoesOnOnlyFromWhatItsOwnJobLeft) {
  open_session();
  cancel_at_first_sleep();
  constexpr std::size_t MI = 1024 * 1024;
  const json resume = {{"resume", true}};
  varnel_core::ATOMIC_UPLOADS.store(false);
  // ServerReplaced: another file of the same size and modification time, told apart by its bytes.
  enum class Then { Nothing, ServerChanged, LocalChanged, ServerReplaced };
  for (const Then then : {Then::Nothing, Then::ServerChanged, Then::LocalChanged, Then::ServerReplaced}) {
    SCOPED_TRACE(int(then));
    std::string data = random_bytes(6 * MI + 7, 30 + int(then));
    write_file(local_ / "p.bin", data);
    ASSERT_EQ(enqueue_cancelled(true, local_ / "p.bin", remote_ / "p.bin"), "cancelled");
    const std::string left = read_file(remote_ / "p.bin");
    ASSERT_LT(left.size(), data.size());
    EXPECT_EQ(left, data.substr(0, left.size()));
    if (then == Then::ServerChanged) remote_file(remote_ / "p.bin", left + "tail of another file");
    if (then == Then::ServerReplaced) {
      const auto was = fs::last_write_time(remote_ / "p.bin");
      remote_file(remote_ / "p.bin", random_bytes(left.size(), 50));
      fs::last_write_time(remote_ / "p.bin", was);
    }
    if (then == Then::LocalChanged) {
      data = random_bytes(data.size(), 40);
      write_file(local_ / "p.bin", data);
    }
    const std::size_t before = sleeps().size();
    const auto id = enqueue(true, local_ / "p.bin", remote_ / "p.bin", false, resume);
    ASSERT_EQ(outcome(id), "done");
    EXPECT_EQ(read_file(remote_ / "p.bin"), data);
    std::uint64_t charged = 0;
    for (std::size_t i = before; i < sleeps().size(); ++i) charged += sleeps()[i];
    // At 100 KiB/s the whole file is charged its every byte; going on, only what was missing.
    const std::uint64_t whole = data.size() * 1'000'000 / (100 * 1024);
    if (then == Then::Nothing) {
      EXPECT_LT(charged, whole - 1'000'000);
    } else {
      EXPECT_GE(charged, whole - 100'000);
    }
  }
  varnel_core::ATOMIC_UPLOADS.store(true);
}

// A cancelled download, then Retry: it goes on from the part it kept only while the server's file
// is still the one the part was copied from, also where another file of the same size and
// modification time took its place.
TEST_F(TransferQueue, ARetriedDownloadGoesOnOnlyFromThePartOfTheSameFile) {
  open_session();
  cancel_at_first_sleep();
  constexpr std::size_t MI = 1024 * 1024;
  const json resume = {{"resume", true}};
  const fs::path part = local_ / ".d.bin.varnel-part";
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "unchanged");
    std::string data = random_bytes(6 * MI + 7, 60 + int(replaced));
    remote_file(remote_ / "d.bin", data);
    ASSERT_EQ(enqueue_cancelled(false, local_ / "d.bin", remote_ / "d.bin"), "cancelled");
    ASSERT_TRUE(fs::exists(part));
    const std::size_t kept = fs::file_size(part);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, data.size());
    if (replaced) {
      const auto was = fs::last_write_time(remote_ / "d.bin");
      data = random_bytes(data.size(), 70);
      remote_file(remote_ / "d.bin", data);
      fs::last_write_time(remote_ / "d.bin", was);
    }
    const auto id = enqueue(false, local_ / "d.bin", remote_ / "d.bin", false, resume);
    ASSERT_EQ(outcome(id), "done");
    EXPECT_TRUE(read_file(local_ / "d.bin") == data) << "the part joined to another file's tail";
    EXPECT_FALSE(fs::exists(part));
  }
}

TEST_F(TransferQueue, SpeedLimitHoldsForEveryFileOfAFolderJob) {
  open_session();
  record_sleeps();
  transfers::set_speed_limit(sessions_, 100);
  for (const char* rel : {"a.bin", "b.bin", "sub/c.bin"})
    write_file(local_ / "tree" / rel, random_bytes(700 * 1024, 2));
  const auto up = enqueue(true, local_ / "tree", remote_ / "tree", true);
  ASSERT_EQ(outcome(up), "done");
  // Every file pays for its own bytes: 512 KiB and then 188 KiB at 100 KiB/s.
  const std::vector<std::uint64_t> per_folder = {1'880'000, 1'880'000, 1'880'000, 5'120'000, 5'120'000, 5'120'000};
  auto got = sleeps();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, per_folder);

  const auto down = enqueue(false, local_ / "back", remote_ / "tree", true);
  ASSERT_EQ(outcome(down), "done");
  got = sleeps();
  got.erase(got.begin(), got.begin() + 6);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, per_folder);
  EXPECT_EQ(read_file(local_ / "back" / "sub" / "c.bin"), random_bytes(700 * 1024, 2));
}

TEST_F(TransferQueue, SpeedLimitHoldsAfterAReconnect) {
  open_session();
  // The connection is cut at the third report; the transport reconnects and sends the file again.
  std::atomic<std::size_t> cut_at{0};
  record_sleeps([&](std::size_t call) {
    if (call == 3) {
      cut_at = call;
      proxy_->cut_all();
    }
  });
  transfers::set_speed_limit(sessions_, 100);
  const std::string data = random_bytes(2 * 1024 * 1024, 8);
  write_file(local_ / "big", data);
  const auto id = enqueue(true, local_ / "big", remote_ / "big");
  ASSERT_EQ(outcome(id), "done");
  EXPECT_EQ(read_file(remote_ / "big"), data);
  EXPECT_GE(proxy_->connections(), 2);
  ASSERT_EQ(cut_at.load(), 3u);
  // The restarted count is charged again from its start: all four pieces of the second attempt.
  const auto got = sleeps();
  std::uint64_t after_cut = 0;
  for (std::size_t i = 3; i < got.size(); ++i) after_cut += got[i];
  EXPECT_GE(after_cut, 4 * 5'120'000u);
}

TEST_F(TransferQueue, CutConnectionFailsAndTheNextJobReconnects) {
  transfers::set_max_parallel(sessions_, 1);
  open_session();
  // Every connection, the transport's own retry included, is cut after 256 KiB.
  proxy_->cut_after(256 * 1024);
  write_file(local_ / "big", random_bytes(2 * 1024 * 1024, 6));
  const auto cut = enqueue(true, local_ / "big", remote_ / "big");
  ASSERT_EQ(outcome(cut), "failed");
  EXPECT_FALSE(events_of(cut).back()["message"].get<std::string>().empty());
  const int after_cut = proxy_->connections();
  proxy_->cut_after(0);
  const auto next = enqueue(true, local_ / "big", remote_ / "big");
  ASSERT_EQ(outcome(next), "done");
  EXPECT_GT(proxy_->connections(), after_cut);
  EXPECT_EQ(read_file(remote_ / "big"), read_file(local_ / "big"));
}

TEST_F(TransferQueue, LoweringTheLimitRetiresWorkersAfterTheirJobs) {
  transfers::set_max_parallel(sessions_, 3);
  open_session();
  const auto inner = session_->transfer_manager->inner();
  transfers::set_paused(sessions_, true);
  write_file(local_ / "f", random_bytes(600 * 1024, 1));
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(enqueue(true, local_ / "f", remote_ / ("f" + std::to_string(i))));
  for (auto id : ids) ASSERT_TRUE(wait_for(id, "started")) << id;
  EXPECT_EQ(inner->active.load(), 3u);
  transfers::set_max_parallel(sessions_, 1);
  EXPECT_EQ(inner->active.load(), 3u);  // busy workers finish their jobs first
  transfers::set_paused(sessions_, false);
  for (auto id : ids) ASSERT_EQ(outcome(id), "done") << id;
  for (int i = 0; inner->active.load() > 1 && i < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(inner->active.load(), 1u);  // two retired, the last one stays

  // The one left runs the next jobs one at a time on its kept connection (downloads of no listed
  // size: no run of small files).
  const int conns = proxy_->connections();
  const auto a = enqueue(false, local_ / "g1", remote_ / "f0");
  const auto b = enqueue(false, local_ / "g2", remote_ / "f1");
  ASSERT_EQ(outcome(a), "done");
  ASSERT_EQ(outcome(b), "done");
  EXPECT_EQ(inner->active.load(), 1u);
  EXPECT_EQ(proxy_->connections(), conns);
  std::vector<std::string> order;
  for (auto& e : shell_.events())
    if (e.payload["id"] == a || e.payload["id"] == b)
      if (e.payload["event"] != "progress") order.push_back(e.payload["event"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"started", "done", "started", "done"}));
}

TEST_F(TransferQueue, DisconnectRunsQueuedJobsThenEndsTheWorkers) {
  transfers::set_max_parallel(sessions_, 1);
  open_session();
  proxy_->throttle(2 * 1024 * 1024);
  const auto inner = session_->transfer_manager->inner();
  const std::string data = random_bytes(1024 * 1024, 12);
  write_file(local_ / "q", data);
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(enqueue(true, local_ / "q", remote_ / ("q" + std::to_string(i))));
  ASSERT_TRUE(wait_for(ids[0], "started"));
  session::disconnect(sessions_, shell_, session_->id);
  session_.reset();
  EXPECT_FALSE(sessions_.get(1));
  // The queued jobs still run on the worker's own connection, then the worker ends.
  for (auto id : ids) ASSERT_EQ(outcome(id), "done") << id;
  for (int i = 0; inner->active.load() > 0 && i < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(inner->active.load(), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(remote_ / ("q" + std::to_string(i))), data);
  // Commands on the closed session answer as for any unknown one.
  EXPECT_TRUE(transfers::cancel_transfer(sessions_, 1, ids[2]).is_ok());
  EXPECT_EQ(
      enqueue_args(
          sessions_, shell_,
          {{"sessionId", 1}, {"upload", true}, {"isDir", false}, {"name", "n"}, {"local", "/x"}, {"remote", "/y"}})
          .failure(),
      "not connected");
}

}  // namespace
