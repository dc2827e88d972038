// Synchronisation on a real server: plans, runs, counts and mirror deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "connect/connect.hpp"
#include "ops/ops_fixture.hpp"

using namespace varnel_core;
using namespace varnel_core::ops;
using namespace varnel_test::ops_fixture;
namespace fs = std::filesystem;

namespace {

// What the preview shows of each item.
std::vector<std::tuple<std::string, std::uint64_t, int>> shown(const std::vector<PlanItem>& items) {
  std::vector<std::tuple<std::string, std::uint64_t, int>> out;
  for (const auto& i : items) out.emplace_back(i.rel, i.size, i.reason);
  std::sort(out.begin(), out.end());
  return out;
}

// Only "no such file" and "not a directory" mean gone: a local folder that cannot be searched keeps
// its server copy whole.
TEST_F(Ops, MirrorDeletesSpareWhatCannotBeRead) {
  const fs::path src = local_.path() / "src";
  put(src / "locked/f", "f");
  const fs::path remote = remote_tree("locked", [](const fs::path& d) {
    put(d / "locked/f", "f");
    put(d / "locked/sub/g", "g");
  });
  fs::permissions(src / "locked", fs::perms::none);
  std::vector<std::string> removed;
  {
    varnel_test::WithoutReadOverride plain_user;
    std::vector<std::string> notes;
    removed = remove_extraneous(*t_, src / "locked", (remote / "locked").string(), Filter{}, "locked", notes);
    EXPECT_TRUE(notes.empty());
    EXPECT_TRUE(delete_extraneous(*t_, src, remote.string(), false, Filter{}));
  }
  fs::permissions(src / "locked", fs::perms::owner_all);
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(keys(snapshot(remote)), (std::set<std::string>{"locked", "locked/f", "locked/sub", "locked/sub/g"}));
}

TEST_F(Ops, SyncCountsCopiedAndSkippedBothWays) {
  fill_newer_side(local_.path() / "src");
  put(local_.path() / "src/nested/deep.txt", "deep", kTime);
  const fs::path remote = remote_tree("sync", fill_older_side);

  Events ev;
  auto up = sync(*t_, local_.path() / "src", remote.string(), false, false, "", ev.fn());
  ASSERT_TRUE(up) << up.error().display();
  // newer3 and resized differ, missing and nested/deep.txt are new; same and newer2 count as unchanged.
  EXPECT_EQ(*up, (SyncStats{4, 2, 4 + 6 + 1 + 4}));
  EXPECT_EQ(ev.started(false).size(), 4u);

  // Nothing differs any more (the server keeps the uploaded times).
  auto again = sync(*t_, local_.path() / "src", remote.string(), false, false, "", Events{}.fn());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (SyncStats{0, 6, 0}));

  // Download into a folder that holds older copies.
  const fs::path dest = local_.path() / "dest";
  fill_older_side(dest);
  const fs::path source = remote_tree("sync-src", fill_newer_side);
  auto down = sync(*t_, dest, source.string(), true, false, "", Events{}.fn());
  ASSERT_TRUE(down) << down.error().display();
  EXPECT_EQ(*down, (SyncStats{3, 2, 4 + 6 + 1}));
  EXPECT_EQ(varnel_test::read_file(dest / "newer3"), "1234");
  EXPECT_EQ(varnel_test::read_file(dest / "newer2"), "abcd");
}

// Records the plan, runs the mirror sync, and checks that the run did exactly what the plan said.
void expect_plan_matches_run(Transport& t, const fs::path& local, const fs::path& remote, bool download,
                             const std::string& masks, const SyncPlan& expected) {
  const fs::path target = download ? local : remote;
  auto p = plan(t, local, remote.string(), download, true, masks);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(*p, expected);

  const auto before = snapshot(target);
  Events ev;
  auto stats = sync(t, local, remote.string(), download, true, masks, ev.fn());
  ASSERT_TRUE(stats) << stats.error().display();
  const auto after = snapshot(target);

  // Transferred files, in the plan's order.
  std::vector<std::string> copied;
  for (const auto& f : ev.files(download)) {
    copied.push_back(f.remote.substr(remote.string().size() + 1));
  }
  std::vector<std::string> planned;
  for (const auto& item : p->items) planned.push_back(item.rel);
  EXPECT_EQ(copied, planned);
  EXPECT_EQ(stats->copied, p->items.size());

  // Created folders and deleted entries (deleted folders are listed once, without their content).
  std::set<std::string> created, deleted;
  for (const auto& [rel, kind] : after) {
    if (kind == "d" && !before.count(rel)) created.insert(rel);
  }
  for (const auto& [rel, kind] : before) {
    if (after.count(rel)) continue;
    const auto slash = rel.rfind('/');
    if (slash != std::string::npos && !after.count(rel.substr(0, slash))) continue;
    deleted.insert(rel);
  }
  EXPECT_EQ(created, std::set<std::string>(p->dirs.begin(), p->dirs.end()));
  EXPECT_EQ(deleted, std::set<std::string>(p->deletes.begin(), p->deletes.end()));
}

TEST_F(Ops, UploadMirrorDeletesWhatThePlanListsAndSparesExcludedNames) {
  const fs::path src = local_.path() / "src";
  put(src / "keep.txt", "same", kTime);
  put(src / "changed.txt", "new size", kTime);
  put(src / "shared/inner.txt", "same", kTime);
  put(src / "newdir/f", "f", kTime);
  const fs::path remote = remote_tree("mirror-up", [](const fs::path& d) {
    put(d / "keep.txt", "same", kTime);
    put(d / "changed.txt", "old", kTime);
    put(d / "stale.txt", "s");
    put(d / "shared/inner.txt", "same", kTime);
    put(d / "shared/stale_inner.txt", "s");  // inside a folder on both sides
    put(d / "gone/x", "x");
    put(d / "gone/y/z", "z");
    put(d / "keep.tmp", "excluded");
    put(d / "build", "a file spared by the folder pattern");
    fs::create_directories(d / "linked");
    link(d / "dirlink", "linked");  // a link to a folder goes like a file
  });
  // Walk order is the file system's: compare the lists as sets below instead.
  auto p = plan(*t_, src, remote.string(), false, true, "*.tmp;build/");
  ASSERT_TRUE(p);
  std::sort(p->deletes.begin(), p->deletes.end());
  EXPECT_EQ(shown(p->items), (decltype(shown({})){{"changed.txt", 8, 1}, {"newdir/f", 1, 0}}));
  EXPECT_EQ(p->dirs, std::vector<std::string>{"newdir"});
  EXPECT_EQ(p->deletes, (std::vector<std::string>{"dirlink", "gone", "linked", "shared/stale_inner.txt", "stale.txt"}));

  auto unsorted = plan(*t_, src, remote.string(), false, true, "*.tmp;build/");
  ASSERT_TRUE(unsorted);
  expect_plan_matches_run(*t_, src, remote, false, "*.tmp;build/", *unsorted);
  const auto left = keys(snapshot(remote));
  EXPECT_EQ(left, (std::set<std::string>{"build", "changed.txt", "keep.tmp", "keep.txt", "newdir", "newdir/f", "shared",
                                         "shared/inner.txt"}));
}

TEST_F(Ops, DownloadMirrorDeletesOneLevelAndSparesExcludedNames) {
  const fs::path remote = remote_tree("mirror-down", [](const fs::path& d) {
    put(d / "a.txt", "alpha", kTime);
    put(d / "shared/x", "x", kTime);
    put(d / "sub/deeper/y", "y", kTime);
  });
  const fs::path dest = local_.path() / "dest";
  put(dest / "a.txt", "alpha", kTime);
  put(dest / "stale.txt", "s");
  put(dest / "old/content", "c");
  put(dest / "shared/x", "x", kTime);
  put(dest / "shared/stale-inside", "kept: folders on both sides are not entered");
  put(dest / "keep.tmp", "excluded");
  fs::create_directories(dest / "build");  // spared by its folder pattern

  auto p = plan(*t_, dest, remote.string(), true, true, "*.tmp;build/");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(shown(p->items), (decltype(shown({})){{"sub/deeper/y", 1, 0}}));
  EXPECT_EQ(p->dirs, (std::vector<std::string>{"sub", "sub/deeper"}));
  expect_plan_matches_run(*t_, dest, remote, true, "*.tmp;build/", *p);
  EXPECT_TRUE(fs::exists(dest / "shared/stale-inside"));
  EXPECT_TRUE(fs::exists(dest / "keep.tmp"));
  EXPECT_TRUE(fs::exists(dest / "build"));
  EXPECT_FALSE(fs::exists(dest / "old"));
}

TEST_F(Ops, PlanReasonsAndRelativePaths) {
  const fs::path remote = remote_tree("plan", [](const fs::path& d) {
    put(d / "top/same", "1234", kTime);
    put(d / "top/newer2", "1234", kTime + 2);
    put(d / "top/newer3", "1234", kTime + 3);
    put(d / "top/resized", "123456", kTime);
    put(d / "top/missing", "m", kTime);
  });
  const fs::path dest = local_.path() / "dest";
  fill_older_side(dest / "top");
  auto p = plan(*t_, dest, remote.string(), true, false, "");
  ASSERT_TRUE(p) << p.error().display();
  std::map<std::string, std::pair<std::uint64_t, int>> got;
  for (const auto& i : p->items) got[i.rel] = {i.size, i.reason};
  EXPECT_EQ(got, (std::map<std::string, std::pair<std::uint64_t, int>>{
                     {"top/newer3", {4, 2}}, {"top/resized", {6, 1}}, {"top/missing", {1, 0}}}));
  EXPECT_TRUE(p->dirs.empty());
  EXPECT_TRUE(p->deletes.empty());
  // Nothing changed.
  EXPECT_EQ(varnel_test::read_file(dest / "top/newer3"), "abcd");
  EXPECT_FALSE(fs::exists(dest / "top/missing"));
}

TEST_F(Ops, FailedSyncRunsNoDeletes) {
  put(local_.path() / "src/clash", "x");
  const fs::path remote = remote_tree("fail", [](const fs::path& d) {
    fs::create_directories(d / "clash/in");
    put(d / "stale.txt", "s");
  });
  auto r = sync(*t_, local_.path() / "src", remote.string(), false, true, "", Events{}.fn());
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::exists(remote / "stale.txt"));
}

// A run of a kept plan after both sides changed: it copies and deletes only what the preview
// showed, as the preview found it, and names what changed since.
TEST_F(Ops, APreviewedRunDoesOnlyWhatThePreviewShowed) {
  for (const bool download : {false, true}) {
    SCOPED_TRACE(download ? "download" : "upload");
    const std::string tag = download ? "down" : "up";
    // The source side and the target side, whichever is remote.
    const fs::path local = local_.path() / tag;
    fs::path remote;
    const auto fill_source = [](const fs::path& d) {
      put(d / "new.txt", "new", kTime);
      put(d / "replaced.txt", "source", kTime + 100);
      put(d / "target-replaced.txt", "source", kTime + 100);
      put(d / "docs/a.txt", "same", kTime);
    };
    const auto fill_target = [](const fs::path& d) {
      put(d / "replaced.txt", "old", kTime);
      put(d / "target-replaced.txt", "old", kTime);
      put(d / "docs/a.txt", "same", kTime);
      put(d / "stale.txt", "stale", kTime);
      put(d / "stale-replaced.txt", "stale", kTime);
      put(d / "gone/x", "x", kTime);
    };
    if (download) {
      remote = remote_tree("prev-" + tag, fill_source);
      fill_target(local);
    } else {
      fill_source(local);
      remote = remote_tree("prev-" + tag, fill_target);
    }
    const fs::path source = download ? remote : local, target = download ? local : remote;

    auto p = plan(*t_, local, remote.string(), download, true, "");
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(shown(p->items),
              (decltype(shown({})){{"new.txt", 3, 0}, {"replaced.txt", 6, 1}, {"target-replaced.txt", 6, 1}}));
    auto deletes = p->deletes;
    std::sort(deletes.begin(), deletes.end());
    EXPECT_EQ(deletes, (std::vector<std::string>{"gone", "stale-replaced.txt", "stale.txt"}));

    // After the preview: a source file replaced, a target file replaced, a file added on each
    // side, a folder renamed on the source, a file added inside a folder the mirror deletes and a
    // file it deletes replaced.
    put(source / "replaced.txt", "replaced after", kTime + 200);
    put(target / "target-replaced.txt", "theirs", kTime + 200);
    put(source / "added-source.txt", "added", kTime);
    put(target / "added-target.txt", "added", kTime);
    fs::rename(source / "docs", source / "papers");
    put(target / "gone/new", "new inside", kTime);
    put(target / "stale-replaced.txt", "someone's work", kTime + 200);
    if (!download) server_.hand_over(remote);

    Events ev;
    auto run = run_plan(*t_, local, remote.string(), download, *p, false, ev.fn());
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->stats.copied, 1u);
    EXPECT_EQ(run->deleted, 1u);  // stale.txt
    auto changed = run->changed;
    std::sort(changed.begin(), changed.end());
    // "gone" held what was added to it, so it stays and is named as well.
    EXPECT_EQ(changed, (std::vector<std::string>{"gone", "replaced.txt", "stale-replaced.txt", "target-replaced.txt"}));

    const auto after = snapshot(target);
    EXPECT_EQ(after.at("new.txt"), "f:new");
    EXPECT_EQ(after.at("replaced.txt"), "f:old");
    EXPECT_EQ(after.at("target-replaced.txt"), "f:theirs");
    EXPECT_EQ(after.at("added-target.txt"), "f:added");
    EXPECT_EQ(after.at("docs/a.txt"), "f:same");  // renamed on the source: neither deleted nor copied
    EXPECT_FALSE(after.count("papers"));
    EXPECT_FALSE(after.count("added-source.txt"));
    EXPECT_EQ(after.at("gone/new"), "f:new inside");
    EXPECT_FALSE(after.count("gone/x"));
    EXPECT_EQ(after.at("stale-replaced.txt"), "f:someone's work");
    EXPECT_FALSE(after.count("stale.txt"));
  }
}

// A file of another size onto a newer target: planned and shown as replacing a newer file, and
// replaced only when the source is to win; a plain sync leaves it.
TEST_F(Ops, ANewerTargetOfAnotherSizeIsReplacedOnlyWhenTheSourceWins) {
  for (const bool download : {false, true}) {
    SCOPED_TRACE(download ? "download" : "upload");
    const std::string tag = download ? "down" : "up";
    const fs::path local = local_.path() / tag;
    const auto older = [](const fs::path& d) {
      put(d / "f.txt", "older source", kTime);
      put(d / "g.txt", "older", kTime);
    };
    const auto newer = [](const fs::path& d) {
      put(d / "f.txt", "newer target, longer", kTime + 60);
      put(d / "g.txt", "newer", kTime + 60);  // same size: not newer on the source, stays
    };
    fs::path remote;
    if (download) {
      remote = remote_tree("newer-" + tag, older);
      newer(local);
    } else {
      older(local);
      remote = remote_tree("newer-" + tag, newer);
    }
    const fs::path target = download ? local : remote;
    auto p = plan(*t_, local, remote.string(), download, false, "");
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(shown(p->items), (decltype(shown({})){{"f.txt", 12, REPLACES_NEWER}}));

    auto plain = sync(*t_, local, remote.string(), download, false, "", Events{}.fn());
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(*plain, (SyncStats{0, 2, 0}));
    auto kept = run_plan(*t_, local, remote.string(), download, *p, false, Events{}.fn());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->stats, (SyncStats{0, 2, 0}));
    EXPECT_EQ(varnel_test::read_file(target / "f.txt"), "newer target, longer");

    auto wins = run_plan(*t_, local, remote.string(), download, *p, true, Events{}.fn());
    ASSERT_TRUE(wins);
    EXPECT_EQ(wins->stats, (SyncStats{1, 1, 12}));
    EXPECT_EQ(varnel_test::read_file(target / "f.txt"), "older source");
    EXPECT_EQ(varnel_test::read_file(target / "g.txt"), "newer");
  }
}

}  // namespace
