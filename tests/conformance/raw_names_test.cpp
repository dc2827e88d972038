// Names that are not UTF-8 (a server that stores Latin-1 names) are addressed by their bytes: each
// such file is listed, copied, synchronised, renamed and deleted like any other, and an upload
// back replaces it instead of adding a second file beside it.
#include <gtest/gtest.h>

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

const std::string kFile =
    "\xFF\xFE"
    "latin.txt";
const std::string kFolder = "d\xE9j\xE0";
const std::string kInner = "\xFF\xFE.txt";
const std::string kRenamed =
    "\xFE\xFF"
    "renamed";

// Files by relative path (the disk's bytes) with their content; folders as "/".
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).string();
    out[rel] = e.is_directory() ? "/" : varnel_test::read_file(e.path());
  }
  return out;
}

const ops::XferCallback go = [](const ops::XferEvent&) { return true; };

class RawNames : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    target_ = varnel_test::targets().at(GetParam())();
    t_ = target_->connect();
    ASSERT_TRUE(t_);
    root_ = target_->root();
    // Names checks what these targets do with such names instead.
    if (!target_->caps().raw_byte_names) GTEST_SKIP() << "the protocol carries UTF-8 names only";
    if (!target_->keeps_byte_names()) GTEST_SKIP() << "the server repairs names that are not UTF-8";
    ASSERT_TRUE(target_->put_on_disk(at(kFile), "alpha"));
    ASSERT_TRUE(t_->mkdir(at(kFolder)).ok());
    ASSERT_TRUE(target_->put_on_disk(at(kFolder + "/" + kInner), "beta"));
  }

  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    auto list = t_->list_dir(dir);
    EXPECT_TRUE(list.ok()) << list.error().display();
    if (list.ok())
      for (const auto& e : *list) out.insert(e.name);
    return out;
  }

  std::unique_ptr<varnel_test::Target> target_;
  TransportPtr t_;
  std::string root_;
  varnel_test::TempDir local_{"varnel-raw-names-"};
};

TEST_P(RawNames, ListedAndCopiedByTheirBytes) {
  EXPECT_EQ(names(root_), (std::set<std::string>{kFile, kFolder}));

  // Alone, under a local name made of the same bytes.
  const fs::path alone = local_.path() / "alone";
  fs::create_directories(alone);
  auto one = t_->download(at(kFile), alone / kFile);
  ASSERT_TRUE(one.ok()) << one.error().display();
  EXPECT_EQ(varnel_test::read_file(alone / kFile), "alpha");

  // A folder download copies the whole tree, nothing stops at these entries.
  const fs::path tree = local_.path() / "tree";
  auto down = ops::download_dir_opts(*t_, root_, tree, ops::Filter{}, ops::ConflictMode::Overwrite, go);
  ASSERT_TRUE(down.ok()) << down.error().display();
  const std::map<std::string, std::string> want{{kFile, "alpha"}, {kFolder, "/"}, {kFolder + "/" + kInner, "beta"}};
  EXPECT_EQ(snapshot(tree), want);

  // Find reports the server's bytes too.
  auto hits = ops::find(*t_, root_, "*.txt");
  ASSERT_TRUE(hits.ok()) << hits.error().display();
  std::set<std::string> found;
  for (const auto& h : *hits) found.insert(h.first);
  EXPECT_EQ(found, (std::set<std::string>{at(kFile), at(kFolder + "/" + kInner)}));
}

TEST_P(RawNames, SyncedBothWaysWithoutTwins) {
  const fs::path mirror = local_.path() / "mirror";
  varnel_test::write_file(mirror / "stale.txt", "gone soon");
  auto first = ops::sync(*t_, mirror, root_, true, true, "", go);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first->copied, 2u);
  const std::map<std::string, std::string> want{{kFile, "alpha"}, {kFolder, "/"}, {kFolder + "/" + kInner, "beta"}};
  EXPECT_EQ(snapshot(mirror), want);

  // The local copies match the server's entries name for name: nothing is copied again.
  auto again = ops::sync(*t_, mirror, root_, true, true, "", go);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(again->copied, 0u);

  // An edited file goes back over the original, alone and in a mirror upload.
  varnel_test::write_file(mirror / kFile, "changed");
  auto up = t_->upload(mirror / kFile, at(kFile));
  ASSERT_TRUE(up.ok()) << up.error().display();
  varnel_test::write_file(mirror / kFolder / kInner, "changed too");
  auto back = ops::sync(*t_, mirror, root_, false, true, "", go);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(names(root_), (std::set<std::string>{kFile, kFolder}));
  EXPECT_EQ(names(at(kFolder)), std::set<std::string>{kInner});
  const fs::path check = local_.path() / "check";
  auto down = ops::download_dir_opts(*t_, root_, check, ops::Filter{}, ops::ConflictMode::Overwrite, go);
  ASSERT_TRUE(down.ok()) << down.error().display();
  EXPECT_EQ(snapshot(check), snapshot(mirror));
}

TEST_P(RawNames, RenamedAndDeletedByTheirBytes) {
  ASSERT_TRUE(t_->rename(at(kFile), at(kRenamed)).ok());
  EXPECT_EQ(names(root_), (std::set<std::string>{kRenamed, kFolder}));
  ASSERT_TRUE(t_->remove_file(at(kRenamed)).ok());
  auto gone = ops::remove_dir_all(*t_, at(kFolder));
  ASSERT_TRUE(gone.ok()) << gone.error().display();
  EXPECT_TRUE(names(root_).empty());
}

}  // namespace

VARNEL_CONFORMANCE_SUITE(RawNames);

namespace {

// A local name that is not UTF-8 goes up as it is. A server that stores names as UTF-8 keeps it in
// its repaired form; a mirror upload must not take that copy for an extra file and delete it.
class RawLocalNames : public ::testing::TestWithParam<std::string> {};

TEST_P(RawLocalNames, MirrorUploadKeepsTheServersFormOfTheName) {
  auto target = varnel_test::targets().at(GetParam())();
  auto t = target->connect();
  ASSERT_TRUE(t);
  const std::string root = target->root();
  varnel_test::TempDir local("varnel-raw-up-");
  varnel_test::write_file(local.path() / "ok.txt", "ok");
  varnel_test::write_file(local.path() / kFile, "alpha");
  if (target->refuses_byte_ff() && kFile.find('\xff') != std::string::npos) {
    // The transport refuses the name and passes it over, naming it; the rest arrives and the
    // local side loses nothing.
    std::vector<ops::XferEvent::Skipped> skipped;
    auto s = ops::sync(*t, local.path(), root, false, true, "", [&](const ops::XferEvent& e) {
      if (const auto* k = std::get_if<ops::XferEvent::Skipped>(&e.value)) skipped.push_back(*k);
      return true;
    });
    ASSERT_TRUE(s.ok()) << s.error().display();
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].local.filename().string(), kFile);
    EXPECT_NE(skipped[0].why.find("0xFF"), std::string::npos) << skipped[0].why;
    auto list = t->list_dir(root);
    ASSERT_TRUE(list.ok()) << list.error().display();
    std::set<std::string> shown;
    for (const auto& e : *list) shown.insert(e.name);
    EXPECT_EQ(shown, std::set<std::string>{"ok.txt"});
    EXPECT_TRUE(fs::exists(local.path() / kFile));
    return;
  }
  if (!target->caps().raw_byte_names) {
    // Refused by the server with the request's error; the local side loses nothing.
    auto s = ops::sync(*t, local.path(), root, false, true, "", go);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ErrorKind::Protocol) << s.error().display();
    EXPECT_TRUE(fs::exists(local.path() / kFile));
    return;
  }
  for (int run = 0; run < 2; ++run) {
    auto s = ops::sync(*t, local.path(), root, false, true, "", go);
    ASSERT_TRUE(s.ok()) << s.error().display();
  }
  auto list = t->list_dir(root);
  ASSERT_TRUE(list.ok()) << list.error().display();
  std::set<std::string> shown;
  for (const auto& e : *list) shown.insert(ops::lossy_utf8(e.name));
  EXPECT_EQ(shown, (std::set<std::string>{"ok.txt", ops::lossy_utf8(kFile)}));
  // The local side keeps both as well.
  EXPECT_TRUE(fs::exists(local.path() / kFile));
}

}  // namespace

VARNEL_CONFORMANCE_SUITE(RawLocalNames);
