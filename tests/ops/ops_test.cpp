// Folder transfers, synchronisation, mirror deletes, recursive delete and search on a real server.
#include "ops/ops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ops/remote_side.hpp"
#include "support/harness.hpp"
#include "transport/connect.hpp"

using namespace varnel_core;
using namespace varnel_core::ops;
using varnel_test::TempDir;
namespace fs = std::filesystem;

namespace {

// 524288 bytes. Tests build files slightly larger than this to get more than one Progress event.
constexpr std::size_t kPiece = 512 * 1024;

// Writes a file together with its missing parents and, when asked, gives it a fixed time, so that
// comparisons between the two sides do not depend on when the test runs.
void put(const fs::path& p, const std::string& content, std::optional<std::int64_t> mtime = std::nullopt) {
  fs::create_directories(p.parent_path());
  varnel_test::write_file(p, content);
  if (mtime) {
    // Access and modification time are both set to a whole second with no nanoseconds, so
    // differences of exactly 2 or 3 seconds can be built.
    const struct timespec ts[2] = {{*mtime, 0}, {*mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
}

// The link comes first and its target second, the reverse of create_symlink. The target is stored
// as written, and a relative one is resolved from the link's folder.
void link(const fs::path& p, const std::string& target) { fs::create_symlink(target, p); }

// Every entry below `root` by relative path: "f:content" for files, "d" for folders, "l:target" for links.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    // Links have to be tested first. is_directory() looks at what a link points to, so a link to a
    // folder would otherwise be recorded as "d", and a dangling one would reach read_file.
    if (it->is_symlink()) {
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "d";
    } else {
      out[rel] = "f:" + varnel_test::read_file(it->path());
    }
  }
  return out;
}

// Drops kinds and contents, for tests that ask only which entries are left.
std::set<std::string> keys(const std::map<std::string, std::string>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

// The callback of a walk: records every event, may stop at one of them.
struct Events {
  std::vector<XferEvent> seen;
  // Answers false at this event number (1-based); 0 never.
  std::size_t stop_at = 0;
  // The callback keeps a pointer to this object, which must outlive the walk. Passing
  // Events{}.fn() directly in a call is fine for that reason: the temporary lives until the whole
  // statement has ended.
  XferCallback fn() {
    return [this](const XferEvent& e) {
      // Recorded before the answer is given, so the event at which the walk is stopped is itself
      // in `seen`.
      seen.push_back(e);
      // With stop_at 3 the first two events are answered true and the third false, which leaves
      // three events recorded.
      return stop_at == 0 || seen.size() < stop_at;
    };
  }

  struct File {
    std::string remote;
    std::uint64_t size = 0;  // as FileStart gave it
    // Counts the Progress events of this file.
    std::size_t pieces = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };

  // Checks that the events form FileStart, Progress up to the size, FileDone per file, in that order.
  std::vector<File> files(bool is_download) const {
    std::vector<File> out;
    // True between a FileStart and its FileDone. The checks built on it mean that files may not
    // overlap: one must finish before the next starts.
    bool open = false;
    for (const auto& e : seen) {
      if (const auto* s = std::get_if<XferEvent::FileStart>(&e.value)) {
        // The message is evaluated only when the check fails, which is when a file is open, so
        // out.back() exists.
        EXPECT_FALSE(open) << "FileStart inside " << out.back().remote;
        EXPECT_EQ(s->is_download, is_download);
        out.push_back({s->remote, s->size});
        open = true;
      } else if (const auto* p = std::get_if<XferEvent::Progress>(&e.value)) {
        EXPECT_TRUE(open);
        // EXPECT_TRUE does not stop the function, and out may still be empty here, in which case
        // back() would be undefined.
        if (!open) continue;
        auto& f = out.back();
        // Progress must grow strictly from zero, so an event that reports 0 bytes fails too. An
        // empty file can pass only with no Progress at all, as done and total then both stay 0.
        EXPECT_GT(p->done, f.done);
        // The first Progress sets the total and later ones must repeat it. It is not compared with
        // the size given at FileStart.
        if (f.pieces > 0) {
          EXPECT_EQ(p->total, f.total);
        }
        f.done = p->done;
        f.total = p->total;
        ++f.pieces;
      } else if (std::holds_alternative<XferEvent::FileDone>(e.value)) {
        EXPECT_TRUE(open);
        if (!open) continue;
        EXPECT_EQ(out.back().done, out.back().total) << out.back().remote;
        open = false;
      }
    }
    // A cancelled or failed walk may end inside a file, so this function suits only walks that ran
    // to their end.
    EXPECT_FALSE(open) << "a file without FileDone";
    return out;
  }

  // The entries passed over: local path and why.
  std::map<std::string, std::string> skipped() const {
    std::map<std::string, std::string> out;
    // The key is the last name of the path, so sub/loop appears as "loop", and two skipped entries
    // of the same name in different folders would leave one record.
    for (const auto& e : seen)
      if (const auto* s = std::get_if<XferEvent::Skipped>(&e.value)) out[s->local.filename().string()] = s->why;
    return out;
  }

  // Goes through files(), so asking for the names checks the order of the events as well.
  std::set<std::string> started(bool is_download) const {
    std::set<std::string> out;
    for (const auto& f : files(is_download)) out.insert(f.remote);
    return out;
  }
};

class Ops : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = server_.connect();
    // A fatal failure in SetUp keeps the test body from running, so tests can use *t_ without
    // checking it again.
    ASSERT_TRUE(t_);
  }

  // A folder on the server's side, filled by `fill` and then handed to the server's user.
  template <class F>
  fs::path remote_tree(const std::string& name, F fill) {
    const fs::path dir = server_.make_dir(name);
    // Filling comes before handing over, so that the entries exist when the server's user receives
    // the folder.
    fill(dir);
    server_.hand_over(dir);
    return dir;
  }

  // Members are destroyed in reverse order, so the transport goes before the server it is
  // connected to.
  varnel_test::RemoteSide server_;
  TransportPtr t_;
  TempDir local_{"varnel-ops-"};
};

// A local tree with nested folders, links, excluded names and a file over one piece.
void fill_source(const fs::path& d, const std::string& big) {
  // With kMasks, five files remain to be copied: a.txt, big.bin, sub/deep/c.txt, sub/build and
  // link.txt. The empty folder is copied too but adds no bytes and no file events.
  put(d / "a.txt", "alpha");
  put(d / "big.bin", big);
  put(d / "sub/deep/c.txt", "c");
  put(d / "sub/build", "b");  // a file: only folders named build are excluded
  put(d / "build/inside", "x");
  put(d / "x.tmp", "t");
  put(d / "cache.tmp/inside", "x");  // a folder excluded by a pattern without the folder mark
  fs::create_directories(d / "empty");
  link(d / "link.txt", "a.txt");
}

// The stray spaces and empty parts are there on purpose: the tests expect x.tmp to be excluded
// despite the spaces, and the empty parts to exclude nothing.
constexpr const char* kMasks = " *.tmp ; build/ ;; ";

TEST_F(Ops, UploadDirCopiesTheTreeAndReportsEveryFile) {
  const std::string big = varnel_test::random_bytes(kPiece + 1000, 1);
  fill_source(local_.path() / "src", big);
  const fs::path remote = server_.make_dir("up") / "dest";  // created by the walk

  Events ev;
  auto n = upload_dir_opts(*t_, local_.path() / "src", remote.string(), Filter::parse(kMasks), ConflictMode::Overwrite,
                           ev.fn());
  ASSERT_TRUE(n) << n.error().display();
  // The bytes of a.txt, big.bin, c.txt, sub/build and link.txt. The link counts 5 because the
  // content of a.txt is sent in its place.
  EXPECT_EQ(*n, 5 + big.size() + 1 + 1 + 5);

  const std::map<std::string, std::string> want = {
      {"a.txt", "f:alpha"},      {"big.bin", "f:" + big}, {"sub", "d"},   {"sub/deep", "d"},
      {"sub/deep/c.txt", "f:c"}, {"sub/build", "f:b"},    {"empty", "d"}, {"link.txt", "f:alpha"},
  };
  EXPECT_EQ(snapshot(remote), want);

  const auto files = ev.files(false);
  std::map<std::string, Events::File> by_remote;
  for (const auto& f : files) by_remote[f.remote] = f;
  // Counting by remote path shows five different files. Folders and excluded entries produce no
  // FileStart.
  ASSERT_EQ(by_remote.size(), 5u);
  const std::string r = remote.string();
  EXPECT_EQ(by_remote.count(r + "/a.txt"), 1u);
  EXPECT_EQ(by_remote.count(r + "/sub/deep/c.txt"), 1u);
  EXPECT_EQ(by_remote.count(r + "/sub/build"), 1u);
  EXPECT_EQ(by_remote[r + "/link.txt"].done, 5u);  // the content behind the link
  EXPECT_EQ(by_remote[r + "/big.bin"].size, big.size());
  // The file holds 525288 bytes, which is one full piece of 524288 and a second one of 1000.
  EXPECT_EQ(by_remote[r + "/big.bin"].pieces, 2u);
}

TEST_F(Ops, DownloadDirCopiesTheTreeWithoutEnteringFolderLinks) {
  const std::string big = varnel_test::random_bytes(kPiece + 1000, 2);
  const fs::path remote = remote_tree("down", [&](const fs::path& d) {
    fill_source(d, big);
    link(d / "sublink", "sub");  // a link to a folder is never followed
  });
  const fs::path dest = local_.path() / "a/b";  // created with its parents

  Events ev;
  auto n = download_dir_opts(*t_, remote.string(), dest, Filter::parse(kMasks), ConflictMode::Overwrite, ev.fn());
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 5 + big.size() + 1 + 1 + 5);
  const std::map<std::string, std::string> want = {
      {"a.txt", "f:alpha"},      {"big.bin", "f:" + big}, {"sub", "d"},   {"sub/deep", "d"},
      {"sub/deep/c.txt", "f:c"}, {"sub/build", "f:b"},    {"empty", "d"}, {"link.txt", "f:alpha"},
  };
  // sublink is missing from the expected tree altogether: it becomes neither a folder nor a file.
  // link.txt points to a file and arrives as a plain file with that content.
  EXPECT_EQ(snapshot(dest), want);

  std::map<std::string, Events::File> by_remote;
  for (const auto& f : ev.files(true)) by_remote[f.remote] = f;
  ASSERT_EQ(by_remote.size(), 5u);
  // A lower bound, unlike the exact count for uploads, so the test does not fix how a download
  // divides its data.
  EXPECT_GE(by_remote[remote.string() + "/big.bin"].pieces, 2u);
  EXPECT_EQ(by_remote[remote.string() + "/big.bin"].size, big.size());
  EXPECT_EQ(by_remote[remote.string() + "/sub/deep/c.txt"].size, 1u);
}

// A link that cannot be read as a file is passed over with a reason, and every other entry is still
// sent, by the folder upload and by synchronisation alike. A link whose target is missing is still
// there for the mirror deletes.
TEST_F(Ops, LinksThatAreNoFilesArePassedOverByUploadWalks) {
  const fs::path src = local_.path() / "src";
  put(src / "a.txt", "alpha");
  put(src / "sub/b", "b");
  link(src / "dangling", "nowhere");
  link(src / "to-dir", "sub");
  link(src / "to-file", "a.txt");
  link(src / "sub/loop", "loop");
  put(src / "z.txt", "zed");
  // Three causes with three messages: a missing target, a target that is a folder, and a link that
  // leads to itself, which the system gives up on with its own error.
  const std::map<std::string, std::string> why = {
      {"dangling", "skipped, the link's target cannot be read: No such file or directory (os error 2)"},
      {"to-dir", "skipped, the link points to a folder"},
      {"loop", "skipped, the link's target cannot be read: Too many levels of symbolic links (os error 40)"},
  };
  const std::map<std::string, std::string> sent = {
      {"a.txt", "f:alpha"}, {"sub", "d"}, {"sub/b", "f:b"}, {"to-file", "f:alpha"}, {"z.txt", "f:zed"}};
  using Walk = std::function<Status(const fs::path& remote, Events& ev)>;
  // Wraps both operations in one signature, so the same tree and the same expectations serve for
  // each. Their different results are reduced to success or an error.
  const std::vector<std::pair<std::string, Walk>> walks = {
      {"folder upload",
       [&](const fs::path& remote, Events& ev) -> Status {
         auto n = upload_dir_opts(*t_, src, remote.string(), Filter{}, ConflictMode::Overwrite, ev.fn());
         if (!n) return std::move(n).error();
         return {};
       }},
      {"mirror sync",
       [&](const fs::path& remote, Events& ev) -> Status {
         auto s = sync(*t_, src, remote.string(), false, true, "", ev.fn());
         if (!s) return std::move(s).error();
         // The four files are a.txt, sub/b, to-file and z.txt. Links that were passed over are not
         // counted as copied.
         EXPECT_EQ(s->copied, 4u);
         return {};
       }},
  };
  int n = 0;
  for (const auto& [name, run] : walks) {
    SCOPED_TRACE(name);
    // Each walk gets a server folder of its own name, so files sent by the first cannot hide a
    // failure of the second.
    const fs::path remote = remote_tree("links-" + std::to_string(++n), [](const fs::path& d) {
      put(d / "dangling", "an older copy");  // its link is still there: kept
    });
    Events ev;
    const Status r = run(remote, ev);
    ASSERT_TRUE(r) << r.error().display();
    auto want = sent;
    // The mirror run is the real test here. Local "dangling" has no readable target, and a check
    // that followed the link would take it for missing and delete the server's copy.
    want["dangling"] = "f:an older copy";
    EXPECT_EQ(snapshot(remote), want);
    EXPECT_EQ(ev.skipped(), why);
  }
  // A plan lists none of them.
  auto p = plan(*t_, src, server_.make_dir("links-plan").string(), false, true, "");
  ASSERT_TRUE(p) << p.error().display();
  std::set<std::string> planned;
  for (const auto& i : p->items) planned.insert(i.rel);
  // A plan returns no events, so the links can only be recognised by their absence. The folder sub
  // is not an item either, since items are files.
  EXPECT_EQ(planned, (std::set<std::string>{"a.txt", "sub/b", "to-file", "z.txt"}));
}

// Only "no such file" and "not a directory" mean gone: a local folder that cannot be searched keeps
// its server copy whole.
TEST_F(Ops, MirrorDeletesSpareWhatCannotBeRead) {
  const fs::path src = local_.path() / "src";
  // The local folder lacks sub/g, which the server has. Readable, it would make sub extraneous;
  // closed, it cannot show that anything is missing.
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
    // Called on the closed folder itself, where no local name below it can be looked up.
    removed = remove_extraneous(*t_, src / "locked", (remote / "locked").string(), Filter{}, "locked", notes);
    EXPECT_TRUE(notes.empty());
    // The same question asked from the root, which can be read: the delete pass has to stop short
    // at the closed folder inside it, and it still reports success.
    EXPECT_TRUE(delete_extraneous(*t_, src, remote.string(), false, Filter{}));
  }
  fs::permissions(src / "locked", fs::perms::owner_all);
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(keys(snapshot(remote)), (std::set<std::string>{"locked", "locked/f", "locked/sub", "locked/sub/g"}));
}

// Same-named files on both sides, by how they differ, and what each mode transfers.
struct ModeCase {
  ConflictMode mode;
  // Relative names of the files expected to be sent. The tests put the remote root in front of
  // them, because events carry full remote paths.
  std::set<std::string> transferred;
};
// A common base time for both sides, so that only the offsets added to it decide which file is
// newer.
const std::int64_t kTime = 1700000000;

// Each name stands for one kind of difference from the older side: none in size or time, 2
// seconds, 3 seconds, size only, and absent there. "same" differs in content alone, so an unwanted
// transfer can be seen.
void fill_newer_side(const fs::path& d) {
  put(d / "same", "1234", kTime);
  put(d / "newer2", "1234", kTime + 2);
  put(d / "newer3", "1234", kTime + 3);
  put(d / "resized", "123456", kTime);
  put(d / "missing", "m", kTime);
}
void fill_older_side(const fs::path& d) {
  put(d / "same", "abcd", kTime);
  put(d / "newer2", "abcd", kTime);
  put(d / "newer3", "abcd", kTime);
  put(d / "resized", "abcd", kTime);
}
// OnlyNewer leaves newer2 alone, as 2 seconds are within the margin, and takes newer3 at 3
// seconds. It also takes resized, whose time is equal but whose size is 6 instead of 4.
const ModeCase kModes[] = {
    {ConflictMode::Overwrite, {"same", "newer2", "newer3", "resized", "missing"}},
    {ConflictMode::SkipExisting, {"missing"}},
    {ConflictMode::OnlyNewer, {"newer3", "resized", "missing"}},
};

TEST_F(Ops, UploadModesAndTheTwoSecondMargin) {
  fill_newer_side(local_.path() / "src");
  for (const auto& c : kModes) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const fs::path remote = remote_tree("modes", fill_older_side);
    Events ev;
    auto n = upload_dir_opts(*t_, local_.path() / "src", remote.string(), Filter{}, c.mode, ev.fn());
    ASSERT_TRUE(n) << n.error().display();
    std::set<std::string> want;
    for (const auto& name : c.transferred) want.insert(remote.string() + "/" + name);
    EXPECT_EQ(ev.started(false), want);
    const auto after = snapshot(remote);
    for (const auto& [rel, content] : after) {
      const bool moved = c.transferred.count(rel) > 0;
      // No file on the newer side contains "abcd", so that content remains exactly where nothing
      // was sent. The comparison checks transfers and skips in one go.
      EXPECT_EQ(content == "f:abcd", !moved) << rel;
    }
  }
}

TEST_F(Ops, DownloadModesAndTheTwoSecondMargin) {
  const fs::path remote = remote_tree("modes", fill_newer_side);
  for (const auto& c : kModes) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // The mode's number gives each pass its own folder, so files downloaded in one mode do not
    // count as existing in the next.
    const fs::path dest = local_.path() / ("dest" + std::to_string(static_cast<int>(c.mode)));
    fill_older_side(dest);
    Events ev;
    auto n = download_dir_opts(*t_, remote.string(), dest, Filter{}, c.mode, ev.fn());
    ASSERT_TRUE(n) << n.error().display();
    std::set<std::string> want;
    for (const auto& name : c.transferred) want.insert(remote.string() + "/" + name);
    EXPECT_EQ(ev.started(true), want);
  }
}

TEST_F(Ops, AFolderIsNoTargetForAFile) {
  put(local_.path() / "src/clash", "x");
  // The folder is not empty, and the local side has a one-byte file of the same name.
  const fs::path remote = remote_tree("clash", [](const fs::path& d) { fs::create_directories(d / "clash/in"); });
  Events ev;
  auto n = upload_dir_opts(*t_, local_.path() / "src", remote.string(), Filter{}, ConflictMode::SkipExisting, ev.fn());
  // Not skipped as existing: the upload is tried and the server refuses to put a file over a folder.
  EXPECT_FALSE(n);
  // The two lines below index the events, so their number is checked first. What follows the
  // FileStart is left open.
  ASSERT_GE(ev.seen.size(), 2u);
  EXPECT_EQ(ev.seen[0], XferEvent(XferEvent::Found{1, false}));
  EXPECT_EQ(ev.seen[1], XferEvent(XferEvent::FileStart{false, 1, remote.string() + "/clash"}));
}

TEST_F(Ops, CancelStopsTheWalkAtEachEvent) {
  // Ten bytes over one piece, which gives the two Progress events that the loop counts on. A
  // different size would shift FileDone away from event 5.
  put(local_.path() / "src/only", varnel_test::random_bytes(kPiece + 10, 3));
  // Events of the one file: Found, FileStart, two Progress, FileDone.
  for (std::size_t stop = 1; stop <= 5; ++stop) {
    SCOPED_TRACE(stop);
    const fs::path remote = server_.make_dir("cancel");
    Events ev;
    ev.stop_at = stop;
    ATOMIC_UPLOADS = true;
    auto n = upload_dir_opts(*t_, local_.path() / "src", remote.string(), Filter{}, ConflictMode::Overwrite, ev.fn());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().display(), "cancelled");
    // Once the callback has answered false, no further event may arrive, not even a FileDone for
    // the open file.
    EXPECT_EQ(ev.seen.size(), stop);
    // Complete only when the cancel came at FileDone; no temporary file either way.
    const auto after = snapshot(remote);
    // Stopping at events 1 to 4 leaves the server folder empty, although at 3 and 4 data had
    // already been reported. At 5 the file is in place, yet the call still returns "cancelled".
    EXPECT_EQ(after.size(), stop == 5 ? 1u : 0u);
  }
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
  // All six files of the source now count as unchanged. If uploads did not carry the times over,
  // the comparison could not be relied on to settle like this.
  EXPECT_EQ(*again, (SyncStats{0, 6, 0}));

  // Download into a folder that holds older copies.
  const fs::path dest = local_.path() / "dest";
  fill_older_side(dest);
  const fs::path source = remote_tree("sync-src", fill_newer_side);
  auto down = sync(*t_, dest, source.string(), true, false, "", Events{}.fn());
  ASSERT_TRUE(down) << down.error().display();
  // One file fewer than in the upload, since this source has no nested/deep.txt: three copied, two
  // unchanged, 11 bytes.
  EXPECT_EQ(*down, (SyncStats{3, 2, 4 + 6 + 1}));
  EXPECT_EQ(varnel_test::read_file(dest / "newer3"), "1234");
  // The local copy keeps its old content, which shows that the 2-second margin holds for downloads
  // as well.
  EXPECT_EQ(varnel_test::read_file(dest / "newer2"), "abcd");
}

// Records the plan, runs the mirror sync, and checks that the run did exactly what the plan said.
void expect_plan_matches_run(Transport& t, const fs::path& local, const fs::path& remote, bool download,
                             const std::string& masks, const SyncPlan& expected) {
  // The side that the sync changes, and so the one to compare before and after.
  const fs::path target = download ? local : remote;
  auto p = plan(t, local, remote.string(), download, true, masks);
  ASSERT_TRUE(p) << p.error().display();
  // The order of the lists counts here, so `expected` has to be in walk order, as a plan returns
  // it, and not sorted.
  EXPECT_EQ(*p, expected);

  const auto before = snapshot(target);
  Events ev;
  auto stats = sync(t, local, remote.string(), download, true, masks, ev.fn());
  ASSERT_TRUE(stats) << stats.error().display();
  const auto after = snapshot(target);

  // Transferred files, in the plan's order.
  std::vector<std::string> copied;
  for (const auto& f : ev.files(download)) {
    // Removes the remote root and the slash after it, which leaves the relative form that the plan
    // uses.
    copied.push_back(f.remote.substr(remote.string().size() + 1));
  }
  std::vector<std::string> planned;
  for (const auto& item : p->items) planned.push_back(item.rel);
  // Compared as lists: the run has to send the files in the same order as the plan names them.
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
    // Leaves out an entry whose parent has gone too. For gone/y/z the parent gone/y is missing
    // afterwards, for gone/y it is gone, and only "gone" itself, at the top level, is recorded.
    if (slash != std::string::npos && !after.count(rel.substr(0, slash))) continue;
    deleted.insert(rel);
  }
  EXPECT_EQ(created, std::set<std::string>(p->dirs.begin(), p->dirs.end()));
  EXPECT_EQ(deleted, std::set<std::string>(p->deletes.begin(), p->deletes.end()));
}

TEST_F(Ops, UploadMirrorDeletesWhatThePlanListsAndSparesExcludedNames) {
  const fs::path src = local_.path() / "src";
  put(src / "keep.txt", "same", kTime);
  // Both copies have the same time, but 8 bytes stand against 3 on the server, so the size alone
  // marks it as changed.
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
  SyncPlan want;
  // An item is a relative path, a size and a reason: 1 stands for a different size and 0 for a
  // file the server does not have.
  want.items = {{"changed.txt", 8, 1}, {"newdir/f", 1, 0}};
  want.dirs = {"newdir"};
  // Walk order is the file system's: compare the lists as sets below instead.
  auto p = plan(*t_, src, remote.string(), false, true, "*.tmp;build/");
  ASSERT_TRUE(p);
  std::sort(p->items.begin(), p->items.end(), [](auto& a, auto& b) { return a.rel < b.rel; });
  std::sort(p->deletes.begin(), p->deletes.end());
  EXPECT_EQ(p->items, want.items);
  EXPECT_EQ(p->dirs, want.dirs);
  // "gone" stands for everything inside it, while shared/stale_inner.txt is named singly because
  // its folder exists on both sides. The link dirlink and its target "linked" are two separate
  // entries.
  EXPECT_EQ(p->deletes, (std::vector<std::string>{"dirlink", "gone", "linked", "shared/stale_inner.txt", "stale.txt"}));

  // The first plan has been sorted, and the helper compares in order, so a fresh one is taken.
  // This counts on two plans over unchanged folders listing their entries alike.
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
  // This is where the directions differ: an upload mirror enters shared folders and deletes inside
  // them, while a download mirror looks at the top level only.
  put(dest / "shared/stale-inside", "kept: folders on both sides are not entered");
  put(dest / "keep.tmp", "excluded");
  fs::create_directories(dest / "build");  // spared by its folder pattern

  auto p = plan(*t_, dest, remote.string(), true, true, "*.tmp;build/");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->items, (std::vector<PlanItem>{{"sub/deeper/y", 1, 0}}));
  // Parents come before children, so the folders can be created in the order listed.
  EXPECT_EQ(p->dirs, (std::vector<std::string>{"sub", "sub/deeper"}));
  expect_plan_matches_run(*t_, dest, remote, true, "*.tmp;build/", *p);
  EXPECT_TRUE(fs::exists(dest / "shared/stale-inside"));
  EXPECT_TRUE(fs::exists(dest / "keep.tmp"));
  EXPECT_TRUE(fs::exists(dest / "build"));
  // "old" goes with its content, since nothing on the server has that name and no mask covers it.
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
  // Each value is a size and a reason: 2 for a newer source, 1 for a different size, 0 for a
  // missing file. "same" and newer2 do not appear, because unchanged files are not planned.
  EXPECT_EQ(got, (std::map<std::string, std::pair<std::uint64_t, int>>{
                     {"top/newer3", {4, 2}}, {"top/resized", {6, 1}}, {"top/missing", {1, 0}}}));
  // "top" exists on both sides, so there is no folder to create, and without mirroring no deletes
  // are listed.
  EXPECT_TRUE(p->dirs.empty());
  EXPECT_TRUE(p->deletes.empty());
  // Nothing changed.
  EXPECT_EQ(varnel_test::read_file(dest / "top/newer3"), "abcd");
  EXPECT_FALSE(fs::exists(dest / "top/missing"));
}

TEST_F(Ops, FailedSyncRunsNoDeletes) {
  put(local_.path() / "src/clash", "x");
  const fs::path remote = remote_tree("fail", [](const fs::path& d) {
    // The server has a folder where a file has to go, which makes the upload fail. stale.txt would
    // be deleted by a mirror run that succeeded.
    fs::create_directories(d / "clash/in");
    put(d / "stale.txt", "s");
  });
  auto r = sync(*t_, local_.path() / "src", remote.string(), false, true, "", Events{}.fn());
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::exists(remote / "stale.txt"));
}

TEST_F(Ops, RemoveDirAllRemovesLinksNeverTheirTargets) {
  const fs::path remote = remote_tree("rm", [](const fs::path& d) {
    put(d / "outside/precious", "p");
    put(d / "victim/f", "f");
    put(d / "victim/sub/g", "g");
    fs::create_directories(d / "victim/sub/empty");
    // The target is relative to victim, so it leads to the outside folder next to it. Entering the
    // link as a folder would delete outside/precious.
    link(d / "victim/dirlink", "../outside");
    link(d / "victim/filelink", "../outside/precious");
    link(d / "victim/dangling", "nowhere");
    fs::create_directories(d / "empty");
    put(d / "plain", "x");
  });
  ASSERT_TRUE(remove_dir_all(*t_, (remote / "victim").string()));
  // All of victim has gone, the dangling link included, and what the links pointed to is
  // untouched.
  EXPECT_EQ(keys(snapshot(remote)), (std::set<std::string>{"empty", "outside", "outside/precious", "plain"}));
  ASSERT_TRUE(remove_dir_all(*t_, (remote / "empty").string()));
  // A file is not a folder: the listing fails and nothing is removed.
  EXPECT_FALSE(remove_dir_all(*t_, (remote / "plain").string()));
  EXPECT_TRUE(fs::exists(remote / "plain"));
  EXPECT_FALSE(remove_dir_all(*t_, (remote / "missing").string()));
}

// Every entry below `dir` in the order a depth-first walk of the server's listings meets them.
void walk(Transport& t, const std::string& dir, std::vector<std::string>& out) {
  auto l = t.list_dir(dir);
  ASSERT_TRUE(l);
  for (const auto& e : *l) {
    // Recorded before descending, so a folder stands ahead of its content. The tests compare the
    // order of find() against this one.
    out.push_back(dir + "/" + e.name);
    // Links are never entered. loop.txt points to its own folder, and following it would lead back
    // to the same listing again and again.
    if (e.is_dir && !e.is_symlink) walk(t, dir + "/" + e.name, out);
  }
}

TEST_F(Ops, FindWalksDepthFirstAndStopsAtTheLimit) {
  const fs::path remote = remote_tree("find", [](const fs::path& d) {
    put(d / "Notes.TXT", "n");
    put(d / "docs/readme.txt", "r");
    put(d / "docs/image.png", "i");
    fs::create_directories(d / "folder.txt/inner");
    put(d / "folder.txt/inner/deep.txt", "d");
    fs::create_directories(d / "target");
    put(d / "target/t.txt", "t");
    link(d / "loop.txt", ".");  // reported by name, never entered
    // 11 folders of 100 files make 1100 entries, meant to exceed the search limit. Their names do
    // not end in .txt, so the first search is not affected.
    for (int i = 0; i < 11; ++i) {
      for (int j = 0; j < 100; ++j) put(d / ("many/d" + std::to_string(i)) / ("f" + std::to_string(j)), "");
    }
  });
  const std::string base = remote.string();
  std::vector<std::string> order;
  walk(*t_, base, order);

  auto hits = find(*t_, base, "*.txt");
  ASSERT_TRUE(hits) << hits.error().display();
  std::vector<std::string> want;
  for (const auto& p : order) {
    const std::string name = p.substr(p.rfind('/') + 1);
    if (glob_match("*.txt", name)) want.push_back(p);
  }
  // Notes.TXT, docs/readme.txt, folder.txt, its inner/deep.txt, target/t.txt and loop.txt. Case is
  // ignored, and folders and links match by name just as files do.
  ASSERT_EQ(want.size(), 6u);
  std::vector<std::string> got;
  for (const auto& [path, entry] : *hits) {
    got.push_back(path);
    EXPECT_EQ(entry.name, path.substr(path.rfind('/') + 1));
    if (entry.name == "loop.txt") {
      EXPECT_TRUE(entry.is_symlink);
    }
  }
  EXPECT_EQ(got, want);

  auto all = find(*t_, base, "*");
  ASSERT_TRUE(all);
  // Makes sure that the tree is larger than the limit. Without this, a search that never stopped
  // early could pass unnoticed.
  ASSERT_GT(order.size(), FIND_LIMIT);
  ASSERT_EQ(all->size(), FIND_LIMIT);
  // The hits must be the first ones in walk order, so the limit cuts off the end and does not pick
  // entries from elsewhere.
  for (std::size_t i = 0; i < FIND_LIMIT; ++i) EXPECT_EQ((*all)[i].first, order[i]) << i;

  auto exact = find(*t_, base, "README.TXT");
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ((*exact)[0].first, base + "/docs/readme.txt");

  // A start folder that cannot be listed is an error, whereas an unreadable folder met further
  // down is passed over, as the next test shows.
  EXPECT_FALSE(find(*t_, base + "/missing", "*"));
}

TEST_F(Ops, FindPassesOverAFolderItCannotRead) {
  const fs::path remote = remote_tree("find-locked", [](const fs::path& d) {
    put(d / "open/a.txt", "a");
    put(d / "locked/b.txt", "b");
    put(d / "z.txt", "z");
  });
  // Closed only after the tree has been handed over, and opened again straight after the search,
  // before any check can end the test.
  fs::permissions(remote / "locked", fs::perms::none);
  auto hits = find(*t_, remote.string(), "*.txt");
  fs::permissions(remote / "locked", fs::perms::owner_all);
  ASSERT_TRUE(hits) << hits.error().display();
  std::set<std::string> got;
  // Cutting off the root leaves the leading slash, hence "/z.txt" in the expected set.
  for (const auto& h : *hits) got.insert(h.first.substr(remote.string().size()));
  EXPECT_EQ(got, (std::set<std::string>{"/open/a.txt", "/z.txt"}));
}

// A server whose every folder holds a real folder: the walks over it must end.
TEST(OpsOnACyclicServer, WalksStopAtAThousandLevels) {
  const auto port = varnel_test::free_port();
  auto server = varnel_test::Process::spawn(
      {"/usr/bin/python3", std::string(VARNEL_SOURCE_DIR) + "/tests/servers/cycle_sftp.py", std::to_string(port)});
  // The process has only just been started, and connecting before it listens would fail.
  ASSERT_TRUE(varnel_test::wait_for_port(port));
  Credentials c;
  c.host = "127.0.0.1";
  c.port = port;
  c.username = "any";
  c.auth = auth::Password{"any"};
  c.host_key = host_key::AcceptNew{};
  auto t = transport::connect_raw(c);
  ASSERT_TRUE(t) << t.error().display();

  // Every listing offers another real folder, so the guard against links does not help here and
  // the depth limit alone ends the recursion. The delete reports it as an error.
  auto r = remove_dir_all(**t, "/top");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "protocol error: folders are nested more than 1000 levels deep");

  // The search passes the too-deep folder over like any folder it cannot read.
  auto hits = find(**t, "/top", "nothing");
  // The same depth limit does not fail the search: it succeeds, with no hits.
  ASSERT_TRUE(hits) << hits.error().display();
  EXPECT_TRUE(hits->empty());
}

}  // namespace
