// What no operation may replace or delete behind the user's back, on every target: "only newer"
// leaves a target that is not older alone, renames and copies never land on a taken name, and a
// delete never follows a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>

#include "conformance/fixture.hpp"
#include "ops/ops.hpp"
#include "support/harness.hpp"

using namespace varnel_core;
namespace fs = std::filesystem;

namespace {

class NoReplace : public varnel_test::TargetTest {
 protected:
  // The server's exact time of a remote file (MDTM, stat, HEAD).
  std::int64_t remote_time(const std::string& remote) {
    auto st = t_->stat_file(remote);
    EXPECT_TRUE(st && st->mtime) << remote;
    return st && st->mtime ? *st->mtime : 0;
  }
};

void set_time(const fs::path& p, std::int64_t t) {
  const timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

// The source against its target, by time and by size; the source is copied only when newer.
struct Grid {
  const char* name;
  int days;          // the source's time against the target's, in days (beyond any listing's precision)
  std::size_t size;  // of the source's content; the target holds 4 bytes
};
const Grid GRID[] = {
    {"newer-bigger", 2, 8},  {"newer-smaller", 2, 2},  {"newer-same", 2, 4},
    {"older-bigger", -2, 8}, {"older-smaller", -2, 2}, {"older-same", -2, 4},
    {"same-bigger", 0, 8},   {"same-smaller", 0, 2},   {"same-same", 0, 4},
};
constexpr std::int64_t DAY = 86400;

std::set<std::string> newer_names() {
  std::set<std::string> out;
  for (const auto& g : GRID)
    if (g.days > 0) out.insert(g.name);
  return out;
}

TEST_P(NoReplace, OnlyNewerCopiesWhatIsNewerWhateverTheSizes) {
  const ops::XferCallback go = [](const ops::XferEvent&) { return true; };
  const auto put_remote = [&](const std::string& remote, const std::string& content) {
    const fs::path src = local_.path() / ("put-" + std::to_string(seq_++));
    varnel_test::write_file(src, content);
    set_time(src, 1700000000);
    auto n = t_->upload(src, remote);
    ASSERT_TRUE(n) << n.error().display();
  };
  const auto time_of = [&](const std::string& remote) { return remote_time(remote); };
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    const std::string tag = upload ? "up" : "down";
    // A folder through the walk, and each file alone through the same rule.
    const std::string remote_dir = root_ + "/" + tag;
    const fs::path local_dir = local_.path() / tag;
    ASSERT_TRUE(t_->mkdir(remote_dir));
    fs::create_directories(local_dir);
    // Each remote file holds "rrrr"; each local one its own content, at a time set against the
    // remote file's exact time.
    for (const auto& g : GRID) put_remote(remote_dir + "/" + g.name, "rrrr");
    for (const auto& g : GRID) {
      const fs::path p = local_dir / g.name;
      varnel_test::write_file(p, std::string(g.size, 'l'));
      set_time(p, time_of(remote_dir + "/" + g.name) + (upload ? g.days : -g.days) * DAY);
    }
    for (const auto& g : GRID) {
      auto move = ops::file_needs_move(*t_, local_dir / g.name, remote_dir + "/" + g.name, !upload,
                                       ops::ConflictMode::OnlyNewer);
      ASSERT_TRUE(move) << move.error().display();
      EXPECT_EQ(move->has_value(), g.days > 0) << g.name;
    }
    auto r = upload
                 ? ops::upload_dir_opts(*t_, local_dir, remote_dir, ops::Filter{}, ops::ConflictMode::OnlyNewer, go)
                 : ops::download_dir_opts(*t_, remote_dir, local_dir, ops::Filter{}, ops::ConflictMode::OnlyNewer, go);
    ASSERT_TRUE(r) << r.error().display();
    std::set<std::string> copied;
    for (const auto& g : GRID) {
      const std::string target = upload ? get(tag + "/" + g.name) : varnel_test::read_file(local_dir / g.name);
      const std::string source = upload ? std::string(g.size, 'l') : "rrrr";
      const std::string before = upload ? "rrrr" : std::string(g.size, 'l');
      EXPECT_TRUE(target == source || target == before) << g.name << ": " << target;
      if (target == source && source != before) copied.insert(g.name);
    }
    EXPECT_EQ(copied, newer_names());
  }
}

TEST_P(NoReplace, ARenameNeverLandsOnATakenName) {
  put("a", "first");
  put("b", "made meanwhile");
  ASSERT_TRUE(t_->mkdir(at("folder")));
  put("folder/inside", "kept");
  for (const std::string to : {"b", "folder"}) {
    SCOPED_TRACE(to);
    // An object beside a folder's prefix replaces nothing there: both stay keys of their own.
    if (to == "folder" && !caps_.real_folders) continue;
    const Status r = t_->rename(at("a"), at(to));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
    EXPECT_NE(r.error().text.find("already exists"), std::string::npos) << r.error().display();
  }
  EXPECT_EQ(get("a"), "first");
  EXPECT_EQ(get("b"), "made meanwhile");
  EXPECT_EQ(get("folder/inside"), "kept");
  // A free name still works.
  ASSERT_TRUE(t_->rename(at("a"), at("c")));
  EXPECT_EQ(get("c"), "first");
}

TEST_P(NoReplace, ADuplicateNeverEmptiesOrReplacesAFile) {
  if (!caps_.copy) GTEST_SKIP() << "no copy on this protocol";
  put("src", "the only copy");
  put("taken", "another file");
  std::vector<std::string> onto = {at("src"), root_ + "/./src", at("taken")};
  if (target_->link_on_disk(at("to-src"), "src")) onto.push_back(at("to-src"));
  for (const auto& to : onto) {
    SCOPED_TRACE(to);
    auto r = t_->copy_file(at("src"), to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
    EXPECT_EQ(get("src"), "the only copy");
  }
  EXPECT_EQ(get("taken"), "another file");
  auto r = t_->copy_file(at("src"), at("copy"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(get("copy"), "the only copy");
}

TEST_P(NoReplace, DeletingALinkToAFolderRemovesTheLinkAlone) {
  (void)t_->mkdir(at("real"));
  (void)t_->mkdir(at("box"));
  put("real/inside", "kept");
  put("box/own", "goes");
  const bool links = target_->link_on_disk(at("ln"), "real") && target_->link_on_disk(at("box/ln"), "../real");
  if (!links) {
    // S3 has no links: a key below a folder's name is that folder's, and only its own keys go.
    put("ln/own", "goes");
  }
  {
    const Status gone = ops::remove_dir_all(*t_, at("ln"));
    ASSERT_TRUE(gone) << gone.error().display();
  }
  ASSERT_TRUE(ops::remove_dir_all(*t_, at("box")));
  EXPECT_EQ(get("real/inside"), "kept");
  const auto left = names(root_);
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), (std::set<std::string>{"real"}));
}

}  // namespace

VARNEL_CONFORMANCE_SUITE(NoReplace);
