// The record of ended transfers: what each run wrote, read back whole after a kill, and the queue
// writing a line for every job that ends, as its event says.
#include "jobs/ended.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "app/jobs/transfer_queue.hpp"
#include "jobs/transfers.hpp"
#include "support/harness.hpp"

namespace {

using namespace varnel_app;
using namespace varnel_test;
using transfers::Ended;
using transfers::EndedLog;

TEST(EndedLog, ReadsBackEachRunsLinesAndLeavesOutATornOne) {
  TempDir dir;
  const fs::path where = dir / "ended";
  auto log = EndedLog::start(where, "100-1");
  ASSERT_TRUE(log);
  log->record({1, 1, "done", {}});
  log->record({1, 2, "failed", "no room \"here\"\nat all"});
  log->record({2, 1, "cancelled", {}});
  // A queued job's paths keep bytes that are not UTF-8.
  log->record({2, 2, "queued", {}, nlohmann::ordered_json{{"local", std::string("/l/\xff.bin")}}});
  // The folder and the file are the owner's only.
  struct stat st {};
  ASSERT_EQ(::stat((where / "100-1.ended").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(where.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A kill in the middle of a write leaves a torn last line.
  {
    std::ofstream f(where / "100-1.ended", std::ios::app);
    f << R"({"session":3,"id":9,"sta)";
  }
  const auto got = transfers::read_ended(where, "100-1");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[3].job->at("local"), std::string("/l/\xff.bin"));
  EXPECT_EQ((*got)[0].state, "done");
  EXPECT_EQ((*got)[1].message, "no room \"here\"\nat all");
  EXPECT_EQ((*got)[2].session, 2u);
  EXPECT_EQ((*got)[2].state, "cancelled");
  // A run without a file, and names that could reach outside the folder.
  EXPECT_FALSE(transfers::read_ended(where, "200-1"));
  for (const char* bad : {"", "../100-1", "100-1/x", "a", "100 1"}) {
    EXPECT_FALSE(transfers::valid_run_name(bad)) << bad;
    EXPECT_FALSE(transfers::read_ended(where, bad)) << bad;
  }
  EXPECT_FALSE(EndedLog::start(where, "../x"));
}

TEST(EndedLog, KeepsTheNewestEarlierRunsOnly) {
  TempDir dir;
  const fs::path where = dir / "ended";
  std::vector<std::string> names;
  for (std::size_t i = 0; i < transfers::KEPT_RUNS + 3; ++i) {
    names.push_back(EndedLog::new_run_name().substr(0, 15) + "-" + std::to_string(100 + i));
    ASSERT_TRUE(EndedLog::start(where, names.back()));
  }
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(where)) left += e.path().extension() == ".ended";
  // The earlier runs kept, and the one just started.
  EXPECT_EQ(left, transfers::KEPT_RUNS + 1);
  EXPECT_TRUE(transfers::read_ended(where, names.back()));
  EXPECT_FALSE(transfers::read_ended(where, names.front()));
  // Names sort as their times do.
  EXPECT_TRUE(transfers::valid_run_name(EndedLog::new_run_name()));
  EXPECT_EQ(EndedLog::new_run_name().find('-'), 15u);
}

class RecordedQueue : public TransferQueue {
 protected:
  void open_recorded_session() {
    log_ = EndedLog::start(log_dir_ / "ended", "7-7");
    ASSERT_TRUE(log_);
    session_ = std::make_shared<SessionState>(sessions_.take_id());
    session_->transfer_manager = std::make_shared<transfers::TransferManager>(session_->id, 4, sessions_.writes, log_);
    sessions_.insert(session_);
    auto creds = server_.credentials();
    creds.port = proxy_->port();
    session_->transfer_manager->store_creds(creds);
  }
  TempDir log_dir_{"varnel-ended-"};
  std::shared_ptr<EndedLog> log_;
};

// Every job that ends has its line, saying what its event says: done, failed with its message,
// cancelled.
TEST_F(RecordedQueue, EveryEndedJobHasItsLine) {
  open_recorded_session();
  constexpr int N = 300;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < N; ++i) {
    const fs::path f = local_ / ("f" + std::to_string(i));
    write_file(f, std::string(1024, 'x'));
    ids.push_back(enqueue(true, f, remote_ / f.filename()));
  }
  write_file(local_ / "lost", "x");
  ids.push_back(enqueue(true, local_ / "lost", remote_ / "no-such-folder" / "lost"));
  std::map<std::uint64_t, std::string> outcomes;
  for (auto id : ids) outcomes[id] = outcome(id);
  const auto got = transfers::read_ended(log_dir_ / "ended", "7-7");
  ASSERT_TRUE(got);
  // A line when each job was queued, with its fields, and one when it ended.
  ASSERT_EQ(got->size(), 2 * ids.size());
  std::map<std::uint64_t, Ended> lines, queued;
  for (const Ended& e : *got) {
    EXPECT_EQ(e.session, session_->id);
    auto& into = e.state == "queued" ? queued : lines;
    EXPECT_TRUE(into.emplace(e.id, e).second) << "two lines for " << e.id << " " << e.state;
  }
  ASSERT_TRUE(queued[ids.front()].job);
  EXPECT_EQ((*queued[ids.front()].job)["local"], (local_ / "f0").string());
  EXPECT_EQ((*queued[ids.front()].job)["upload"], true);
  for (auto id : ids) {
    ASSERT_TRUE(lines.count(id)) << id;
    EXPECT_EQ(lines[id].state, outcomes[id]) << id;
  }
  EXPECT_EQ(lines[ids.back()].state, "failed");
  std::string message;
  for (auto& e : events_of(ids.back()))
    if (e["event"] == "failed") message = e["message"];
  EXPECT_EQ(lines[ids.back()].message, message);
  EXPECT_EQ(lines[ids.front()].state, "done");
}

}  // namespace
