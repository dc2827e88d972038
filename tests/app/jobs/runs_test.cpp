// Runs of small single files: a selection's files served over a worker's extra connections as one
// transfer, each job still with its own events, cancel, move and ended record. Against a real sshd,
// through the dispatcher as the page sends them.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "app/handlers.hpp"
#include "app/jobs/transfer_queue.hpp"
#include "command/dispatcher.hpp"
#include "connect/connect.hpp"

namespace {

using namespace varnel_test;

class TransferRuns : public TransferQueue {
 protected:
  // A session whose ended jobs are recorded, as the app's are.
  void open_recorded() {
    log_ = transfers::EndedLog::start(record_.path(), "200-1");
    ASSERT_TRUE(log_);
    session_ = std::make_shared<SessionState>(sessions_.take_id());
    session_->transfer_manager = std::make_shared<transfers::TransferManager>(
        session_->id, sessions_.max_parallel.load(), sessions_.writes, log_);
    sessions_.insert(session_);
    session_->transfer_manager->store_creds(creds());
    install_handlers(dispatcher_);
  }

  varnel_core::Credentials creds() const {
    auto c = server_.credentials();
    c.port = proxy_->port();
    return c;
  }

  // One `enqueue_many`; answers the ids.
  std::vector<std::uint64_t> send(const json& jobs) {
    dispatch::Context ctx{sessions_, shell_};
    auto p = std::make_shared<std::promise<Answered>>();
    auto f = p->get_future();
    platform::Request r{
        "enqueue_many", {{"sessionId", session_->id}, {"jobs", jobs}}, std::make_unique<PromiseReply>(p), "main"};
    EXPECT_TRUE(dispatcher_.dispatch(ctx, r));
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
    const Answered a = f.get();
    EXPECT_TRUE(a.ok) << a.failure;
    return a.ok ? a.value.get<std::vector<std::uint64_t>>() : std::vector<std::uint64_t>{};
  }

  json up(const fs::path& local, const fs::path& remote) const {
    return {{"upload", true},
            {"isDir", false},
            {"name", local.filename()},
            {"local", local.string()},
            {"remote", remote.string()}};
  }
  // A download as the page sends it from a listing: with the file's size.
  json down(const fs::path& local, const fs::path& remote, std::uint64_t size) const {
    return {{"upload", false},           {"isDir", false}, {"name", remote.filename()}, {"local", local.string()},
            {"remote", remote.string()}, {"size", size}};
  }

  // `n` small uploads t0, t1, … after the jobs already in `jobs`; and whether each arrived whole.
  void add_small_uploads(json& jobs, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string name = "t" + std::to_string(i);
      write_file(local_ / name, random_bytes(500 + 7 * i, 10 + i));
      jobs.push_back(up(local_ / name, remote_ / name));
    }
  }
  void expect_small_uploads_arrived(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string name = "t" + std::to_string(i);
      EXPECT_EQ(read_file(remote_ / name), read_file(local_ / name)) << name;
    }
  }

  // Every job had one "started" first and one end event last, and the record one queued line and
  // one end line saying the same; answers each job's end.
  std::map<std::uint64_t, std::string> ends_once(const std::vector<std::uint64_t>& ids) {
    std::map<std::uint64_t, std::string> ends;
    for (auto id : ids) {
      const std::string end = outcome(id);
      ends[id] = end;
      const auto ev = events_of(id);
      int started = 0, ended = 0;
      for (const auto& e : ev) {
        const std::string kind = e["event"];
        started += kind == "started";
        ended += kind == "done" || kind == "failed" || kind == "cancelled";
      }
      EXPECT_EQ(ended, 1) << id;
      EXPECT_LE(started, 1) << id;
      if (!ev.empty()) {
        EXPECT_EQ(ev.back()["event"], end) << id;
      }
      if (started) {
        EXPECT_EQ(ev.front()["event"], "started") << id;
      }
    }
    const auto lines = transfers::read_ended(record_.path(), "200-1");
    EXPECT_TRUE(lines);
    std::map<std::uint64_t, std::vector<std::string>> by_id;
    for (const auto& e : lines ? *lines : std::vector<transfers::Ended>{}) by_id[e.id].push_back(e.state);
    for (auto id : ids) EXPECT_EQ(by_id[id], (std::vector<std::string>{"queued", ends[id]})) << id;
    return ends;
  }

  // Holds `remote` as another writer would, so an upload to it waits until released.
  std::optional<varnel_core::ops::WriteClaims::Claim> hold(const fs::path& remote) {
    auto c =
        sessions_.writes->claim(varnel_core::transport::server_key(creds()), remote.string(), [] { return false; });
    EXPECT_TRUE(c);
    if (!c) return std::nullopt;
    return std::optional<varnel_core::ops::WriteClaims::Claim>(std::move(*c));
  }

  TempDir record_{"varnel-ended-"};
  std::shared_ptr<transfers::EndedLog> log_;
  dispatch::Dispatcher dispatcher_;
  std::unique_ptr<TcpProxy> other_;  // outlives the session's workers
};

// One batch of small uploads and downloads, with a folder, an empty file and a download of no
// listed size among them: every file arrives whole, each job ends once, and the two workers' runs
// stay within their connections.
TEST_F(TransferRuns, ABatchOfSmallFilesArrivesWholeAndEachJobEndsOnce) {
  open_recorded();
  constexpr int N = 60;
  json jobs = json::array();
  std::vector<std::pair<fs::path, fs::path>> copies;  // source, target
  for (int i = 0; i < N; ++i) {
    const fs::path src = local_ / ("u" + std::to_string(i));
    write_file(src, random_bytes(i == 0 ? 0 : 97 * i, i));
    jobs.push_back(up(src, remote_ / src.filename()));
    copies.emplace_back(src, remote_ / src.filename());
  }
  fs::create_directories(local_ / "dir");
  for (int i = 0; i < 3; ++i) write_file(local_ / "dir" / ("in" + std::to_string(i)), random_bytes(500 + i, 70 + i));
  jobs.push_back(json{{"upload", true},
                      {"isDir", true},
                      {"name", "dir"},
                      {"local", (local_ / "dir").string()},
                      {"remote", (remote_ / "dir").string()}});
  fs::create_directories(local_ / "got");
  for (int i = 0; i < N; ++i) {
    const fs::path src = remote_ / ("d" + std::to_string(i));
    const std::string data = random_bytes(i == 0 ? 0 : 131 * i, 100 + i);
    remote_file(src, data);
    jobs.push_back(down(local_ / "got" / src.filename(), src, data.size()));
    copies.emplace_back(src, local_ / "got" / src.filename());
  }
  remote_file(remote_ / "unlisted", random_bytes(3000, 5));
  json unlisted = down(local_ / "got" / "unlisted", remote_ / "unlisted", 0);
  unlisted.erase("size");
  jobs.push_back(unlisted);
  copies.emplace_back(remote_ / "unlisted", local_ / "got" / "unlisted");

  const auto ids = send(jobs);
  ASSERT_EQ(ids.size(), jobs.size());
  for (const auto& [id, end] : ends_once(ids)) EXPECT_EQ(end, "done") << id;
  for (const auto& [src, dst] : copies) EXPECT_EQ(read_file(dst), read_file(src)) << dst;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "in" + std::to_string(i);
    EXPECT_EQ(read_file(remote_ / "dir" / name), read_file(local_ / "dir" / name));
  }
  // Two transfers at a time, each at most a worker's connections.
  EXPECT_LE(proxy_->connections(), 2 * static_cast<int>(varnel_core::ops::MAX_STREAMS));
}

// With one worker whose own connection waits on a held target, the rest of the run moves over its
// extra connections; a job of the run cancelled while it waits ends alone, the others go on.
TEST_F(TransferRuns, TheExtraConnectionsServeTheRunAndACancelEndsOnlyItsJob) {
  transfers::set_max_parallel(sessions_, 1);
  open_recorded();
  auto first = hold(remote_ / "first");
  auto second = hold(remote_ / "second");
  ASSERT_TRUE(first && second);
  write_file(local_ / "a", random_bytes(4000, 1));
  json jobs = json::array({up(local_ / "a", remote_ / "first"), up(local_ / "a", remote_ / "second")});
  add_small_uploads(jobs, 20);
  const auto ids = send(jobs);
  ASSERT_EQ(ids.size(), jobs.size());
  ASSERT_TRUE(wait_for(ids[0], "started"));
  ASSERT_TRUE(wait_for(ids[1], "started"));
  transfers::cancel_transfer(sessions_, session_->id, ids[1]);
  ASSERT_EQ(outcome(ids[1]), "cancelled");
  // The worker's own connection is still held by the first: the others went over the extra ones.
  for (std::size_t i = 2; i < ids.size(); ++i) ASSERT_EQ(outcome(ids[i]), "done") << i;
  for (const auto& e : events_of(ids[0])) EXPECT_EQ(e["event"], "started");
  first.reset();
  second.reset();
  const auto ends = ends_once(ids);
  EXPECT_EQ(ends.at(ids[0]), "done");
  EXPECT_EQ(read_file(remote_ / "first"), read_file(local_ / "a"));
  EXPECT_FALSE(fs::exists(remote_ / "second"));
  expect_small_uploads_arrived(20);
  EXPECT_LE(proxy_->connections(), static_cast<int>(varnel_core::ops::MAX_STREAMS));
}

// Moves among copies in one run, both ways: each move removes its own source once its copy
// arrived, the copies keep theirs, and a move that failed keeps its source.
TEST_F(TransferRuns, AMoveInARunRemovesOnlyItsOwnSource) {
  open_recorded();
  json jobs = json::array();
  std::vector<std::pair<fs::path, bool>> sources;  // and whether it is moved
  std::vector<std::string> contents;
  for (int i = 0; i < 16; ++i) {
    const bool moved = i % 2 == 0;
    const fs::path src = local_ / ("m" + std::to_string(i));
    contents.push_back(random_bytes(300 + i, 40 + i));
    write_file(src, contents.back());
    json j = up(src, remote_ / src.filename());
    if (moved) j["move"] = true;
    jobs.push_back(j);
    sources.emplace_back(src, moved);
  }
  write_file(local_ / "lost", "x");
  json lost = up(local_ / "lost", remote_ / "no-such-folder" / "lost");
  lost["move"] = true;
  jobs.push_back(lost);
  fs::create_directories(local_ / "got");
  for (int i = 0; i < 16; ++i) {
    const bool moved = i % 2 == 1;
    const fs::path src = remote_ / ("r" + std::to_string(i));
    contents.push_back(random_bytes(200 + i, 80 + i));
    remote_file(src, contents.back());
    json j = down(local_ / "got" / src.filename(), src, contents.back().size());
    if (moved) j["move"] = true;
    jobs.push_back(j);
    sources.emplace_back(src, moved);
  }
  const auto ids = send(jobs);
  ASSERT_EQ(ids.size(), jobs.size());
  const auto ends = ends_once(ids);
  EXPECT_EQ(ends.at(ids[16]), "failed");
  EXPECT_TRUE(fs::exists(local_ / "lost"));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto& [src, moved] = sources[i];
    const std::uint64_t id = ids[i < 16 ? i : i + 1];
    EXPECT_EQ(ends.at(id), "done") << src;
    const fs::path copy = i < 16 ? remote_ / src.filename() : local_ / "got" / src.filename();
    EXPECT_EQ(read_file(copy), contents[i]) << copy;
    EXPECT_EQ(fs::exists(src), !moved) << src;
    EXPECT_EQ(events_of(id).back().value("moved", 0), moved ? 1 : 0) << src;
  }
}

// New credentials while a run's first job waits: the run takes no more jobs on the connections of
// the old ones, and the rest of the batch goes over connections opened with the new.
TEST_F(TransferRuns, NewCredentialsEndTheRunAndTheRestGoesOnFreshConnections) {
  transfers::set_max_parallel(sessions_, 1);
  open_recorded();
  // Under a speed limit no extra slot joins: the worker's own connection is the run's only one.
  transfers::set_speed_limit(sessions_, 1u << 20);
  auto held = hold(remote_ / "first");
  ASSERT_TRUE(held);
  write_file(local_ / "a", random_bytes(2000, 1));
  json jobs = json::array({up(local_ / "a", remote_ / "first")});
  add_small_uploads(jobs, 10);
  const auto ids = send(jobs);
  ASSERT_EQ(ids.size(), jobs.size());
  ASSERT_TRUE(wait_for(ids[0], "started"));
  other_ = std::make_unique<TcpProxy>(server_.port());
  auto fresh = server_.credentials();
  fresh.port = other_->port();
  session_->transfer_manager->store_creds(fresh);
  held.reset();
  for (const auto& [id, end] : ends_once(ids)) EXPECT_EQ(end, "done") << id;
  expect_small_uploads_arrived(10);
  EXPECT_EQ(proxy_->connections(), 1);  // the first job's alone
  EXPECT_EQ(other_->connections(), 1);
}

// A server that takes one connection of this account at a time: the run goes on over the one it
// has, and every job of the batch gets done.
TEST_F(TransferRuns, AServerThatRefusesMoreConnectionsStillGetsEveryJobDone) {
  transfers::set_max_parallel(sessions_, 1);
  proxy_->open_limit(1);
  open_recorded();
  json jobs = json::array();
  add_small_uploads(jobs, 20);
  for (int i = 0; i < 20; ++i) {
    const std::string data = random_bytes(150 + i, 50 + i);
    remote_file(remote_ / ("d" + std::to_string(i)), data);
    jobs.push_back(down(local_ / ("d" + std::to_string(i)), remote_ / ("d" + std::to_string(i)), data.size()));
  }
  const auto ids = send(jobs);
  ASSERT_EQ(ids.size(), jobs.size());
  for (const auto& [id, end] : ends_once(ids)) EXPECT_EQ(end, "done") << id;
  expect_small_uploads_arrived(20);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(read_file(local_ / ("d" + std::to_string(i))), read_file(remote_ / ("d" + std::to_string(i))));
}

}  // namespace
