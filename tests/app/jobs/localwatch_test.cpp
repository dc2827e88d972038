// The local folder watch: the timing rule with a scripted clock, and the command on a real folder.
#include "jobs/localwatch.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "app/recording_shell.hpp"
#include "support/harness.hpp"

using namespace varnel_test;
using namespace std::chrono_literals;
namespace lw = varnel_app::localwatch;
using ms = std::chrono::milliseconds;

namespace {

// Signals at scripted times, the sending end gone at `close_at`; time moves only as the thread waits.
class Script final : public lw::Source {
 public:
  Script(std::vector<int> signals_ms, int close_at_ms) : close_at_(close_at_ms) {
    for (int t : signals_ms) signals_.push_back(t);
  }
  lw::Clock::time_point now() override { return at(now_); }
  bool wait() override {
    if (signals_.empty() || signals_.front() >= close_at_) return false;
    now_ = std::max(now_, signals_.front());
    signals_.pop_front();
    return true;
  }
  bool drain_until(lw::Clock::time_point deadline) override {
    const int until = static_cast<int>(std::chrono::duration_cast<ms>(deadline - at(0)).count());
    while (!signals_.empty() && signals_.front() < until) signals_.pop_front();
    if (close_at_ < until) return false;
    now_ = until;
    return true;
  }
  static lw::Clock::time_point at(int t) { return lw::Clock::time_point(10h) + ms(t); }

 private:
  std::deque<int> signals_;
  int close_at_;
  int now_ = 0;
};

std::vector<int> run(std::vector<int> signals, int close_at = 100000) {
  Script s(std::move(signals), close_at);
  std::vector<int> emitted;
  lw::pace(
      s, [&] { emitted.push_back(static_cast<int>(std::chrono::duration_cast<ms>(s.now() - Script::at(0)).count())); });
  return emitted;
}

}  // namespace

TEST(LocalWatchPace, Table) {
  struct Case {
    const char* what;
    std::vector<int> signals;
    int close_at;
    std::vector<int> events;
  };
  std::vector<int> burst;
  for (int t = 0; t < 500; t += 5) burst.push_back(t);  // 100 files within half a second
  const std::vector<Case> cases = {
      {"one change, reported 150 ms later", {0}, 100000, {150}},
      {"a burst: once after 150 ms, once a second later", burst, 100000, {150, 1150}},
      {"a change 850 ms after an event waits for the second", {0, 1000}, 100000, {150, 1150}},
      {"a change long after is reported after 150 ms", {0, 3000}, 100000, {150, 3150}},
      {"dropped watch: the pending event is not sent", {0}, 100, {}},
      {"dropped between events", {0, 400}, 1000, {150}},
      {"no change, no event", {}, 100000, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.signals, c.close_at), c.events) << c.what;
}

TEST(LocalWatch, EventsNameTheWatchedPath) {
  static auto* shell = new RecordingShell();  // outlives the detached watch threads
  TempDir d;
  fs::create_directory(d / "sub");
  const std::string path = (d / "sub").string() + "/";
  ASSERT_TRUE(lw::watch_local(*shell, (d / "sub").string()).is_ok());
  // The same folder with a trailing "/" is another path: the events now carry it.
  ASSERT_TRUE(lw::watch_local(*shell, path).is_ok());
  const auto start = std::chrono::steady_clock::now();
  write_file(d / "sub" / "f", "1");
  auto e = shell->wait_event("local-changed");
  ASSERT_TRUE(e);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  EXPECT_EQ(e->payload, (nlohmann::json{{"path", path}}));
  // The same path again keeps the watch; the next change comes a second after the first event.
  ASSERT_TRUE(lw::watch_local(*shell, path).is_ok());
  write_file(d / "sub" / "g", "1");
  for (int i = 0; i < 100 && shell->events().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(shell->events().size(), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  for (const auto& ev : shell->events()) EXPECT_EQ(ev.payload["path"], path);
}

TEST(LocalWatch, MissingFolderAnswersTheWatcherText) {
  static auto* shell = new RecordingShell();
  TempDir d;
  fs::create_directory(d / "a");
  ASSERT_TRUE(lw::watch_local(*shell, (d / "a").string()).is_ok());
  const auto missing = (d / "missing").string();
  auto r = lw::watch_local(*shell, missing);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(*r.failure(), "No such file or directory (os error 2)");
  // The old watch has ended.
  write_file(d / "a" / "f", "");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(shell->events().empty());
  // The same missing path is tried again and works once it exists.
  fs::create_directory(missing);
  ASSERT_TRUE(lw::watch_local(*shell, missing).is_ok());
  write_file(fs::path(missing) / "f", "");
  EXPECT_TRUE(shell->wait_event("local-changed"));
}

TEST(LocalWatch, FolderDeletedAndMadeAgainIsWatchedAgain) {
  static auto* shell = new RecordingShell();
  TempDir d;
  const auto path = (d / "w").string();
  fs::create_directory(path);
  ASSERT_TRUE(lw::watch_local(*shell, path).is_ok());
  fs::remove(path);
  ASSERT_TRUE(shell->wait_event("local-changed"));
  fs::create_directory(path);
  std::this_thread::sleep_for(1200ms);  // past the one-second spacing
  const auto before = shell->events().size();
  write_file(fs::path(path) / "f", "");
  for (int i = 0; i < 150 && shell->events().size() == before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GT(shell->events().size(), before);
}
