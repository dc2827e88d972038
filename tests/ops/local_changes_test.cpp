// Applying a batch of local changes to a real server (keep-up's one pass).
#include "ops/local_changes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ops/remote_side.hpp"
#include "support/harness.hpp"

using namespace varnel_core;
using namespace varnel_core::ops;
using varnel_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Files ("f"), folders ("d/"), links ("l->target") and pipes ("p|"), relative to a root.
void make(const fs::path& root, const std::vector<std::string>& entries) {
  // The form of an entry is decided in a fixed order: a last character of '|' makes a pipe, then
  // "->" anywhere makes a link, then a last character of '/' makes a folder, and what remains is a
  // file. Parents are created along the way, so "dd/inner/y" alone gives two folders and a file,
  // and a list need not name its folders.
  for (const auto& e : entries) {
    if (!e.empty() && e.back() == '|') {
      fs::create_directories((root / e).parent_path());
      // ASSERT_EQ returns from the function it stands in, which is why this helper returns void. A
      // failure here ends make() early, while its caller carries on.
      ASSERT_EQ(::mkfifo((root / e.substr(0, e.size() - 1)).c_str(), 0644), 0);
    } else if (const auto arrow = e.find("->"); arrow != std::string::npos) {
      fs::create_directories((root / e.substr(0, arrow)).parent_path());
      // The text after the arrow is stored as it stands, so a relative target is resolved from the
      // link's own folder. "dd/to-dir->.." therefore points from dd back to the root, and the
      // target need not exist.
      fs::create_symlink(e.substr(arrow + 2), root / e.substr(0, arrow));
    } else if (!e.empty() && e.back() == '/') {
      fs::create_directories(root / e);
    } else {
      fs::create_directories((root / e).parent_path());
      // The content carries the entry's path, so files at different paths differ in content as
      // well.
      varnel_test::write_file(root / e, "content of " + e);
    }
  }
}

std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  // The iterator does not descend through links to folders, but is_directory() looks at what a
  // link points to. Such a link would thus be listed with a trailing slash and nothing below it.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.insert(it->path().lexically_relative(root).string() + (it->is_directory() ? "/" : ""));
  return out;
}

// Turns outcomes into short strings that a test can compare as a list, in the order given. The
// relative path follows the kind for actions, while passed-over entries and errors are shown by
// their full message.
std::vector<std::string> texts(const std::vector<KeepUpOutcome>& outcomes) {
  std::vector<std::string> out;
  for (const auto& o : outcomes) {
    if (const auto* a = std::get_if<KeepUpAction>(&o)) {
      // The last branch takes in whatever is neither Uploaded nor UploadedDir, so a new kind would
      // be printed as "del " until it gets a branch of its own.
      const char* k = a->kind == KeepUpAction::Kind::Uploaded      ? "up "
                      : a->kind == KeepUpAction::Kind::UploadedDir ? "dir "
                                                                   : "del ";
      out.push_back(k + a->rel);
    } else if (const auto* p = std::get_if<PassedOver>(&o)) {
      out.push_back("passed " + p->error.display());
    } else {
      out.push_back("error " + std::get<Error>(o).display());
    }
  }
  return out;
}

// One row of the table, filled by position. run() builds the two trees, applies the batch, and
// compares both the reported outcomes and the server's final tree, so a row fails when the report
// and the effect disagree.
struct Case {
  const char* what;
  std::vector<std::string> local;    // the local tree after the changes
  std::vector<std::string> remote;   // the server's tree before
  std::vector<std::string> changed;  // relative to the local root; "!" + text: an absolute path as it is
  // Masks separated by ';' in the form Filter::parse takes. A trailing '/' limits a mask to
  // folders.
  std::string exclude;
  bool mirror = false;
  // Written as texts() prints them: "up ", "dir " or "del " with a relative path, or "passed " or
  // "error " with a message.
  std::vector<std::string> outcomes;
  // Written as tree() prints them, with folders ending in '/', so an empty folder left behind
  // shows up as a difference.
  std::set<std::string> remote_after;
  bool any_order = false;  // the outcomes follow a listing's order
};

}  // namespace

// Each test gets its own fixture object, and with it its own server, connection and run counter.
class LocalChanges : public ::testing::Test {
 protected:
  void SetUp() override { t_ = server_.connect(); }

  // Runs one case with the given spellings of the two roots.
  void run(const Case& c, const std::string& local_suffix, const std::string& remote_suffix) {
    SCOPED_TRACE(std::string(c.what) + " local" + local_suffix + " remote" + remote_suffix);
    TempDir local;
    const fs::path lroot = local / "root";
    // The root must exist even when the row lists no local entries. A missing root stops deletes
    // altogether, as MissingRootDeletesNothing checks, and rows such as "deleted file, mirroring"
    // would then see no "del".
    fs::create_directory(lroot);
    make(lroot, c.local);
    // The counter gives every run its own server folder, so the second spelling of a row does not
    // start from what the first one left.
    const fs::path rroot = server_.make_dir("r" + std::to_string(++n_));
    make(rroot, c.remote);
    // Comes after make(), since the entries have to be there when the folder is handed over.
    server_.hand_over(rroot);
    std::vector<fs::path> changed;
    // An empty entry is valid here: it does not start with '!', and joining it to the root names
    // the root itself. With '!' the rest is taken as an absolute path, which is how a row names
    // something outside the root.
    for (const auto& p : c.changed)
      changed.push_back(p[0] == '!' ? fs::path(p.substr(1)) : fs::path(lroot.string() + local_suffix) / p);
    auto out = apply_local_changes(*t_, lroot.string() + local_suffix, rroot.string() + remote_suffix, changed,
                                   Filter::parse(c.exclude), c.mirror);
    auto got = texts(out), want = c.outcomes;
    // Both lists are sorted, so the order is given up but the number of equal outcomes still
    // counts.
    if (c.any_order) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(tree(rroot), c.remote_after);
  }

  // Declared before the transport, so it is destroyed after it: the connection closes while the
  // server object is still there.
  varnel_test::RemoteSide server_;
  TransportPtr t_;
  int n_ = 0;
};

TEST_F(LocalChanges, Table) {
  std::vector<std::string> docs{"docs/"}, docs_changed{"docs"};
  std::set<std::string> docs_after{"docs/"};
  // Fills three lists in step: the files on disk, the changed paths and the expected server tree.
  // The batch then names the folder and its ten files, eleven paths in all, and the row expects
  // the single outcome "dir docs".
  for (int i = 0; i < 10; ++i) {
    const std::string f = "docs/f" + std::to_string(i);
    docs.push_back(f);
    docs_changed.push_back(f);
    docs_after.insert(f);
  }
  // Rows are built so that the outcome differs from a plain replay of the paths. A path given
  // twice is sent once, children of a folder sent whole are not sent again, and in a move the
  // delete comes after the upload. In "sorted", the five changed paths come down to "dir a" and
  // "up b", because a/x and a/y/z travel with their folder.
  const std::vector<Case> cases = {
      {"new file", {"a.txt"}, {}, {"a.txt", "a.txt"}, "", false, {"up a.txt"}, {"a.txt"}},
      {"new folder: one entry, its files ride along", docs, {}, docs_changed, "", false, {"dir docs"}, docs_after},
      {"remote folders made first",
       {"a/b/c.txt"},
       {},
       {"a/b/c.txt"},
       "",
       false,
       {"up a/b/c.txt"},
       {"a/", "a/b/", "a/b/c.txt"}},
      {"deleted file, mirroring", {}, {"gone.txt", "keep"}, {"gone.txt"}, "", true, {"del gone.txt"}, {"keep"}},
      {"deleted file, not mirroring", {}, {"gone.txt"}, {"gone.txt"}, "", false, {}, {"gone.txt"}},
      {"deleted folder, mirroring", {}, {"old/x/y", "old/z"}, {"old"}, "", true, {"del old"}, {}},
      {"deleted folder, not mirroring", {}, {"old/z"}, {"old"}, "", false, {}, {"old/", "old/z"}},
      {"created and deleted within the batch", {}, {}, {"brief"}, "", true, {}, {}},
      {"folder mask tests every parent as a folder",
       {"src/.git/config", "src/ok"},
       {},
       {"src/.git/config", "src/ok"},
       ".git/",
       false,
       {"up src/ok"},
       {"src/", "src/ok"}},
      {"file mask: not uploaded, not deleted", {"a.tmp"}, {"b.tmp"}, {"a.tmp", "b.tmp"}, "*.tmp", true, {}, {"b.tmp"}},
      {"a vanished excluded folder stays on the server under either rule",
       {},
       {"build/out", "cache/x"},
       {"build", "cache"},
       "build/;cache",
       true,
       {},
       {"build/", "build/out", "cache/", "cache/x"}},
      {"paths outside the root and the root itself are dropped",
       {"in"},
       {},
       {"!/elsewhere/in", "!/", "", "in"},
       "",
       true,
       {"up in"},
       {"in"}},
      {"sorted, folders before what they hold",
       {"b", "a/x", "a/y/z"},
       {},
       {"b", "a/y/z", "a", "a/x", "b"},
       "",
       false,
       {"dir a", "up b"},
       {"a/", "a/x", "a/y/", "a/y/z", "b"}},
      {"folder replaced within the batch, mirroring: the server ends with its new contents",
       {"dd/new", "dd/kept", "dd/inner/y", "dd/x.tmp/"},
       {"dd/old", "dd/kept", "dd/inner/y", "dd/inner/stale", "dd/gone/deep", "dd/a.tmp", "dd/x.tmp/z", "other"},
       {"dd", "dd/old", "dd/gone", "dd/new", "dd/inner/stale"},
       "*.tmp",
       true,
       {"dir dd", "del dd/old", "del dd/gone", "del dd/inner/stale"},
       {"dd/", "dd/new", "dd/kept", "dd/inner/", "dd/inner/y", "dd/a.tmp", "dd/x.tmp/", "dd/x.tmp/z", "other"},
       true},
      {"folder replaced within the batch, not mirroring: nothing goes",
       {"dd/new"},
       {"dd/old"},
       {"dd", "dd/old", "dd/new"},
       "",
       false,
       {"dir dd"},
       {"dd/", "dd/new", "dd/old"}},
      {"links that cannot be read as files are named and passed over, the rest goes on",
       {"dd/a", "dd/dangling->nowhere", "dd/to-dir->..", "dd/to-file->a", "bad->missing", "b"},
       {},
       {"dd", "bad", "b"},
       "",
       false,
       {"passed io error: bad: skipped, the link's target cannot be read: No such file or directory (os error 2)",
        "up b",
        "passed io error: dd/dangling: skipped, the link's target cannot be read: No such file or directory (os "
        "error 2)",
        "passed io error: dd/to-dir: skipped, the link points to a folder", "dir dd"},
       {"b", "dd/", "dd/a", "dd/to-file"},
       true},
      {"a folder that became a file, not mirroring: named, and the server's folder stays",
       {"clash", "next"},
       {"clash/inside"},
       {"clash", "next"},
       "",
       false,
       {"error protocol error: clash: not sent: the server holds a folder of this name, and only a mirroring job "
        "deletes",
        "up next"},
       {"clash/", "clash/inside", "next"}},
      {"a folder that became a file, mirroring: the folder goes first, told as deleted",
       {"d"},
       {"d/x", "d/sub/y", "other"},
       {"d/sub/y", "d/x", "d/sub", "d"},
       "",
       true,
       {"del d", "up d"},
       {"d", "other"}},
      {"a file that became a folder: the file goes first, mirroring or not, told as deleted",
       {"f/inside", "f/sub/deep"},
       {"f"},
       {"f", "f/inside", "f/sub"},
       "",
       false,
       {"del f", "dir f"},
       {"f/", "f/inside", "f/sub/", "f/sub/deep"}},
      {"moved: the old copy goes after the new one has arrived, whatever their order",
       {"b/x", "b/y/z"},
       {"a/x", "a/y/z"},
       {"a", "a/x", "a/y", "b", "b/x"},
       "",
       true,
       {"dir b", "del a"},
       {"b/", "b/x", "b/y/", "b/y/z"}},
      {"names that are not UTF-8 are told apart by their bytes",
       {"a\xff"},
       {"a\xfe"},
       {"a\xfe", "a\xff"},
       "",
       true,
       {"up a\xff", "del a\xfe"},
       {"a\xff"}},
      {"a folder replaced by a link: passed over, and nothing below it is deleted",
       {"photos->empty", "empty/", "gone->nowhere"},
       {"photos/p1", "photos/sub/p2", "gone/p3", "empty/"},
       {"photos", "photos/p1", "photos/sub", "photos/sub/p2", "gone", "gone/p3"},
       "",
       true,
       {"passed io error: gone: skipped, the link's target cannot be read: No such file or directory (os error 2)",
        "passed io error: photos: skipped, the link points to a folder"},
       {"empty/", "gone/", "gone/p3", "photos/", "photos/p1", "photos/sub/", "photos/sub/p2"}},
      {"a pipe is passed over and never opened; its server copy stays",
       {"pipe|", "b"},
       {"pipe"},
       {"pipe", "b"},
       "",
       true,
       {"up b", "passed io error: pipe: skipped, a device, pipe or socket is not copied"},
       {"b", "pipe"}},
  };
  // Every row runs twice, with both roots bare and with both ending in '/'. The same outcomes are
  // expected, so a trailing slash must not leak into the relative paths.
  for (const auto& c : cases)
    for (const auto& [ls, rs] : std::vector<std::pair<std::string, std::string>>{{"", ""}, {"/", "/"}}) run(c, ls, rs);
}

// A path outside that only shares the root's text as a prefix is not below it.
TEST_F(LocalChanges, ComponentsNotTextDecideWhatIsBelow) {
  TempDir d;
  // The sibling's name starts with the root's whole name. Cutting the root off as text would leave
  // "2/x" and take the file for one inside.
  make(d.path(), {"root/", "root2/x"});
  const fs::path remote = server_.make_dir("prefix");
  auto out = apply_local_changes(*t_, d / "root", remote.string(), {d / "root2" / "x"}, Filter{}, true);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(tree(remote).empty());
}

// Names that are not UTF-8 are read under their own bytes and named on the server by the same
// bytes, so the server's file is the local file's one counterpart.
TEST_F(LocalChanges, NamesThatAreNotUtf8KeepTheirBytesLocally) {
  TempDir d;
  // The byte 0xE9 announces a multi-byte UTF-8 sequence, and here nothing follows it, so the name
  // is not valid UTF-8.
  const std::string raw = "caf\xe9";
  varnel_test::write_file(d / raw, "bytes");
  const fs::path remote = server_.make_dir("latin1");
  auto out = apply_local_changes(*t_, d.path(), remote.string(), {d / raw}, Filter{}, true);
  EXPECT_EQ(texts(out), std::vector<std::string>{"up " + raw});
  EXPECT_EQ(varnel_test::read_file(remote / raw), "bytes");
  // Comparing the whole tree also rules out a second file under a converted name.
  EXPECT_EQ(tree(remote), std::set<std::string>{raw});
}

// With the whole local folder gone, nothing on the server is deleted.
TEST_F(LocalChanges, MissingRootDeletesNothing) {
  TempDir d;
  const fs::path remote = server_.make_dir("rootgone");
  make(remote, {"a", "sub/b"});
  server_.hand_over(remote);
  // Both paths are gone locally and mirroring is on, which for an existing root would mean two
  // deletes. The missing root is what holds them back.
  auto out = apply_local_changes(*t_, d / "vanished", remote.string(), {d / "vanished" / "a", d / "vanished" / "sub"},
                                 Filter{}, true);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(tree(remote), (std::set<std::string>{"a", "sub/", "sub/b"}));
}

// An entry that cannot be read (here a folder closed to its owner) may still be there: its server
// copy stays, and the batch names it. Root reads any folder, so the check runs without that power.
TEST_F(LocalChanges, UnreadableEntriesAreReportedNotDeleted) {
  TempDir d;
  make(d.path(), {"locked/f1", "locked/sub/f2", "open"});
  const fs::path remote = server_.make_dir("unreadable");
  make(remote, {"locked/f1", "locked/sub/f2", "open"});
  server_.hand_over(remote);
  // Without search permission on the folder, looking up anything below it fails with "Permission
  // denied" instead of "No such file". That difference separates an entry that may still exist
  // from one that is gone.
  fs::permissions(d / "locked", fs::perms::none);
  std::vector<KeepUpOutcome> out, folder;
  {
    varnel_test::WithoutReadOverride plain_user;
    out = apply_local_changes(*t_, d.path(), remote.string(), {d / "locked" / "f1", d / "locked" / "sub" / "f2"},
                              Filter{}, true);
    // The folder itself changed (its permissions): it cannot be sent, and nothing below it goes.
    folder = apply_local_changes(*t_, d.path(), remote.string(), {d / "locked", d / "locked" / "f1"}, Filter{}, true);
  }
  fs::permissions(d / "locked", fs::perms::owner_all);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"error io error: locked/f1: Permission denied (os error 13)",
                                                  "error io error: locked/sub/f2: Permission denied (os error 13)"}));
  // One error covers both paths of the second batch: locked/f1 lies below the folder that failed
  // and gets no outcome of its own.
  EXPECT_EQ(texts(folder), std::vector<std::string>{"error io error: locked: folder upload failed: " +
                                                    (d / "locked").string() + ": Permission denied (os error 13)"});
  EXPECT_EQ(tree(remote), (std::set<std::string>{"locked/", "locked/f1", "locked/sub/", "locked/sub/f2", "open"}));
}

// The old half of a move waits for its new copy: while the new copy has not arrived (here the
// server refuses to write into its folder), the old one stays and both come back, with their move,
// to be tried again; a delete of anything else goes at once. Held on the caller's word, deletes
// wait too, and uploads still go.
TEST_F(LocalChanges, OnlyTheOldHalfOfAFailedMoveWaits) {
  TempDir d;
  make(d.path(), {"ro/new", "next"});
  const fs::path remote = server_.make_dir("held");
  make(remote, {"ro/", "old", "gone"});
  server_.hand_over(remote);
  // Creating a file needs write permission on its folder, so the upload of ro/new fails while the
  // folder can still be listed and entered.
  fs::permissions(remote / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  // A move names the old path first and the new one second. The batches below carry, in order, the
  // changed paths, the moves, the new copies already known to be waiting, the mirror passes to
  // make up for, and whether deletes are held.
  const std::vector<Move> moves{{d / "old", d / "ro" / "new"}};
  auto r = apply_changes(*t_, d.path(), remote.string(),
                         {{d / "old", d / "ro" / "new", d / "gone"}, moves, {}, {}, false}, Filter{}, true);
  fs::permissions(remote / "ro", fs::perms::owner_all);
  // The lines below index both outcomes, so a wrong count has to end the test here.
  ASSERT_EQ(r.outcomes.size(), 2u);
  const auto* e = std::get_if<Error>(&r.outcomes[0]);
  ASSERT_NE(e, nullptr);
  // rfind with position 0 tests for a prefix. The end of the message is left open because it gives
  // the reason for the refusal.
  EXPECT_EQ(e->display().rfind("protocol error: ro/new: upload failed: ", 0), 0u) << e->display();
  EXPECT_EQ(texts({r.outcomes[1]}), std::vector<std::string>{"del gone"});
  // The new copy is listed before the old one, and the move is returned beside them, so that a
  // retry can still tell that the delete depends on the upload.
  EXPECT_EQ(r.failed, (std::vector<fs::path>{d / "ro" / "new", d / "old"}));
  EXPECT_EQ(r.moves, moves);
  // Waiting for a failed upload is not the same as being held: the old path belongs to `failed`,
  // and `held` stays empty while the hold flag is off.
  EXPECT_TRUE(r.held.empty());
  EXPECT_EQ(tree(remote), (std::set<std::string>{"old", "ro/"}));

  r = apply_changes(*t_, d.path(), remote.string(), {{d / "old", d / "next"}, {}, {}, {}, true}, Filter{}, true);
  EXPECT_EQ(texts(r.outcomes), std::vector<std::string>{"up next"});
  // Here the old path comes without its move, so the hold flag alone keeps it back, and it is
  // returned in `held` instead of `failed`.
  EXPECT_EQ(r.held, std::vector<fs::path>{d / "old"});
  EXPECT_TRUE(r.failed.empty());
  EXPECT_EQ(tree(remote), (std::set<std::string>{"next", "old", "ro/"}));

  // Given alone, while its new copy is known to wait, the old half still waits.
  r = apply_changes(*t_, d.path(), remote.string(), {{d / "old"}, moves, {d / "ro" / "new"}, {}, false}, Filter{},
                    true);
  EXPECT_TRUE(r.outcomes.empty());
  EXPECT_EQ(r.failed, std::vector<fs::path>{d / "old"});
  EXPECT_EQ(r.moves, moves);

  // Once the server takes the new copy, the old one goes.
  r = apply_changes(*t_, d.path(), remote.string(), {{d / "old", d / "ro" / "new"}, moves, {}, {}, false}, Filter{},
                    true);
  // The order matters as much as the content: the delete may follow only once the upload has
  // succeeded.
  EXPECT_EQ(texts(r.outcomes), (std::vector<std::string>{"up ro/new", "del old"}));
  EXPECT_TRUE(r.failed.empty());
  EXPECT_TRUE(r.moves.empty());
  EXPECT_EQ(tree(remote), (std::set<std::string>{"next", "ro/", "ro/new"}));
}

// A folder sent whole while deletes are held: its mirror pass waits with them, and once given back
// removes what the server holds below it beyond its contents, without sending it again.
TEST_F(LocalChanges, AHeldMirrorPassComesLaterWithoutASecondUpload) {
  TempDir d;
  make(d.path(), {"dd/new"});
  const fs::path remote = server_.make_dir("mirrors");
  make(remote, {"dd/stale", "dd/sub/x"});
  server_.hand_over(remote);
  auto r = apply_changes(*t_, d.path(), remote.string(), {{d / "dd"}, {}, {}, {}, true}, Filter{}, true);
  EXPECT_EQ(texts(r.outcomes), std::vector<std::string>{"dir dd"});
  // The folder is returned as a pending mirror pass, separate from single held deletes. The caller
  // has to hand it back later, or the stale entries stay.
  EXPECT_EQ(r.held_mirrors, std::vector<fs::path>{d / "dd"});
  EXPECT_EQ(tree(remote), (std::set<std::string>{"dd/", "dd/new", "dd/stale", "dd/sub/", "dd/sub/x"}));
  // No changed paths are given, only the pending mirror pass, so an upload among the outcomes
  // would mean that the folder was sent again.
  r = apply_changes(*t_, d.path(), remote.string(), {{}, {}, {}, {d / "dd"}, false}, Filter{}, true);
  auto got = texts(r.outcomes);
  std::sort(got.begin(), got.end());
  // dd/sub is reported once for the whole folder, and dd/sub/x gets no line of its own.
  EXPECT_EQ(got, (std::vector<std::string>{"del dd/stale", "del dd/sub"}));
  EXPECT_EQ(tree(remote), (std::set<std::string>{"dd/", "dd/new"}));
}
