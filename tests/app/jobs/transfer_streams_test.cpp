// Queued jobs over several connections: one job's progress, pause, cancel and speed limit act on
// all of its streams together.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "app/jobs/transfer_queue.hpp"
#include "ops/streams.hpp"

namespace {

using namespace varnel_test;
constexpr std::uint64_t MI = 1024 * 1024;

// The "progress" events of one job: counts that never go back; answers the last one.
json checked_progress(const std::vector<json>& events) {
  json last;
  std::uint64_t done = 0;
  for (const auto& e : events) {
    if (e["event"] != "progress") continue;
    EXPECT_GE(e["done"].get<std::uint64_t>(), done) << e.dump();
    done = e["done"].get<std::uint64_t>();
    last = e;
  }
  return last;
}

bool no_hidden_files(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().front() == '.') return false;
  return true;
}

TEST_F(TransferQueue, OneBigFileMovesOverSeveralStreamsAsOneJob) {
  transfers::set_max_parallel(sessions_, 1);
  open_session();
  const std::string data = random_bytes(40 * MI + 7, 31);
  remote_file(remote_ / "big.bin", data);
  const auto down = enqueue(false, local_ / "big.bin", remote_ / "big.bin");
  ASSERT_EQ(outcome(down), "done");
  EXPECT_EQ(read_file(local_ / "big.bin"), data);
  EXPECT_EQ(proxy_->connections(), 4);  // the worker's own and three more
  json last = checked_progress(events_of(down));
  // One speed for the whole job, over all its streams.
  EXPECT_GT(last.value("speed", 0u), 0u) << last;
  last.erase("speed");
  EXPECT_EQ(last, json({{"event", "progress"},
                        {"session", session_->id},
                        {"id", down},
                        {"done", data.size()},
                        {"total", data.size()}}));

  // The next job reuses the worker's connections, and an upload spreads over those at once.
  const auto up = enqueue(true, local_ / "big.bin", remote_ / "up.bin");
  ASSERT_EQ(outcome(up), "done");
  EXPECT_EQ(read_file(remote_ / "up.bin"), data);
  EXPECT_EQ(proxy_->connections(), 4);
  last = checked_progress(events_of(up));
  EXPECT_EQ(last["done"], data.size());
  EXPECT_EQ(last["total"], data.size());
  EXPECT_TRUE(no_hidden_files(remote_));
  EXPECT_TRUE(no_hidden_files(local_.path()));
}

TEST_F(TransferQueue, SpeedLimitHoldsForTheSumOfTheStreams) {
  transfers::set_max_parallel(sessions_, 1);
  open_session();
  record_sleeps();
  transfers::set_speed_limit(sessions_, 1024);
  const std::string data = random_bytes(40 * MI, 32);
  remote_file(remote_ / "big.bin", data);
  const auto down = enqueue(false, local_ / "big.bin", remote_ / "big.bin");
  ASSERT_EQ(outcome(down), "done");
  EXPECT_GT(proxy_->connections(), 1);
  // Every byte of every stream is paid for once at 1 MiB/s: 40 seconds in all, less at most one
  // microsecond per report for rounding down.
  const auto got = sleeps();
  const std::uint64_t slept = std::accumulate(got.begin(), got.end(), std::uint64_t{0});
  EXPECT_LE(slept, 40'000'000u);
  EXPECT_GE(slept, 40'000'000u - got.size());
}

TEST_F(TransferQueue, PauseAndCancelHoldEveryStream) {
  transfers::set_max_parallel(sessions_, 1);
  open_session();
  const std::string data = random_bytes(40 * MI, 33);
  remote_file(remote_ / "big.bin", data);
  write_file(local_ / "big.bin", "previous");
  // Paused before it starts: the first report of each stream waits.
  transfers::set_paused(sessions_, true);
  const auto id = enqueue(false, local_ / "big.bin", remote_ / "big.bin");
  ASSERT_TRUE(wait_for(id, "started"));
  for (int i = 0; i < 500 && proxy_->connections() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(proxy_->connections(), 4);
  EXPECT_EQ(read_file(local_ / "big.bin"), "previous");  // nothing is in place while it runs
  EXPECT_EQ(checked_progress(events_of(id)), json());    // nothing reported while paused
  transfers::cancel_transfer(sessions_, session_->id, id);
  ASSERT_EQ(outcome(id), "cancelled");
  // The file that was there stays as it was; what had arrived waits beside it for a retry.
  EXPECT_EQ(read_file(local_ / "big.bin"), "previous");
  for (const auto& e : fs::directory_iterator(local_.path())) {
    const std::string name = e.path().filename().string();
    if (name.front() != '.') continue;
    EXPECT_EQ(name, ".big.bin.varnel-part");
    const std::string part = read_file(e.path());
    EXPECT_EQ(part, data.substr(0, part.size()));
  }

  transfers::set_paused(sessions_, false);
  const auto rest = enqueue(false, local_ / "big.bin", remote_ / "big.bin", false, {{"resume", true}});
  ASSERT_EQ(outcome(rest), "done");
  EXPECT_EQ(read_file(local_ / "big.bin"), data);
  EXPECT_TRUE(no_hidden_files(local_.path()));
}

TEST_F(TransferQueue, AServerThatRefusesExtraConnectionsStillGetsTheJobDone) {
  transfers::set_max_parallel(sessions_, 1);
  open_session();
  proxy_->open_limit(1);
  const std::string data = random_bytes(40 * MI, 34);
  write_file(local_ / "big.bin", data);
  for (int i = 0; i < 4; ++i) write_file(local_ / "tree" / ("f" + std::to_string(i)), random_bytes(5000, i));
  const auto up = enqueue(true, local_ / "big.bin", remote_ / "big.bin");
  const auto tree = enqueue(true, local_ / "tree", remote_ / "tree", true);
  ASSERT_EQ(outcome(up), "done");
  ASSERT_EQ(outcome(tree), "done");
  EXPECT_EQ(read_file(remote_ / "big.bin"), data);
  EXPECT_EQ(read_file(remote_ / "tree" / "f3"), random_bytes(5000, 3));
  EXPECT_EQ(checked_progress(events_of(up))["done"], data.size());
}

TEST_F(TransferQueue, FolderJobMovesFilesInParallelAndReportsTheJob) {
  transfers::set_max_parallel(sessions_, 1);
  open_session();
  std::uint64_t all = 0;
  for (int i = 0; i < 60; ++i) {
    const std::size_t size = 3000 + 500 * static_cast<std::size_t>(i);
    write_file(local_ / "tree" / (i % 5 == 0 ? "sub" : "") / ("f" + std::to_string(i)), random_bytes(size, i));
    all += size;
  }
  const auto up = enqueue(true, local_ / "tree", remote_ / "tree", true);
  ASSERT_EQ(outcome(up), "done");
  EXPECT_GT(proxy_->connections(), 1);
  const json last = checked_progress(events_of(up));
  EXPECT_EQ(last["done"], all);
  EXPECT_EQ(last["total"], all);
  EXPECT_EQ(last["files_done"], 60);
  EXPECT_EQ(last["files_total"], 60);
  EXPECT_EQ(read_file(remote_ / "tree" / "sub" / "f55"), random_bytes(3000 + 500 * 55, 55));
  EXPECT_EQ(read_file(remote_ / "tree" / "f59"), random_bytes(3000 + 500 * 59, 59));
}

}  // namespace
