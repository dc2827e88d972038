// The folder operations work through the Transport interface alone, so they must work on every target.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conformance/fixture.hpp"
#include "ops/ops.hpp"
#include "support/harness.hpp"

using namespace varnel_core;
namespace fs = std::filesystem;

namespace {

// Files by relative path with their content; folders as "/".
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // The walk's order is unspecified; the map sorts by path, so two snapshots compare equal
  // whatever order the folders were read in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).string();
    out[rel] = e.is_directory() ? "/" : varnel_test::read_file(e.path());
  }
  return out;
}

// Each test runs once per target name, and SetUp gives every run its own target, connection and
// root folder, so no test sees another's files.
class FolderOps : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    target_ = varnel_test::targets().at(GetParam())();
    t_ = target_->connect();
    ASSERT_TRUE(t_);
    root_ = target_->root();
  }

  // Declared before the connection on purpose: members are destroyed in reverse order, so t_ goes
  // away while the target that made it still exists.
  std::unique_ptr<varnel_test::Target> target_;
  TransportPtr t_;
  std::string root_;
  varnel_test::TempDir local_{"varnel-folder-ops-"};
};

TEST_P(FolderOps, TreeGoesUpComesDownIsFoundAndRemoved) {
  const fs::path src = local_.path() / "src";
  const std::string big = varnel_test::random_bytes(512 * 1024 + 77, 9);
  varnel_test::write_file(src / "a.txt", "alpha");
  fs::create_directories(src / "sub/deep");
  varnel_test::write_file(src / "sub/b.bin", big);
  varnel_test::write_file(src / "sub/deep/c.txt", "c");
  varnel_test::write_file(src / "skip.tmp", "excluded");
  // No file's path implies this folder, so it arrives only if folders are created in their own
  // right.
  fs::create_directories(src / "empty");

  const ops::XferCallback go = [](const ops::XferEvent&) { return true; };
  const std::string tree = root_ + "/tree";
  auto up = ops::upload_dir_opts(*t_, src, tree, ops::Filter::parse("*.tmp"), ops::ConflictMode::Overwrite, go);
  ASSERT_TRUE(up) << up.error().display();
  // The total counts content bytes of the files sent: 5 for "alpha", 524365 for b.bin and 1 for
  // "c", 524371 in all. The 8 bytes of skip.tmp were filtered out.
  EXPECT_EQ(*up, 5 + big.size() + 1);

  // Unchanged files are skipped on a second pass.
  std::vector<std::string> started;
  const ops::XferCallback record = [&](const ops::XferEvent& e) {
    if (const auto* s = std::get_if<ops::XferEvent::FileStart>(&e.value)) started.push_back(s->remote);
    return true;
  };
  // This pass has no filter, so skip.tmp is now the one file the server lacks and the only one
  // that may report a FileStart.
  auto again = ops::upload_dir_opts(*t_, src, tree, {}, ops::ConflictMode::SkipExisting, record);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(started, std::vector<std::string>{tree + "/skip.tmp"});

  const fs::path dst = local_.path() / "dst";
  // The second pass put skip.tmp on the server, so here the filter has to work on the remote
  // names.
  auto down = ops::download_dir_opts(*t_, tree, dst, ops::Filter::parse("*.tmp"), ops::ConflictMode::Overwrite, go);
  ASSERT_TRUE(down) << down.error().display();
  EXPECT_EQ(snapshot(dst), (std::map<std::string, std::string>{{"a.txt", "alpha"},
                                                               {"empty", "/"},
                                                               {"sub", "/"},
                                                               {"sub/b.bin", big},
                                                               {"sub/deep", "/"},
                                                               {"sub/deep/c.txt", "c"}}));

  // The upper-case pattern must find lower-case names, at the top level and two folders down.
  auto hits = ops::find(*t_, root_, "*.TXT");
  ASSERT_TRUE(hits) << hits.error().display();
  std::set<std::string> found;
  for (const auto& [path, entry] : *hits) found.insert(path);
  EXPECT_EQ(found, (std::set<std::string>{tree + "/a.txt", tree + "/sub/deep/c.txt"}));

  // Both sides now hold the same names, so there is no folder to create and nothing to delete. The
  // plan's items also depend on file times, which this test does not set, and are not checked.
  auto plan = ops::plan(*t_, src, tree, false, true, "");
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_TRUE(plan->dirs.empty());
  EXPECT_TRUE(plan->deletes.empty());

  ASSERT_TRUE(ops::remove_dir_all(*t_, tree));
  auto left = t_->list_dir(root_);
  ASSERT_TRUE(left) << left.error().display();
  EXPECT_TRUE(left->empty());
}

// A mirror run of a preview, on every server: what was added there since is not deleted, and a
// planned delete of a file replaced since is passed over and named.
TEST_P(FolderOps, APreviewedRunLeavesWhatChangedSince) {
  const fs::path src = local_.path() / "src";
  varnel_test::write_file(src / "a.txt", "alpha");
  // Older than the server's copy at any listing's precision: it stays out of the plan.
  fs::last_write_time(src / "a.txt", fs::last_write_time(src / "a.txt") - std::chrono::hours(1));
  const ops::XferCallback go = [](const ops::XferEvent&) { return true; };
  const std::string tree = root_ + "/prev";
  ASSERT_TRUE(ops::upload_dir_opts(*t_, src, tree, {}, ops::ConflictMode::Overwrite, go));
  // Stages its file outside src, so what it uploads exists only on the server as far as the plan
  // can tell. A failed ASSERT leaves just this lambda, not the test.
  const auto put = [&](const std::string& name, const std::string& content) {
    const fs::path f = local_.path() / "put" / name;
    varnel_test::write_file(f, content);
    ASSERT_TRUE(t_->upload(f, tree + "/" + name)) << name;
  };
  put("stale.txt", "stale");
  put("replaced.txt", "old");
  varnel_test::write_file(src / "new.txt", "new");

  auto plan = ops::plan(*t_, src, tree, false, true, "");
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->items.size(), 1u);
  EXPECT_EQ(plan->items[0].rel, "new.txt");
  std::set<std::string> deletes(plan->deletes.begin(), plan->deletes.end());
  EXPECT_EQ(deletes, (std::set<std::string>{"replaced.txt", "stale.txt"}));

  // In neither list of the plan, so the run has no instruction to touch it.
  put("added.txt", "added after the preview");
  // The content grows from 3 to 26 bytes, so the size shows the replacement even where a listing's
  // times are too coarse to.
  put("replaced.txt", "replaced after the preview");
  auto run = ops::run_plan(*t_, src, tree, false, *plan, false, go);
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_EQ(run->stats.copied, 1u);
  // Only stale.txt: two deletes were planned, and replaced.txt is reported in changed instead.
  EXPECT_EQ(run->deleted, 1u);
  EXPECT_EQ(run->changed, std::vector<std::string>{"replaced.txt"});
  auto left = t_->list_dir(tree);
  ASSERT_TRUE(left) << left.error().display();
  std::set<std::string> names;
  for (const auto& e : *left) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "added.txt", "new.txt", "replaced.txt"}));
}

// A folder of a few hundred files goes up on one connection and comes down on one, then on four
// connections at once, each taking its share of the files as a queue's workers do: every data
// connection of a session counts (FTPS servers that require TLS session resumption refuse some).
TEST_P(FolderOps, HundredsOfFilesOverOneAndFourConnections) {
  constexpr int FILES = 240;
  const fs::path src = local_.path() / "many";
  std::map<std::string, std::string> want;
  for (int i = 0; i < FILES; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    // Sizes run from 0 upwards and wrap below 3000: file 0 is empty, file 81 has 2997 bytes and
    // file 82 has 34. The index as seed gives files different content, so swapped files would
    // show.
    want[name] = varnel_test::random_bytes(static_cast<std::size_t>(i * 37 % 3000), static_cast<std::uint32_t>(i));
    varnel_test::write_file(src / name, want[name]);
  }
  const ops::XferCallback go = [](const ops::XferEvent&) { return true; };
  const std::string tree = root_ + "/many";
  auto up = ops::upload_dir_opts(*t_, src, tree, {}, ops::ConflictMode::Overwrite, go);
  ASSERT_TRUE(up) << up.error().display();
  auto down = ops::download_dir_opts(*t_, tree, local_.path() / "one", {}, ops::ConflictMode::Overwrite, go);
  ASSERT_TRUE(down) << down.error().display();
  EXPECT_EQ(snapshot(local_.path() / "one"), want);

  const fs::path four = local_.path() / "four";
  // Must exist before the workers start, since a download into a missing local folder fails with
  // an Io error.
  fs::create_directories(four);
  // One slot per worker, sized before any thread starts, so the workers write without a lock.
  std::vector<std::string> failures(4);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    // The worker number is captured by value because the loop goes on changing it; the rest is
    // shared by reference and outlives the threads, which are joined below.
    workers.emplace_back([&, w] {
      auto t = target_->connect();
      // Steps of four split the files without overlap: worker 1 takes 1, 5, 9 up to 237, and each
      // worker gets 60.
      for (int i = w; i < FILES; i += 4) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        auto n = t->download(tree + "/" + name, four / name);
        if (!n) failures[w] += name + ": " + n.error().display() + "\n";
      }
    });
  }
  // Joining comes first: until then the failure texts and the downloaded files may still be
  // changing.
  for (auto& w : workers) w.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(snapshot(four), want);
}

}  // namespace

VARNEL_CONFORMANCE_SUITE(FolderOps);
