// Remote edit against a real sshd: the copy, its opening through the default handler (a stand-in
// program here), uploads on change paced by the test, reopening, failures and disconnects.
#include "jobs/edit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "app/handlers.hpp"
#include "app/recording_shell.hpp"
#include "browse/preview_files.hpp"
#include "command/dispatcher.hpp"
#include "command/sessions.hpp"
#include "connect/connect.hpp"
#include "jobs/local_copy.hpp"
#include "support/harness.hpp"
#include "support/ssh_server.hpp"

namespace {

using namespace varnel_test;
using namespace varnel_app;
using nlohmann::json;
namespace core = varnel_core;
using namespace std::chrono_literals;

// Paces one watcher: each step lets it look at its copy once and waits until it is back waiting.
class Pacer {
 public:
  edit::Wait wait() {
    return [this] {
      std::unique_lock lock(m_);
      ++arrivals_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return free_ || permits_ > 0; });
      if (!free_) --permits_;
    };
  }
  // Waits until the watcher has come to its first wait (it has read the copy's time by then).
  bool started() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 10s, [&] { return arrivals_ > 0; });
  }
  bool step() {
    std::unique_lock lock(m_);
    const int before = arrivals_;
    ++permits_;
    cv_.notify_all();
    return cv_.wait_for(lock, 20s, [&] { return arrivals_ > before; });
  }
  // Lets the watcher run freely (it ends at once when its copy is gone).
  void release() {
    std::lock_guard lock(m_);
    free_ = true;
    cv_.notify_all();
  }
  int arrivals() {
    std::lock_guard lock(m_);
    return arrivals_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int arrivals_ = 0;
  int permits_ = 0;
  bool free_ = false;
};

bool under_edit(const fs::path& p) {
  std::lock_guard lock(EDITS.mutex);
  return EDITS.paths.count(p) > 0;
}

bool wait_until(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return cond();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The event of an upload of `path` in session `id`.
std::string uploaded(std::uint32_t id, const std::string& path, const std::string& name = "notes.txt") {
  return R"({"name":")" + name + R"(","ok":true,"message":"","session":)" + std::to_string(id) + R"(,"path":")" + path +
         R"("})";
}

class Edit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default handler of text files is a stand-in that records what it was asked to open.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (env_ / "no-bus").string()).c_str(), 1);
    ::setenv("XDG_DATA_HOME", (env_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (env_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (env_ / "none").c_str(), 1);
    ::setenv("PATH", (env_.path().string() + ":/usr/bin:/bin").c_str(), 1);
    write_file(env_ / "edit-opener", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened_.string() + "'\n");
    fs::permissions(env_ / "edit-opener", fs::perms::owner_all);
    fs::create_directories(env_ / "data/applications");
    write_file(env_ / "data/applications/edit-opener.desktop",
               "[Desktop Entry]\nType=Application\nName=Opener\nExec=edit-opener %f\nMimeType=text/plain;\n");
    fs::create_directories(env_ / "config");
    write_file(env_ / "config/mimeapps.list", "[Default Applications]\ntext/plain=edit-opener.desktop\n");

    id_ = add(server_.credentials());
    dir_ = server_.make_user_dir("work").string();
  }
  void TearDown() override {
    // End every watcher before the shell and the sessions go: copies gone, pacers released.
    std::vector<fs::path> copies;
    {
      std::lock_guard lock(EDITS.mutex);
      copies.assign(EDITS.paths.begin(), EDITS.paths.end());
    }
    for (auto& c : copies) fs::remove(c);
    for (auto& p : pacers_) p->release();
    EXPECT_TRUE(wait_until([] {
      std::lock_guard lock(EDITS.mutex);
      return EDITS.paths.empty();
    }));
  }
  std::uint32_t add(const core::Credentials& creds) {
    auto t = core::transport::connect(creds);
    EXPECT_TRUE(t) << t.error().display();
    auto s = std::make_shared<SessionState>(sessions_.take_id());
    if (t) s->transport = std::move(t).value();
    sessions_.insert(s);
    return s->id;
  }
  void put(const std::string& rel, const std::string& content) {
    const fs::path p = fs::path(dir_) / rel;
    write_file(p, content);
    SshServer::give_to_user(p);
  }
  std::string remote(const std::string& rel) const { return read_file(fs::path(dir_) / rel); }
  std::string p(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string UPLOADED() const { return uploaded(id_, p("notes.txt")); }
  fs::path copy_of(std::uint32_t id, const std::string& path) const {
    return *extras::private_temp_dir() / edit::copy_relative(id, path);
  }
  Pacer& pacer() { return *pacers_.emplace_back(std::make_unique<Pacer>()); }
  Answer edit(std::uint32_t id, const std::string& path, Pacer& pacer) {
    return edit::edit_remote(sessions_, shell_, id, path, pacer.wait());
  }
  // A save with a modification time of its own (a coarse clock could give two saves the same one).
  void save(const fs::path& copy, const std::string& content) {
    write_file(copy, content);
    fs::last_write_time(copy, fs::file_time_type::clock::now() + std::chrono::seconds(++saves_));
  }
  std::vector<std::string> edit_events() {
    std::vector<std::string> out;
    for (auto& e : shell_.events())
      if (e.name == "edit") out.push_back(e.text);
    return out;
  }
  std::string opened() { return fs::exists(opened_) ? read_file(opened_) : std::string(); }

  TempDir env_;
  fs::path opened_ = env_ / "opened";
  SshServer server_;
  Sessions sessions_;
  RecordingShell shell_;
  std::vector<std::unique_ptr<Pacer>> pacers_;
  std::uint32_t id_ = 0;
  std::string dir_;
  int saves_ = 0;
};

TEST_F(Edit, SavesAreUploadedOncePerLookAndReported) {
  put("notes.txt", "first");
  Pacer& w = pacer();
  ASSERT_EQ(edit(id_, p("notes.txt"), w).failure(), std::nullopt);
  const fs::path copy = copy_of(id_, p("notes.txt"));
  EXPECT_EQ(copy.parent_path().filename(),
            "varneledit-" + std::to_string(::getpid()) + "-" + local_copy::hex(local_copy::hash(id_, p("notes.txt"))));
  EXPECT_EQ(read_file(copy), "first");
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(mode_of(copy.parent_path()), 0700u);
  EXPECT_TRUE(wait_until([&] { return opened() == copy.string() + "\n"; })) << opened();
  EXPECT_TRUE(under_edit(copy));
  ASSERT_TRUE(w.started());

  // Nothing changed: nothing is uploaded.
  ASSERT_TRUE(w.step());
  EXPECT_TRUE(edit_events().empty());
  // Two saves between two looks: one upload of the last.
  save(copy, "second");
  save(copy, "third");
  ASSERT_TRUE(w.step());
  EXPECT_EQ(remote("notes.txt"), "third");
  EXPECT_EQ(edit_events(), std::vector<std::string>{UPLOADED()});
  // A save that replaces the file by a new one is a change too.
  write_file(copy.string() + ".new", "renamed in");
  fs::last_write_time(copy.string() + ".new", fs::file_time_type::clock::now() + 100s);
  fs::rename(copy.string() + ".new", copy);
  ASSERT_TRUE(w.step());
  EXPECT_EQ(remote("notes.txt"), "renamed in");
  EXPECT_EQ(edit_events().size(), 2u);

  // Editing again while the watcher runs reopens the copy as it is, even though the server changed;
  // the save is then not uploaded over the server's change.
  save(copy, "unsaved edit");
  put("notes.txt", "changed on the server");
  Pacer& again = pacer();
  ASSERT_EQ(edit(id_, p("notes.txt"), again).failure(), std::nullopt);
  EXPECT_EQ(read_file(copy), "unsaved edit");
  EXPECT_TRUE(wait_until([&] { return opened() == copy.string() + "\n" + copy.string() + "\n"; })) << opened();
  ASSERT_TRUE(w.step());
  EXPECT_EQ(remote("notes.txt"), "changed on the server");
  EXPECT_EQ(json::parse(edit_events().back())["conflict"], true);
  EXPECT_EQ(again.arrivals(), 0);  // no second watcher

  // The copy goes away: the watcher looks once more, then ends and leaves the set.
  fs::remove(copy);
  w.release();
  EXPECT_TRUE(wait_until([&] { return !under_edit(copy); }));
  // Editing now downloads the file again and starts a new watcher.
  Pacer& third = pacer();
  ASSERT_EQ(edit(id_, p("notes.txt"), third).failure(), std::nullopt);
  EXPECT_EQ(read_file(copy), "changed on the server");
  EXPECT_TRUE(third.started());
  EXPECT_TRUE(under_edit(copy));
}

// The server's file was deleted while the user edited: the save puts it back and says so, once.
TEST_F(Edit, ASaveAfterTheServerFileWentSaysSo) {
  put("notes.txt", "v1");
  Pacer& w = pacer();
  ASSERT_EQ(edit(id_, p("notes.txt"), w).failure(), std::nullopt);
  ASSERT_TRUE(w.started());
  const fs::path copy = copy_of(id_, p("notes.txt"));
  fs::remove(fs::path(dir_) / "notes.txt");
  put("notes.txt.bak", "a neighbour of a similar name");
  save(copy, "v2");
  ASSERT_TRUE(w.step());
  EXPECT_EQ(remote("notes.txt"), "v2");
  save(copy, "v3");
  ASSERT_TRUE(w.step());
  EXPECT_EQ(remote("notes.txt"), "v3");
  EXPECT_EQ(edit_events(),
            (std::vector<std::string>{R"({"name":"notes.txt","ok":true,"message":"","gone":true,"session":)" +
                                          std::to_string(id_) + R"(,"path":")" + p("notes.txt") + R"("})",
                                      UPLOADED()}));
}

TEST_F(Edit, ACopyDeletedBeforeItsWatcherLookedIsDownloadedForTheSameWatcher) {
  put("notes.txt", "v1");
  Pacer& w = pacer();
  ASSERT_EQ(edit(id_, p("notes.txt"), w).failure(), std::nullopt);
  ASSERT_TRUE(w.started());
  const fs::path copy = copy_of(id_, p("notes.txt"));
  fs::remove(copy);
  put("notes.txt", "v2");
  Pacer& second = pacer();
  ASSERT_EQ(edit(id_, p("notes.txt"), second).failure(), std::nullopt);
  EXPECT_EQ(read_file(copy), "v2");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(second.arrivals(), 0);  // the first watcher watches the new copy
  ASSERT_TRUE(w.step());
  save(copy, "v3");
  ASSERT_TRUE(w.step());
  EXPECT_EQ(remote("notes.txt"), "v3");
  EXPECT_EQ(edit_events().back(), UPLOADED());
}

TEST_F(Edit, ASaveWhileTheServerIsAwayIsUploadedOnceItIsBackAlsoAfterDisconnect) {
  TcpProxy proxy(server_.port());
  auto creds = server_.credentials();
  creds.port = proxy.port();
  const std::uint32_t id = add(creds);
  put("notes.txt", "start");
  Pacer& w = pacer();
  ASSERT_EQ(edit(id, p("notes.txt"), w).failure(), std::nullopt);
  ASSERT_TRUE(w.started());
  const fs::path copy = copy_of(id, p("notes.txt"));

  // The server cannot be reached: "ok" false with the connection's error text.
  proxy.refuse(true);
  proxy.cut_all();
  save(copy, "while away");
  ASSERT_TRUE(w.step());
  auto events = edit_events();
  ASSERT_EQ(events.size(), 1u);
  const auto failed = json::parse(events[0]);
  EXPECT_EQ(events[0].rfind(R"({"name":"notes.txt","ok":false,"message":")", 0), 0u) << events[0];
  EXPECT_EQ(failed["message"].get<std::string>().rfind("connection failed: ", 0), 0u) << events[0];
  EXPECT_EQ(remote("notes.txt"), "start");
  // Tried again at the next look; the same failure is not reported again.
  ASSERT_TRUE(w.step());
  EXPECT_EQ(edit_events().size(), 1u) << edit_events().back();
  EXPECT_EQ(remote("notes.txt"), "start");

  // Back again: the save goes up at the next look, without another save.
  proxy.refuse(false);
  ASSERT_TRUE(w.step());
  EXPECT_EQ(remote("notes.txt"), "while away");
  EXPECT_EQ(edit_events().size(), 2u);
  EXPECT_EQ(edit_events().back(), uploaded(id, p("notes.txt")));
  // Uploaded once: the next look has nothing to do.
  ASSERT_TRUE(w.step());
  EXPECT_EQ(edit_events().size(), 2u);

  // After a disconnect the session lives on for its watcher.
  sessions_.remove(id);
  save(copy, "after disconnect");
  ASSERT_TRUE(w.step());
  EXPECT_EQ(remote("notes.txt"), "after disconnect");
  EXPECT_EQ(edit_events().size(), 3u);
  EXPECT_EQ(edit_events().back(), uploaded(id, p("notes.txt")));
}

// Someone else changed the server's file since it was opened: the save stays here and is not
// uploaded until the user chooses to overwrite or to keep both.
TEST_F(Edit, ASaveIsNotUploadedOverAChangeOnTheServer) {
  put("notes.txt", "v1");
  put("notes (conflict).txt", "an older conflict copy");
  Pacer& w = pacer();
  ASSERT_EQ(edit(id_, p("notes.txt"), w).failure(), std::nullopt);
  ASSERT_TRUE(w.started());
  const fs::path copy = copy_of(id_, p("notes.txt"));
  EXPECT_EQ(*edit::edit_resolve(sessions_, shell_, id_, p("notes.txt"), "overwrite").failure(),
            "the save was not held back");

  put("notes.txt", "theirs, changed");
  save(copy, "mine");
  ASSERT_TRUE(w.step());
  EXPECT_EQ(remote("notes.txt"), "theirs, changed");
  EXPECT_EQ(read_file(copy), "mine");
  const std::string held = R"({"name":"notes.txt","ok":false,"message":")" + std::string(edit::CHANGED_ON_SERVER) +
                           R"(","conflict":true,"session":)" + std::to_string(id_) + R"(,"path":")" + p("notes.txt") +
                           R"("})";
  EXPECT_EQ(edit_events(), std::vector<std::string>{held});
  // A later save waits for the choice too, and says so again; a look without a save says nothing.
  save(copy, "mine, again");
  ASSERT_TRUE(w.step());
  EXPECT_EQ(remote("notes.txt"), "theirs, changed");
  EXPECT_EQ(edit_events(), (std::vector<std::string>{held, held}));
  ASSERT_TRUE(w.step());
  EXPECT_EQ(edit_events().size(), 2u);

  // Overwrite: the save goes up, and the edit goes on from there.
  EXPECT_EQ(edit::edit_resolve(sessions_, shell_, id_, p("notes.txt"), "overwrite").failure(), std::nullopt);
  EXPECT_EQ(remote("notes.txt"), "mine, again");
  EXPECT_EQ(edit_events().back(), UPLOADED());
  save(copy, "mine, third");
  ASSERT_TRUE(w.step());
  EXPECT_EQ(remote("notes.txt"), "mine, third");

  // Keep both: the save goes beside the server's file under a name not taken, and so do later saves.
  put("notes.txt", "theirs again, longer");
  save(copy, "mine, fourth");
  ASSERT_TRUE(w.step());
  EXPECT_EQ(edit_events().back(), held);
  EXPECT_EQ(*edit::edit_resolve(sessions_, shell_, id_, p("notes.txt"), "both").failure(), "unknown choice: both");
  EXPECT_EQ(edit::edit_resolve(sessions_, shell_, id_, p("notes.txt"), "keep-both").failure(), std::nullopt);
  EXPECT_EQ(remote("notes.txt"), "theirs again, longer");
  EXPECT_EQ(remote("notes (conflict).txt"), "an older conflict copy");
  EXPECT_EQ(remote("notes (conflict 2).txt"), "mine, fourth");
  const auto kept = json::parse(edit_events().back());
  EXPECT_EQ(kept["ok"], true);
  EXPECT_EQ(kept["savedAs"], p("notes (conflict 2).txt"));
  save(copy, "mine, fifth");
  ASSERT_TRUE(w.step());
  EXPECT_EQ(remote("notes (conflict 2).txt"), "mine, fifth");
  EXPECT_EQ(remote("notes.txt"), "theirs again, longer");
  EXPECT_EQ(edit_events().back(), uploaded(id_, p("notes (conflict 2).txt"), "notes (conflict 2).txt"));

  EXPECT_EQ(*edit::edit_resolve(sessions_, shell_, id_, p("other.txt"), "overwrite").failure(),
            "the file is not being edited");
}

// An editor that saves by moving the old file away and then writing the new one: a look that
// falls in between finds no copy, and the watcher looks again instead of ending.
TEST_F(Edit, ASaveByRenameThenWriteIsUploaded) {
  put("notes.txt", "v1");
  Pacer& w = pacer();
  ASSERT_EQ(edit(id_, p("notes.txt"), w).failure(), std::nullopt);
  ASSERT_TRUE(w.started());
  const fs::path copy = copy_of(id_, p("notes.txt"));
  fs::rename(copy, copy.string() + "~");
  ASSERT_TRUE(w.step());
  EXPECT_TRUE(under_edit(copy));
  save(copy, "written anew");
  ASSERT_TRUE(w.step());
  EXPECT_EQ(remote("notes.txt"), "written anew");
  EXPECT_EQ(edit_events(), std::vector<std::string>{UPLOADED()});
  // Editing again reopens the saved copy; nothing is downloaded over it.
  Pacer& again = pacer();
  ASSERT_EQ(edit(id_, p("notes.txt"), again).failure(), std::nullopt);
  EXPECT_EQ(read_file(copy), "written anew");
}

TEST_F(Edit, TheCommandWatchesAtItsOwnInterval) {
  put("notes.txt", "from the server");
  dispatch::Dispatcher d;
  install_handlers(d);
  dispatch::Context ctx{sessions_, shell_};
  auto done = std::make_shared<std::promise<Answered>>();
  auto answer = done->get_future();
  platform::Request req{
      "edit_remote", {{"sessionId", id_}, {"path", p("notes.txt")}}, std::make_unique<PromiseReply>(done), "main"};
  ASSERT_TRUE(d.dispatch(ctx, req));
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  const Answered a = answer.get();
  ASSERT_TRUE(a.ok) << a.failure;
  EXPECT_EQ(a.value, nullptr);
  const fs::path copy = copy_of(id_, p("notes.txt"));
  // The watcher reads the copy's time as it starts; a save it could have taken for that time is repeated.
  std::optional<Event> e;
  for (int i = 0; i < 3 && !e; ++i) {
    std::this_thread::sleep_for(100ms);
    save(copy, "saved");
    e = shell_.wait_event("edit", 4s);
  }
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, UPLOADED());
  EXPECT_EQ(remote("notes.txt"), "saved");
}

TEST_F(Edit, RefusalsAndNames) {
  Pacer& w = pacer();
  EXPECT_EQ(edit(0, p("x"), w).failure(), "not connected");
  EXPECT_EQ(edit(77, p("x"), w).failure(), "not connected");
  auto empty = std::make_shared<SessionState>(sessions_.take_id());
  sessions_.insert(empty);
  EXPECT_EQ(edit(empty->id, p("x"), w).failure(), "not connected");
  Answer missing = edit(id_, p("missing.txt"), w);
  ASSERT_TRUE(missing.failure());
  EXPECT_NE(missing.failure()->find("no such file"), std::string::npos) << *missing.failure();  // the display text
  EXPECT_FALSE(under_edit(copy_of(id_, p("missing.txt"))));
  EXPECT_EQ(w.arrivals(), 0);
  EXPECT_EQ(opened(), "");

  EXPECT_EQ(edit::copy_relative(3, "/a/dir/").filename(), "dir");
  EXPECT_EQ(edit::copy_relative(3, "/").filename(), "file");
  EXPECT_EQ(edit::copy_relative(3, "/a/..").filename(), "file");
  EXPECT_NE(edit::copy_relative(3, "/a/x"), edit::copy_relative(4, "/a/x"));
  EXPECT_EQ(edit::to_json(edit::Saved{"a \"b\"", false, "io error: x"}).dump(),
            R"({"name":"a \"b\"","ok":false,"message":"io error: x"})");
  const std::pair<std::pair<const char*, int>, const char*> names[] = {
      {{"notes.txt", 1}, "notes (conflict).txt"},
      {{"notes.txt", 2}, "notes (conflict 2).txt"},
      {{".bashrc", 1}, ".bashrc (conflict)"},
      {{"Makefile", 3}, "Makefile (conflict 3)"},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(edit::conflict_name(in.first, in.second), out);

  // Bound in the command table.
  dispatch::Dispatcher d;
  install_handlers(d);
  dispatch::Context ctx{sessions_, shell_};
  auto done = std::make_shared<std::promise<Answered>>();
  auto answer = done->get_future();
  platform::Request req{
      "edit_remote", {{"sessionId", 77}, {"path", "/x"}}, std::make_unique<PromiseReply>(done), "main"};
  ASSERT_TRUE(d.dispatch(ctx, req));
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get().failure, "not connected");
}

}  // namespace
