/*
 * Checks how log lines and times are formatted, how the log file grows and rotates, and how
 * failures on other threads are reported. The log and the failure hook are shared by the whole
 * process, and init ties both to a shell. The test of the state before init therefore stands ahead
 * of the tests that call it. A failure passes through the log line, the event to the shell and
 * then the previous hook, and the hook tests wait for that last step before their fixture goes
 * away.
 */
#include "diag/diag.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "app/recording_shell.hpp"
#include "command/runtime.hpp"
#include "support/harness.hpp"

namespace {

using varnel_app::diag::format_line;
using varnel_app::diag::timestamp;

TEST(Log, LineFormat) {
  struct Case {
    const char* level;
    const char* message;
    const char* line;
  };
  // The level is padded to five columns and followed by one space, so "x" gets five spaces after
  // it, while "warning" is longer and is not cut. Each line feed in the message becomes a visible
  // mark with a space on both sides, which keeps one entry on one line; a carriage return stays. A
  // byte that is not valid UTF-8 becomes U+FFFD.
  const Case cases[] = {
      {"info", "a\nb", "1970-01-01 00:00:00Z info  a \u23CE b\n"},
      {"info", "a\r\nb", "1970-01-01 00:00:00Z info  a\r \u23CE b\n"},
      {"warn", "", "1970-01-01 00:00:00Z warn  \n"},
      {"debug", "m", "1970-01-01 00:00:00Z debug m\n"},
      {"x", "m", "1970-01-01 00:00:00Z x     m\n"},
      {"warning", "m", "1970-01-01 00:00:00Z warning m\n"},
      {"panic", "\n\n", "1970-01-01 00:00:00Z panic  \u23CE  \u23CE \n"},
      {"warn", "no such file: /d\xE9j\xE0", "1970-01-01 00:00:00Z warn  no such file: /d\uFFFDj\uFFFD\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_line(c.level, c.message, 0), c.line) << c.level;
}

// A time before the epoch is clamped to zero, 951782400 is 11016 whole days and falls on the leap
// day of 2000, and the year grows to five digits after 9999 instead of wrapping.
TEST(Log, Timestamps) {
  EXPECT_EQ(timestamp(0), "1970-01-01 00:00:00Z");
  EXPECT_EQ(timestamp(-5), "1970-01-01 00:00:00Z");
  EXPECT_EQ(timestamp(951782400), "2000-02-29 00:00:00Z");
  EXPECT_EQ(timestamp(1700000000), "2023-11-14 22:13:20Z");
  EXPECT_EQ(timestamp(253402300799), "9999-12-31 23:59:59Z");
  EXPECT_EQ(timestamp(253402300800), "10000-01-01 00:00:00Z");
}

TEST(Log, NothingIsWrittenBeforeInit) {
  EXPECT_FALSE(varnel_app::diag::log_path().has_value());
  varnel_app::diag::log("info", "lost");  // must not crash or create anything
}

TEST(Log, StartLineRotationAndThreads) {
  varnel_test::TempDir dir;
  const auto logs = dir.path() / "state" / "app";
  varnel_test::RecordingShell shell(logs);
  varnel_app::diag::init(shell);
  const auto log = logs / "varnel.log";
  ASSERT_EQ(varnel_app::diag::log_path(), log);
  const std::string first = varnel_test::read_file(log);
  EXPECT_NE(first.find(" info  started 0.5.1 on linux (x86_64)\n"), std::string::npos) << first;
  // The timestamp has the same width for both times, so equal sizes show that init wrote the start
  // line and nothing else, whatever the clock said.
  EXPECT_EQ(first.size(), format_line("info", varnel_app::diag::start_line(), 0).size());

  // Exactly 1 MiB: not rotated; the line that crosses the limit is still appended.
  varnel_test::write_file(log, std::string(1'048'576, 'x'));
  varnel_app::diag::log("info", "one");
  EXPECT_FALSE(std::filesystem::exists(logs / "varnel.log.1"));
  EXPECT_GT(std::filesystem::file_size(log), 1'048'576u);
  // Above 1 MiB: the next line first moves the file aside, replacing an older generation.
  varnel_test::write_file(logs / "varnel.log.1", "old");
  varnel_app::diag::log("info", "two");
  // A line here is 20 bytes of timestamp plus the 11 bytes of " info  two\n", 31 in all. The
  // rotated file holds the 1 MiB and the line "one", and the text "old" is gone.
  EXPECT_EQ(std::filesystem::file_size(logs / "varnel.log.1"), 1'048'576u + 31u);
  const std::string fresh = varnel_test::read_file(log);
  EXPECT_EQ(fresh.size(), 31u);
  EXPECT_EQ(fresh.substr(20), " info  two\n") << fresh;

  // Many writers at once: every line whole.
  std::filesystem::remove(log);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        varnel_app::diag::log("info", "t" + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  std::istringstream in(varnel_test::read_file(log));
  std::string line;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    // The message starts at column 27: 20 for the time and 7 for the padded level. Two lines run
    // together or a torn one would fail here or put a wrong text in the set.
    ASSERT_EQ(line.substr(20, 7), " info  ") << line;
    seen.insert(line.substr(27));
  }
  // The 8 threads write 200 different messages each, so 1600 distinct texts mean that none was
  // lost.
  EXPECT_EQ(seen.size(), 1600u);

  // log_event's behaviour once the folder is gone: the line is lost, nothing is recreated.
  std::filesystem::remove_all(logs);
  varnel_app::diag::log("info", "lost");
  EXPECT_FALSE(std::filesystem::exists(logs));
}

struct HookFixture {
  varnel_test::TempDir dir;
  varnel_test::RecordingShell shell{dir.path()};
  std::vector<varnel_app::diag::Failure> previous;
  std::mutex m;

  HookFixture() {
    // Stands in for the standard report, so the chain to the previous hook is visible.
    varnel_app::diag::replace_failure_hook([this](const varnel_app::diag::Failure& f) {
      // The hook runs on the failing thread while the test's thread reads the list.
      std::lock_guard lock(m);
      previous.push_back(f);
    });
    // Must come after the replacement above: init chains to the hook it finds, and that has to be
    // the recording one.
    varnel_app::diag::init(shell);
  }
  std::string log() { return varnel_test::read_file(dir.path() / "varnel.log"); }
  // The event is sent before the previous hook runs: a test that ends on the event alone would
  // free this fixture under the failing thread.
  std::size_t wait_previous() {
    // Waits up to 30 s, 3000 rounds of 10 ms, and gives 0 if the hook never ran. The inner block
    // frees the mutex before the sleep so that the hook can get in.
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(m);
        if (!previous.empty()) return previous.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(m);
    return previous.size();
  }
};

TEST(FailureHook, PoolTaskFailureIsLoggedAndSent) {
  HookFixture f;
  varnel_app::runtime::spawn([] { throw std::runtime_error("boom"); });
  auto e = f.shell.wait_event("backend-error");
  ASSERT_TRUE(e.has_value());
  const std::string text = e->payload.at("message");
  EXPECT_EQ(text.rfind("boom (at ", 0), 0u) << text;
  EXPECT_NE(text.find(", thread varnel-worker)"), std::string::npos) << text;
  // Read without waiting, so the log line has to be written before the event is sent.
  EXPECT_NE(f.log().find(" panic " + text + "\n"), std::string::npos);
  // The worker survives: a later task still runs.
  std::promise<void> ran;
  varnel_app::runtime::spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(f.wait_previous(), 1u);
  std::lock_guard lock(f.m);
  // The failure carries the bare message; the place and thread are added when the text is made.
  EXPECT_EQ(f.previous[0].message, "boom");
}

TEST(FailureHook, DetachedThreadWithoutNameAndWithoutMessage) {
  HookFixture f;
  // An int is no std::exception and has no text to show, hence "unknown panic"; a plain
  // std::thread was given no name.
  std::thread([] { varnel_app::diag::guarded([] { throw 42; }); }).detach();
  auto e = f.shell.wait_event("backend-error");
  ASSERT_TRUE(e.has_value());
  const std::string text = e->payload.at("message");
  EXPECT_EQ(text.rfind("unknown panic (at ", 0), 0u) << text;
  EXPECT_NE(text.find(", thread unnamed)"), std::string::npos) << text;
  EXPECT_EQ(f.wait_previous(), 1u);
}

TEST(FailureHook, BrokenInvariantNamesItsLine) {
  HookFixture f;
  // The check must stay on the line directly below this one, since the expected report is built
  // from its number.
  const unsigned line = __LINE__ + 1;
  varnel_app::diag::spawn_detached("checker", [] { VARNEL_CHECK(1 + 1 == 3, "arithmetic broke"); });
  auto e = f.shell.wait_event("backend-error");
  ASSERT_TRUE(e.has_value());
  const std::string text = e->payload.at("message");
  EXPECT_NE(text.find("diag_test.cpp:" + std::to_string(line) + ", thread checker)"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("arithmetic broke (at ", 0), 0u);
  EXPECT_EQ(varnel_app::diag::failure_text({"boom", "ops", 42, "unnamed"}), "boom (at ops:42, thread unnamed)");
  EXPECT_EQ(f.wait_previous(), 1u);
}

// A thread whose work can be given up: the failure is reported, then handed to the work's owner to
// end it with the reason, and the program goes on; a joinable thread reports the same way.
TEST(FailureHook, SpawnedThreadsHandTheirFailureOn) {
  HookFixture f;
  std::promise<varnel_app::diag::Failure> ended;
  varnel_app::diag::spawn_detached(
      "giving-up", [] { throw std::runtime_error("lost the plot"); },
      [&](const varnel_app::diag::Failure& failure) { ended.set_value(failure); });
  auto done = ended.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto failure = done.get();
  EXPECT_EQ(failure.message, "lost the plot");
  EXPECT_EQ(failure.thread, "giving-up");
  auto e = f.shell.wait_event("backend-error");
  ASSERT_TRUE(e.has_value());
  EXPECT_NE(e->payload.at("message").get<std::string>().find(", thread giving-up)"), std::string::npos);
  EXPECT_EQ(f.wait_previous(), 1u);

  // A plain bool is enough here: join returns after the thread has ended, so the handler's write
  // is visible by then.
  bool handed = false;
  varnel_app::diag::spawn(
      "joined", [] { throw 7; }, [&](const varnel_app::diag::Failure&) { handed = true; })
      .join();
  EXPECT_TRUE(handed);
  bool quiet = true;
  varnel_app::diag::spawn(
      "fine", [] {}, [&](const varnel_app::diag::Failure&) { quiet = false; })
      .join();
  EXPECT_TRUE(quiet);
}

}  // namespace
