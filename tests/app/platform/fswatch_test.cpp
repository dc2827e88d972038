// The inotify watcher against the real file system.
#include "platform/fswatch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/harness.hpp"

namespace fsw = varnel_app::platform::fswatch;
using namespace varnel_test;
using namespace std::chrono_literals;

namespace {

// Records every notification; tests wait (bounded) for what they expect.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<fsw::Change> changes;
  std::vector<std::string> errors;
  // The paths of the notices of the root's own removal or move, as they came; kept apart so that
  // waiting for them stays cheap while thousands of changes arrive.
  std::vector<std::vector<fs::path>> losses;
  // While set, the watch thread stops in the callback (so the kernel queue fills).
  bool hold = false;

  fsw::Callback callback() {
    return [this](fsw::Notification n) {
      std::unique_lock lock(mutex);
      if (auto* c = std::get_if<fsw::Change>(&n)) {
        if (c->root_lost) losses.push_back(c->paths);
        changes.push_back(std::move(*c));
      } else
        errors.push_back(std::get<fsw::WatchError>(n).message);
      cv.notify_all();
      cv.wait_for(lock, 120s, [&] { return !hold; });
    };
  }
  // Waits until some change names `p` (with `kind`, unless Any).
  bool saw(const fs::path& p, fsw::Kind kind = fsw::Kind::Any, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return seen(p, kind); });
  }
  bool seen(const fs::path& p, fsw::Kind kind) {
    for (const auto& c : changes)
      if (kind == fsw::Kind::Any || c.kind == kind)
        for (const auto& q : c.paths)
          if (q == p) return true;
    return false;
  }
  // The notices of the root's own removal or move, once there are `n` of them (bounded wait).
  std::vector<std::vector<fs::path>> root_losses(std::size_t n = 0) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 60s, [&] { return losses.size() >= n; });
    return losses;
  }
  bool seen_below(const fs::path& dir) {
    std::lock_guard lock(mutex);
    for (const auto& c : changes)
      for (const auto& q : c.paths) {
        const auto rel = q.lexically_relative(dir);
        if (!rel.empty() && *rel.begin() != "..") return true;
      }
    return false;
  }
};

fsw::WatchPtr start(const fs::path& root, bool recursive, Recorder& rec) {
  auto s = fsw::watch(root, recursive, rec.callback());
  EXPECT_TRUE(s.is_ok()) << s.error().text;
  return s.is_ok() ? std::move(s).value() : nullptr;
}

}  // namespace

TEST(FsWatch, FlatWatchSeesItsFolderOnly) {
  TempDir d;
  fs::create_directory(d / "sub");
  write_file(d / "old", "x");
  Recorder rec;
  auto w = start(d.path(), false, rec);
  write_file(d / "new", "1");
  EXPECT_TRUE(rec.saw(d / "new", fsw::Kind::Create));
  write_file(d / "old", "22");
  EXPECT_TRUE(rec.saw(d / "old", fsw::Kind::Modify));
  write_file(d / "sub" / "inner", "x");
  fs::rename(d / "new", d / "renamed");
  EXPECT_TRUE(rec.saw(d / "new", fsw::Kind::Remove));
  EXPECT_TRUE(rec.saw(d / "renamed", fsw::Kind::Create));
  fs::remove(d / "old");
  EXPECT_TRUE(rec.saw(d / "old", fsw::Kind::Remove));
  // Events arrive in order: the change inside the subfolder came before these and gave nothing.
  EXPECT_FALSE(rec.seen_below(d / "sub"));
  // Reading changes nothing.
  (void)read_file(d / "renamed");
  write_file(d / "barrier", "");
  ASSERT_TRUE(rec.saw(d / "barrier"));
  std::lock_guard lock(rec.mutex);
  for (const auto& c : rec.changes) EXPECT_NE(c.kind, fsw::Kind::Access);
}

TEST(FsWatch, RecursiveWatchTakesInNewAndMovedInFolders) {
  TempDir d, outside;
  fs::create_directories(d / "deep" / "er");
  Recorder rec;
  auto w = start(d.path(), true, rec);
  write_file(d / "deep" / "er" / "f", "x");
  EXPECT_TRUE(rec.saw(d / "deep" / "er" / "f"));

  // A folder made with contents at once: what got there before its watch is reported as found.
  fs::create_directories(d / "new" / "a" / "b");
  write_file(d / "new" / "a" / "b" / "f1", "1");
  EXPECT_TRUE(rec.saw(d / "new" / "a" / "b" / "f1", fsw::Kind::Create));
  write_file(d / "new" / "a" / "b" / "f2", "2");
  EXPECT_TRUE(rec.saw(d / "new" / "a" / "b" / "f2", fsw::Kind::Create));

  // A tree moved in is reported whole and watched from then on.
  fs::create_directories(outside / "tree" / "x");
  write_file(outside / "tree" / "x" / "in", "1");
  fs::rename(outside / "tree", d / "tree");
  EXPECT_TRUE(rec.saw(d / "tree", fsw::Kind::Create));
  EXPECT_TRUE(rec.saw(d / "tree" / "x" / "in", fsw::Kind::Create));
  write_file(d / "tree" / "x" / "later", "1");
  EXPECT_TRUE(rec.saw(d / "tree" / "x" / "later"));

  // Moved within the tree: reported under the new name only.
  fs::rename(d / "tree", d / "moved");
  EXPECT_TRUE(rec.saw(d / "tree", fsw::Kind::Remove));
  write_file(d / "moved" / "x" / "again", "1");
  EXPECT_TRUE(rec.saw(d / "moved" / "x" / "again"));
  EXPECT_FALSE(rec.seen(d / "tree" / "x" / "again", fsw::Kind::Any));

  // Moved out: changes there are not reported under their old names.
  fs::rename(d / "moved", outside / "gone");
  EXPECT_TRUE(rec.saw(d / "moved", fsw::Kind::Remove));
  write_file(outside / "gone" / "x" / "after", "1");
  write_file(d / "barrier", "");
  ASSERT_TRUE(rec.saw(d / "barrier"));
  EXPECT_FALSE(rec.seen(d / "moved" / "x" / "after", fsw::Kind::Any));
}

TEST(FsWatch, RootThatReturnsIsWatchedAgain) {
  for (const bool recursive : {false, true}) {
    SCOPED_TRACE(recursive);
    TempDir d;
    const fs::path root = d / "parent" / "root";
    fs::create_directories(root);
    Recorder rec;
    fs::create_directory(root / "sub");
    auto w = start(root, recursive, rec);
    fs::remove(root / "sub");
    EXPECT_TRUE(rec.saw(root / "sub", fsw::Kind::Remove));
    EXPECT_TRUE(rec.root_losses().empty());  // a folder below is not the root
    fs::remove_all(d / "parent");
    EXPECT_TRUE(rec.saw(root, fsw::Kind::Remove));
    EXPECT_EQ(rec.root_losses(1), std::vector<std::vector<fs::path>>{{root}});
    // Its parent came back first, then the folder itself.
    fs::create_directories(root);
    EXPECT_TRUE(rec.saw(root, fsw::Kind::Create));
    write_file(root / "f", "1");
    EXPECT_TRUE(rec.saw(root / "f", fsw::Kind::Create));

    // Moved away: the watch does not follow it.
    fs::rename(root, d / "elsewhere");
    EXPECT_EQ(rec.root_losses(2).size(), 2u);
    write_file(d / "elsewhere" / "g", "1");
    fs::create_directory(root);
    write_file(root / "h", "1");
    EXPECT_TRUE(rec.saw(root / "h"));
    EXPECT_FALSE(rec.seen(root / "g", fsw::Kind::Any));
  }
}

TEST(FsWatch, QueueOverflowIsReportedAsTheWholeRoot) {
  TempDir d;
  Recorder rec;
  auto w = start(d.path(), true, rec);
  {
    std::lock_guard lock(rec.mutex);
    rec.hold = true;
  }
  write_file(d / "first", "");
  ASSERT_TRUE(rec.saw(d / "first"));
  // The watch thread is held in its callback; alternate writes so that the kernel cannot merge them.
  const int max_queued = std::stoi(read_file("/proc/sys/fs/inotify/max_queued_events"));
  const int a = ::open((d / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int b = ::open((d / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (int i = 0; i <= max_queued / 2 + 10; ++i) {
    ASSERT_EQ(::write(a, "x", 1), 1);
    ASSERT_EQ(::write(b, "x", 1), 1);
  }
  ::close(a);
  ::close(b);
  {
    std::lock_guard lock(rec.mutex);
    rec.hold = false;
  }
  rec.cv.notify_all();
  std::unique_lock lock(rec.mutex);
  ASSERT_TRUE(rec.cv.wait_for(lock, 10s, [&] {
    for (const auto& c : rec.changes)
      if (c.rescan) return c.paths == std::vector<fs::path>{d.path()} && c.kind == fsw::Kind::Other;
    return false;
  }));
}

// The root's own removal was among the lost events: a folder made again at its path is still
// reported as the root lost.
TEST(FsWatch, RootReplacedWhileEventsWereLostIsReportedLost) {
  TempDir d;
  const fs::path root = d / "root";
  fs::create_directory(root);
  Recorder rec;
  auto w = start(root, true, rec);
  {
    std::lock_guard lock(rec.mutex);
    rec.hold = true;
  }
  write_file(root / "first", "");
  ASSERT_TRUE(rec.saw(root / "first"));
  const int max_queued = std::stoi(read_file("/proc/sys/fs/inotify/max_queued_events"));
  const int a = ::open((root / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int b = ::open((root / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (int i = 0; i <= max_queued / 2 + 10; ++i) {
    ASSERT_EQ(::write(a, "x", 1), 1);
    ASSERT_EQ(::write(b, "x", 1), 1);
  }
  ::close(a);
  ::close(b);
  fs::remove_all(root);
  fs::create_directory(root);
  {
    std::lock_guard lock(rec.mutex);
    rec.hold = false;
  }
  rec.cv.notify_all();
  EXPECT_EQ(rec.root_losses(1), std::vector<std::vector<fs::path>>{{root}});
}

TEST(FsWatch, FailuresHaveClearTexts) {
  TempDir d;
  Recorder rec;
  auto missing = fsw::watch(d / "nope", false, rec.callback());
  EXPECT_EQ(missing.failure(), "No such file or directory (os error 2)");
  write_file(d / "file", "");
  auto file = fsw::watch(d / "file", true, rec.callback());
  EXPECT_EQ(file.failure(), "Not a directory (os error 20)");
}

// The watch limit, in a child process with a user namespace of its own whose limit is 3 watches:
// at the start and for a folder made while the watch runs, the failure names the folder and the
// limit that applied (the namespace's, below the system's).
TEST(FsWatch, WatchLimitNamesTheFolderAndTheLimitThatApplied) {
  TempDir d, e;
  for (const char* sub : {"a", "b", "c", "d"}) fs::create_directories(d / sub);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    std::string text = "no user namespace";
    if (::unshare(CLONE_NEWUSER) == 0) {
      write_file("/proc/self/uid_map", "0 0 1\n");
      write_file("/proc/sys/user/max_inotify_watches", "3\n");
      {
        auto s = fsw::watch(d.path(), true, [](fsw::Notification) {});
        text = s.is_ok() ? "watched" : s.error().text;
      }
      Recorder rec;
      fs::create_directories(e / "x");
      auto w = fsw::watch(e.path(), true, rec.callback());
      fs::create_directories(e / "y" / "z");
      std::unique_lock lock(rec.mutex);
      rec.cv.wait_for(lock, 10s, [&] { return !rec.errors.empty(); });
      text += "|" + (rec.errors.empty() ? std::string("no error") : rec.errors.front());
    }
    [[maybe_unused]] auto n = ::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (text == "no user namespace") GTEST_SKIP() << "no user namespaces here";
  const std::string limit =
      ": this user namespace's limit of watched folders is reached (user.max_inotify_watches = 3); raise "
      "user.max_inotify_watches";
  const auto bar = text.find('|');
  ASSERT_NE(bar, std::string::npos) << text;
  EXPECT_EQ(text.substr(bar + 1), "can't watch " + (e / "y" / "z").string() + limit);
  EXPECT_NE(text.find("can't watch " + d.path().string() + "/"), std::string::npos) << text;
  EXPECT_NE(text.substr(0, bar).find(limit), std::string::npos) << text;
}

// A watcher built with a small queue overflows when its thread is held while changes pile up.
TEST(FsWatch, ASmallQueueOverflows) {
  TempDir d;
  Recorder rec;
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  fsw::Options options;
  options.queue = 8;
  options.before_read = [&] {
    std::unique_lock lock(m);
    cv.wait_for(lock, 30s, [&] { return !held; });
  };
  auto s = fsw::watch(d.path(), true, rec.callback(), options);
  ASSERT_TRUE(s.is_ok()) << s.error().text;
  {
    std::lock_guard lock(m);
    held = true;
  }
  for (int i = 0; i < 20; ++i) write_file(d / ("f" + std::to_string(i)), "x");
  {
    std::lock_guard lock(m);
    held = false;
  }
  cv.notify_all();
  std::unique_lock lock(rec.mutex);
  EXPECT_TRUE(rec.cv.wait_for(lock, 10s, [&] {
    for (const auto& c : rec.changes)
      if (c.rescan) return c.paths == std::vector<fs::path>{d.path()};
    return false;
  }));
}
