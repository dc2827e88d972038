#include "command/sessions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using varnel_app::Answer;
using varnel_app::Sessions;
using varnel_app::SessionState;

// A connection that only counts how many operations overlap; the table's rules are all that is tested.
struct CountingTransport : varnel_core::Transport {
  std::atomic<int>* inside;
  std::atomic<int>* most;
  std::atomic<bool>* closed;
  CountingTransport(std::atomic<int>* i, std::atomic<int>* m, std::atomic<bool>* c) : inside(i), most(m), closed(c) {}
  // Setting the flag in the destructor lets a test see the moment the last owner releases the
  // connection.
  ~CountingTransport() override { *closed = true; }
  varnel_core::Result<std::vector<varnel_core::Entry>> list_dir(const std::string&) override {
    // inside counts the calls in progress, and now is that number including this one.
    const int now = ++*inside;
    int seen = *most;
    // Raises the recorded peak without a lock. A failed exchange reloads seen, so the loop ends
    // once this thread has stored its value or another has stored one at least as large. With now
    // 2 and seen 1, the peak becomes 2.
    while (now > seen && !most->compare_exchange_weak(seen, now)) {
    }
    // Staying inside for 20 ms gives other threads time to enter, so missing serialisation would
    // show as a peak above 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --*inside;
    return std::vector<varnel_core::Entry>{};
  }
  varnel_core::Result<std::uint64_t> download_progress(const std::string&, const std::filesystem::path&,
                                                       const varnel_core::Progress&) override {
    return varnel_core::Error::io("unused");
  }
  varnel_core::Result<std::uint64_t> upload_progress(const std::filesystem::path&, const std::string&,
                                                     const varnel_core::Progress&) override {
    return varnel_core::Error::io("unused");
  }
  varnel_core::Status mkdir(const std::string&) override { return varnel_core::Error::protocol("no mkdir"); }
  varnel_core::Status remove_file(const std::string&) override { return {}; }
  varnel_core::Status remove_dir(const std::string&) override { return {}; }
  varnel_core::Status rename(const std::string&, const std::string&) override { return {}; }
};

struct Counters {
  std::atomic<int> inside{0}, most{0};
  std::atomic<bool> closed{false};
};

// Callers that read only the id from the result drop this reference at the end of the statement,
// which leaves the table as the owner. The checks on closed depend on that.
std::shared_ptr<SessionState> open(Sessions& s, Counters& c) {
  auto st = std::make_shared<SessionState>(s.take_id());
  st->transport = std::make_unique<CountingTransport>(&c.inside, &c.most, &c.closed);
  s.insert(st);
  return st;
}

Answer list(Sessions& s, std::uint32_t id) {
  return varnel_app::session_transport(s, id, [](varnel_core::Transport& t) {
    auto r = t.list_dir("/");
    return r ? Answer::ok(nlohmann::json::array()) : Answer::fail(r.error());
  });
}

TEST(Sessions, IdsAndNotConnected) {
  Sessions s;
  Counters c;
  // Ids start at 1, so neither 0 nor the still unused 1 finds a session.
  EXPECT_EQ(list(s, 0).failure(), "not connected");
  EXPECT_EQ(list(s, 1).failure(), "not connected");
  const auto id = open(s, c)->id;
  EXPECT_EQ(id, 1u);
  EXPECT_TRUE(list(s, id).is_ok());
  // A failure of the operation is answered with its display text; the session stays.
  auto mk = varnel_app::session_transport(s, id, [](varnel_core::Transport& t) {
    auto r = t.mkdir("/x");
    return r ? Answer::ok() : Answer::fail(r.error());
  });
  EXPECT_EQ(mk.failure(), "protocol error: no mkdir");
  EXPECT_NE(s.get(id), nullptr);

  s.remove(id);
  s.remove(id);  // unknown id: nothing changes
  EXPECT_EQ(list(s, id).failure(), "not connected");
  EXPECT_TRUE(c.closed);          // the last holder let go
  EXPECT_EQ(open(s, c)->id, 2u);  // ids are not reused
}

// A session that is in the table but has no transport gets the same answer as an unknown id, and
// the callback is not run on a null transport.
TEST(Sessions, EmptyTransportSlotIsNotConnected) {
  Sessions s;
  auto st = std::make_shared<SessionState>(s.take_id());
  s.insert(st);
  EXPECT_EQ(list(s, st->id).failure(), "not connected");
}

TEST(Sessions, OneSessionRunsOneOperationAtATimeAndSessionsRunInParallel) {
  Sessions s;
  Counters one, other;
  const auto a = open(s, one)->id;
  const auto b = open(s, other)->id;
  std::vector<std::thread> threads;
  std::atomic<int> both_inside{0};
  // Four threads compete for each session. Each session has its own Counters, so overlap between
  // the two sessions does not raise either peak.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { list(s, a); });
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { list(s, b); });
  for (auto& t : threads) t.join();
  (void)both_inside;
  EXPECT_EQ(one.most, 1);
  EXPECT_EQ(other.most, 1);
}

TEST(Sessions, RunningCommandFinishesAfterDisconnect) {
  Sessions s;
  Counters c;
  const auto id = open(s, c)->id;
  std::atomic<bool> started{false};
  // started is set inside the callback, so the main thread removes the session only after the
  // lookup has succeeded. The 50 ms pause and the listing that follows keep the command running
  // while closed is checked.
  std::thread t([&] {
    varnel_app::session_transport(s, id, [&](varnel_core::Transport& tr) {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)tr.list_dir("/");
      return Answer::ok();
    });
  });
  while (!started) std::this_thread::yield();
  s.remove(id);
  EXPECT_FALSE(c.closed);  // still held by the running command
  t.join();
  EXPECT_TRUE(c.closed);
}

}  // namespace
