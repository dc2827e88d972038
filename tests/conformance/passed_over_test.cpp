// What the folder walk passes over on every target: links to folders, dangling links, pipes and
// what cannot be read. The rest arrives, what was passed over is named and never deleted by a
// mirror, and plans say what runs do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "conformance/fixture.hpp"
#include "ops/ops.hpp"
#include "support/harness.hpp"

using namespace varnel_core;
namespace fs = std::filesystem;

namespace {

// The names passed over and the notes of one walk.
struct Told {
  std::set<std::string> skipped;
  std::vector<std::string> notes;
  ops::XferCallback fn() {
    return [this](const ops::XferEvent& e) {
      if (const auto* s = std::get_if<ops::XferEvent::Skipped>(&e.value)) skipped.insert(s->local.filename().string());
      if (const auto* n = std::get_if<ops::XferEvent::Note>(&e.value)) notes.push_back(n->text);
      return true;
    };
  }
};

bool names_entry(const std::vector<std::string>& texts, const std::string& name) {
  for (const auto& t : texts)
    if (t.find(name) != std::string::npos) return true;
  return false;
}

class PassedOver : public varnel_test::TargetTest {
 protected:
  std::set<std::string> remote_names(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : list(dir)) out.insert(e.name);
    return out;
  }
};

// Links on the server: one to a folder, one to nothing, one to a file. The walk copies the file
// behind the third, names the other two and fetches the rest; a local entry of a passed-over name
// is not deleted by a mirror.
TEST_P(PassedOver, ServerLinksToFoldersAndDanglingLinks) {
  const std::string tree = at("tree");
  ASSERT_TRUE(t_->mkdir(tree));
  put("tree/a.txt", "alpha");
  ASSERT_TRUE(t_->mkdir(tree + "/sub"));
  put("tree/sub/b.txt", "beta");
  if (!target_->link_on_disk(tree + "/dirlink", "sub")) GTEST_SKIP() << "the server has no links";
  ASSERT_TRUE(target_->link_on_disk(tree + "/dangling", "nowhere"));
  ASSERT_TRUE(target_->link_on_disk(tree + "/filelink", "a.txt"));

  // Some servers leave dangling links out of listings or show links to folders as folders
  // (pyftpdlib's MLSD); what is listed as anything but a folder must be named.
  std::set<std::string> named, listed;
  bool dirlink_as_folder = false;
  for (const auto& e : list(tree)) {
    listed.insert(e.name);
    const bool plain_folder = e.is_dir && !e.is_symlink;
    if ((e.name == "dirlink" || e.name == "dangling") && !plain_folder) named.insert(e.name);
    if (e.name == "dirlink" && plain_folder) dirlink_as_folder = true;
  }
  const bool file_link_listed = listed.count("filelink") > 0;
  EXPECT_TRUE(file_link_listed);

  struct Case {
    const char* what;
    bool sync;
  };
  for (const Case c : {Case{"folder download", false}, Case{"mirror sync", true}}) {
    SCOPED_TRACE(c.what);
    const fs::path dst = local_.path() / c.what;
    // A local entry under a name the server holds, although as something the walk passes over.
    if (listed.count("dangling")) varnel_test::write_file(dst / "dangling", "mine");
    Told told;
    if (c.sync) {
      auto p = ops::plan(*t_, dst, tree, true, true, "");
      ASSERT_TRUE(p) << p.error().display();
      EXPECT_TRUE(p->deletes.empty());
      std::set<std::string> items;
      for (const auto& i : p->items) items.insert(i.rel);
      std::set<std::string> want = {"a.txt", "sub/b.txt"};
      if (file_link_listed) want.insert("filelink");
      if (dirlink_as_folder) want.insert("dirlink/b.txt");
      EXPECT_EQ(items, want);
      for (const auto& n : named) EXPECT_TRUE(names_entry(p->notes, n)) << n;
      auto r = ops::sync(*t_, dst, tree, true, true, "", told.fn());
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->copied, want.size());
    } else {
      auto r = ops::download_dir_opts(*t_, tree, dst, {}, ops::ConflictMode::Overwrite, told.fn());
      ASSERT_TRUE(r) << r.error().display();
    }
    EXPECT_EQ(told.skipped, named);
    EXPECT_EQ(varnel_test::read_file(dst / "a.txt"), "alpha");
    EXPECT_EQ(varnel_test::read_file(dst / "sub/b.txt"), "beta");
    if (file_link_listed) {
      EXPECT_EQ(varnel_test::read_file(dst / "filelink"), "alpha");
    }
    if (listed.count("dangling")) {
      EXPECT_EQ(varnel_test::read_file(dst / "dangling"), "mine");
    }
    if (named.count("dirlink")) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "dirlink")));
    }
  }
}

// A pipe's writer that never comes: whatever opens the pipe for reading waits for ever.
void make_fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p; }

// A local folder replaced by something the walk passes over: the server copy stays whole in the
// run and in its plan, while what is really gone is still deleted. Nothing blocks on a pipe.
TEST_P(PassedOver, LocalReplacementsKeepTheServerCopy) {
  struct Case {
    const char* what;
    void (*replace)(const fs::path& photos, const fs::path& scratch);
    bool unreadable = false;
  };
  const Case cases[] = {
      {"link to an empty folder",
       [](const fs::path& p, const fs::path& scratch) {
         fs::create_directories(scratch / "empty");
         fs::create_symlink(scratch / "empty", p);
       }},
      {"dangling link",
       [](const fs::path& p, const fs::path& scratch) { fs::create_symlink(scratch / "unmounted", p); }},
      {"pipe", [](const fs::path& p, const fs::path&) { make_fifo(p); }},
      {"unreadable folder",
       [](const fs::path& p, const fs::path&) {
         fs::create_directories(p);
         varnel_test::write_file(p / "p1.txt", "one");
         fs::permissions(p, fs::perms::none);
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string remote = at("case" + std::to_string(++n));
    const fs::path src = local_.path() / ("src" + std::to_string(n));
    const fs::path scratch = local_.path() / ("scratch" + std::to_string(n));
    varnel_test::write_file(src / "keep.txt", "keep");
    varnel_test::write_file(src / "photos/p1.txt", "one");
    varnel_test::write_file(src / "photos/p2.txt", "two");
    varnel_test::write_file(src / "stale.txt", "stale");
    const ops::XferCallback go = [](const ops::XferEvent&) { return true; };
    ASSERT_TRUE(ops::sync(*t_, src, remote, false, true, "", go));
    ASSERT_EQ(remote_names(remote + "/photos"), (std::set<std::string>{"p1.txt", "p2.txt"}));

    fs::remove_all(src / "photos");
    fs::remove(src / "stale.txt");
    c.replace(src / "photos", scratch);
    std::optional<varnel_test::WithoutReadOverride> plain_user;
    if (c.unreadable) plain_user.emplace();

    auto p = ops::plan(*t_, src, remote, false, true, "");
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->deletes, std::vector<std::string>{"stale.txt"});
    // (LIST times in minutes may make keep.txt look newer.)
    for (const auto& i : p->items) EXPECT_EQ(i.rel, "keep.txt");
    EXPECT_TRUE(names_entry(p->notes, "photos")) << "the plan does not name what it passes over";

    Told told;
    // The read override is dropped per thread.
    auto run = std::async(std::launch::async, [&] {
      std::optional<varnel_test::WithoutReadOverride> plain;
      if (c.unreadable) plain.emplace();
      return ops::sync(*t_, src, remote, false, true, "", told.fn());
    });
    if (run.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      // Let a reader stuck on the pipe go, then fail.
      const int fd = ::open((src / "photos").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      run.wait();
      ADD_FAILURE() << "the sync run blocked";
    }
    auto stats = run.get();
    plain_user.reset();
    if (c.unreadable) fs::permissions(src / "photos", fs::perms::owner_all);
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(told.skipped, std::set<std::string>{"photos"});
    EXPECT_EQ(remote_names(remote + "/photos"), (std::set<std::string>{"p1.txt", "p2.txt"}));
    EXPECT_EQ(remote_names(remote), (std::set<std::string>{"keep.txt", "photos"}));
    EXPECT_EQ(get("case" + std::to_string(n) + "/photos/p2.txt"), "two");
  }
}

// Names are bytes: two names that are not UTF-8 and differ are not one file, however alike their
// repaired forms are.
TEST_P(PassedOver, NamesThatAreNotUtf8AreComparedAsBytes) {
  if (!caps_.raw_byte_names || !target_->keeps_byte_names()) GTEST_SKIP() << "the server repairs such names";
  const std::string ours = "a\xFF", theirs = "a\xFE";
  ASSERT_TRUE(target_->put_on_disk(at(theirs), "theirs"));
  const fs::path src = local_.path() / "src";
  varnel_test::write_file(src / ours, "ours");
  auto p = ops::plan(*t_, src, root_, false, true, "");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->deletes, std::vector<std::string>{theirs});
  ASSERT_EQ(p->items.size(), 1u);
  EXPECT_EQ(p->items[0].reason, 0);
  ASSERT_TRUE(ops::sync(*t_, src, root_, false, true, "", [](const ops::XferEvent&) { return true; }));
  EXPECT_EQ(remote_names(root_), std::set<std::string>{ours});

  // The other way round: the local twin goes.
  const fs::path dst = local_.path() / "dst";
  varnel_test::write_file(dst / theirs, "stale");
  ASSERT_TRUE(ops::sync(*t_, dst, root_, true, true, "", [](const ops::XferEvent&) { return true; }));
  EXPECT_FALSE(fs::exists(dst / theirs));
  EXPECT_EQ(varnel_test::read_file(dst / ours), "ours");
}

}  // namespace

// A file deleted between the folder's listing and its turn is passed over and named, both ways;
// the rest of the folder arrives and the job ends well, and no part or temporary file stays.
TEST_P(PassedOver, AFileGoneSinceTheListingIsPassedOver) {
  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    const std::string folder = download ? "gone-down" : "gone-up";
    const fs::path local = local_ / folder;
    ASSERT_TRUE(t_->mkdir(at(folder)));
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
      if (download)
        put(folder + "/" + name, std::string(1000, name[0]));
      else
        varnel_test::write_file(local / name, std::string(1000, name[0]));
    }
    // The first file's start removes another one, which by then has been listed.
    bool removed = false;
    std::string first;
    Told told;
    const auto tell = told.fn();
    const ops::XferCallback events = [&](const ops::XferEvent& e) {
      if (const auto* f = std::get_if<ops::XferEvent::FileStart>(&e.value); f && !removed) {
        removed = true;
        first = f->remote.substr(f->remote.rfind('/') + 1);
        const std::string other = first == "b.bin" ? "c.bin" : "b.bin";
        if (download)
          EXPECT_TRUE(t_->remove_file(at(folder + "/" + other)));
        else
          fs::remove(local / other);
      }
      return tell(e);
    };
    auto n = download ? ops::download_dir_opts(*t_, at(folder), local, {}, ops::ConflictMode::Overwrite, events)
                      : ops::upload_dir_opts(*t_, local, at(folder), {}, ops::ConflictMode::Overwrite, events);
    ASSERT_TRUE(n.ok()) << n.error().display();
    ASSERT_EQ(told.skipped.size(), 1u);
    const std::string gone = *told.skipped.begin();
    EXPECT_NE(gone, first);
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
      if (name == gone) continue;
      EXPECT_EQ(download ? varnel_test::read_file(local / name) : get(folder + "/" + name), std::string(1000, name[0]))
          << name;
    }
    for (const auto& e : fs::directory_iterator(local)) EXPECT_NE(e.path().filename().string().front(), '.');
    for (const auto& name : names(at(folder))) EXPECT_NE(name.front(), '.') << name;
  }
}

VARNEL_CONFORMANCE_SUITE(PassedOver);
