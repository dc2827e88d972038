// Folder uploads and downloads on a real server: what they copy, the conflict modes, links and cancel.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "connect/connect.hpp"
#include "ops/ops_fixture.hpp"

using namespace varnel_core;
using namespace varnel_core::ops;
using namespace varnel_test::ops_fixture;
namespace fs = std::filesystem;

namespace {

// Runs whole folder transfers between a local folder and the fixture's server, then checks the
// result from two sides. A snapshot maps each relative path to "d" for a folder or "f:" plus the
// content for a file, and an Events object passed as the callback records what the transfer
// reported. The same tree helpers fill either side, so uploads and downloads are held to the same
// expectations. The fixture supplies the connection, the server and the local folder, and the
// target side must be prepared before a transfer starts. The last test also makes the callback
// stop the transfer partway.
TEST_F(Ops, UploadDirCopiesTheTreeAndReportsEveryFile) {
  // One piece plus 1000 bytes, so the upload must take exactly two pieces, which the last check of
  // this test counts.
  const std::string big = varnel_test::random_bytes(kPiece + 1000, 1);
  fill_source(local_.path() / "src", big);
  const fs::path remote = server_.make_dir("up") / "dest";  // created by the walk

  Events ev;
  auto n = upload_dir_opts(*t_, local_.path() / "src", remote.string(), Filter::parse(kMasks), ConflictMode::Overwrite,
                           ev.fn());
  ASSERT_TRUE(n) << n.error().display();
  // The bytes of a.txt, big.bin, sub/deep/c.txt, sub/build and link.txt. The link counts 5 again
  // because the content behind it is sent as a file of its own.
  EXPECT_EQ(*n, 5 + big.size() + 1 + 1 + 5);

  const std::map<std::string, std::string> want = {
      {"a.txt", "f:alpha"},      {"big.bin", "f:" + big}, {"sub", "d"},   {"sub/deep", "d"},
      {"sub/deep/c.txt", "f:c"}, {"sub/build", "f:b"},    {"empty", "d"}, {"link.txt", "f:alpha"},
  };
  EXPECT_EQ(snapshot(remote), want);

  const auto files = ev.files(false);
  std::map<std::string, Events::File> by_remote;
  for (const auto& f : files) by_remote[f.remote] = f;
  // Folders raise no file events, so sub, sub/deep and empty are missing from this count. The map
  // is keyed by remote path, which makes it a count of distinct files.
  ASSERT_EQ(by_remote.size(), 5u);
  const std::string r = remote.string();
  EXPECT_EQ(by_remote.count(r + "/a.txt"), 1u);
  EXPECT_EQ(by_remote.count(r + "/sub/deep/c.txt"), 1u);
  EXPECT_EQ(by_remote.count(r + "/sub/build"), 1u);
  EXPECT_EQ(by_remote[r + "/link.txt"].done, 5u);  // the content behind the link
  EXPECT_EQ(by_remote[r + "/big.bin"].size, big.size());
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
  // sublink is absent here, both as a folder and as a file, and the byte total above leaves no
  // room for a second copy of what lies in sub.
  const std::map<std::string, std::string> want = {
      {"a.txt", "f:alpha"},      {"big.bin", "f:" + big}, {"sub", "d"},   {"sub/deep", "d"},
      {"sub/deep/c.txt", "f:c"}, {"sub/build", "f:b"},    {"empty", "d"}, {"link.txt", "f:alpha"},
  };
  EXPECT_EQ(snapshot(dest), want);

  std::map<std::string, Events::File> by_remote;
  for (const auto& f : ev.files(true)) by_remote[f.remote] = f;
  ASSERT_EQ(by_remote.size(), 5u);
  // At least two, where the upload test demands exactly two: a download may arrive in more and
  // smaller pieces.
  EXPECT_GE(by_remote[remote.string() + "/big.bin"].pieces, 2u);
  EXPECT_EQ(by_remote[remote.string() + "/big.bin"].size, big.size());
  EXPECT_EQ(by_remote[remote.string() + "/sub/deep/c.txt"].size, 1u);
}

// What cannot be read as a file (a link to nothing or to a folder, a pipe, a socket, a file or a
// folder without read permission) is passed over with a reason and never opened, and every other
// entry is still sent, by the folder upload and by synchronisation alike. What was passed over
// keeps its server copy in the mirror deletes.
TEST_F(Ops, EntriesThatAreNoFilesArePassedOverByUploadWalks) {
  const fs::path src = local_.path() / "src";
  put(src / "a.txt", "alpha");
  put(src / "sub/b", "b");
  link(src / "dangling", "nowhere");
  link(src / "to-dir", "sub");
  link(src / "to-file", "a.txt");
  link(src / "sub/loop", "loop");
  put(src / "z.txt", "zed");
  // Opening a pipe for reading blocks until a writer appears, and none ever does here. A walk that
  // opened it would hang.
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
  link(src / "to-pipe", "pipe");
  {
    // A bound socket stays on the disk after its descriptor is closed.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (src / "socket").string();
    // Strictly smaller, so that the zeroed address keeps a terminating zero byte after the copied
    // path.
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  put(src / "locked.txt", "secret");
  fs::permissions(src / "locked.txt", fs::perms::none);
  put(src / "closed/inside", "i");
  // The file inside has to be created first, since afterwards the folder can no longer be entered.
  fs::permissions(src / "closed", fs::perms::none);
  // Keyed by the entry's bare name, so sub/loop appears as loop. The error texts and numbers are
  // those of Linux.
  const std::map<std::string, std::string> why = {
      {"dangling", "skipped, the link's target cannot be read: No such file or directory (os error 2)"},
      {"to-dir", "skipped, the link points to a folder"},
      {"loop", "skipped, the link's target cannot be read: Too many levels of symbolic links (os error 40)"},
      {"pipe", SPECIAL_SKIPPED},
      {"to-pipe", SPECIAL_SKIPPED},
      {"socket", SPECIAL_SKIPPED},
      {"locked.txt", "skipped, it cannot be read: Permission denied (os error 13)"},
      {"closed",
       "skipped, the folder cannot be read: " + (src / "closed").string() + ": Permission denied (os error 13)"},
  };
  const std::map<std::string, std::string> sent = {
      {"a.txt", "f:alpha"}, {"sub", "d"}, {"sub/b", "f:b"}, {"to-file", "f:alpha"}, {"z.txt", "f:zed"}};
  using Walk = std::function<Status(const fs::path& remote, Events& ev)>;
  // Wraps both operations in one signature so that the loop below holds them to the same
  // expectations. The two result types differ, so each lambda reduces its own to a plain Status.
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
         // The four files a.txt, sub/b, to-file and z.txt; the folder sub is not counted. EXPECT
         // is used because a fatal ASSERT returns without a value, which does not compile in a
         // lambda that returns a Status.
         EXPECT_EQ(s->copied, 4u);
         return {};
       }},
  };
  int n = 0;
  for (const auto& [name, run] : walks) {
    SCOPED_TRACE(name);
    // The counter gives each walk its own server folder, so the second cannot pass on what the
    // first one sent.
    const fs::path remote = remote_tree("links-" + std::to_string(++n), [](const fs::path& d) {
      put(d / "dangling", "an older copy");  // its link is still there: kept
      put(d / "pipe", "an older copy");
      put(d / "closed/inside", "an older copy");
    });
    Events ev;
    const Status r = [&] {
      // Linux lets a process with the read override ignore permission bits, and the two
      // "Permission denied" reasons would then never appear. The object lives just as long as the
      // lambda, so the snapshot below is taken after it is gone.
      varnel_test::WithoutReadOverride plain_user;
      return run(remote, ev);
    }();
    ASSERT_TRUE(r) << r.error().display();
    // The old copies must survive both walks. For the mirror this is the real test: dangling, pipe
    // and closed are not sent, yet they must not be taken for entries that vanished from the
    // source.
    auto want = sent;
    want["dangling"] = "f:an older copy";
    want["pipe"] = "f:an older copy";
    want["closed"] = "d";
    want["closed/inside"] = "f:an older copy";
    EXPECT_EQ(snapshot(remote), want);
    EXPECT_EQ(ev.skipped(), why);
  }
  // A plan lists none of them, and names each.
  const fs::path empty = server_.make_dir("links-plan");
  auto p = [&] {
    varnel_test::WithoutReadOverride plain_user;
    return plan(*t_, src, empty.string(), false, true, "");
  }();
  // Comes before the assertion, which may end the test: the folder can then be listed and emptied
  // again whatever the plan returned.
  fs::permissions(src / "closed", fs::perms::owner_all);
  ASSERT_TRUE(p) << p.error().display();
  std::set<std::string> planned;
  for (const auto& i : p->items) planned.insert(i.rel);
  EXPECT_EQ(planned, (std::set<std::string>{"a.txt", "sub/b", "to-file", "z.txt"}));
  EXPECT_EQ(p->notes.size(), why.size());
}

// Same-named files on both sides, by how they differ, and what each mode transfers.
struct ModeCase {
  ConflictMode mode;
  std::set<std::string> transferred;
};
// newer2 and newer3 sit on either side of the margin: a source 2 seconds newer stays put under
// OnlyNewer, one 3 seconds newer moves. The names are relative to the tree, and the tests put the
// remote folder in front.
const ModeCase kModes[] = {
    {ConflictMode::Overwrite, {"same", "newer2", "newer3", "resized", "missing"}},
    {ConflictMode::SkipExisting, {"missing"}},
    {ConflictMode::OnlyNewer, {"newer3", "resized", "missing"}},
};

TEST_F(Ops, UploadModesAndTheTwoSecondMargin) {
  fill_newer_side(local_.path() / "src");
  for (const auto& c : kModes) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // Rebuilt for each mode because the transfer changes it, while the local source is just read
    // and is filled once.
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
      // "abcd" is what the older side held, so a file still showing it was not replaced. This
      // catches a transfer that was reported as started but did not change the file, which the
      // event check alone would miss.
      EXPECT_EQ(content == "f:abcd", !moved) << rel;
    }
  }
}

TEST_F(Ops, DownloadModesAndTheTwoSecondMargin) {
  const fs::path remote = remote_tree("modes", fill_newer_side);
  for (const auto& c : kModes) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // The mode's number in the name gives each round a fresh local target; here the remote side is
    // the one that is just read.
    const fs::path dest = local_.path() / ("dest" + std::to_string(static_cast<int>(c.mode)));
    fill_older_side(dest);
    Events ev;
    auto n = download_dir_opts(*t_, remote.string(), dest, Filter{}, c.mode, ev.fn());
    ASSERT_TRUE(n) << n.error().display();
    std::set<std::string> want;
    // Download events also name files by their remote path, so the expected set is built from the
    // remote folder and not from dest.
    for (const auto& name : c.transferred) want.insert(remote.string() + "/" + name);
    EXPECT_EQ(ev.started(true), want);
  }
}

TEST_F(Ops, AFolderIsNoTargetForAFile) {
  put(local_.path() / "src/clash", "x");
  const fs::path remote = remote_tree("clash", [](const fs::path& d) { fs::create_directories(d / "clash/in"); });
  Events ev;
  // SkipExisting is the mode that would hide the clash: if the remote folder counted as an
  // existing target, the file would be skipped without a word and the call would succeed.
  auto n = upload_dir_opts(*t_, local_.path() / "src", remote.string(), Filter{}, ConflictMode::SkipExisting, ev.fn());
  // Not skipped as existing: the upload is tried and the server refuses to put a file over a folder.
  EXPECT_FALSE(n);
  ASSERT_GE(ev.seen.size(), 2u);
  EXPECT_EQ(ev.seen[0],
            XferEvent(XferEvent::Found{1, false, "clash", local_.path() / "src/clash", remote.string() + "/clash"}));
  EXPECT_EQ(ev.seen[1], XferEvent(XferEvent::FileStart{false, 1, remote.string() + "/clash"}));
}

TEST_F(Ops, CancelStopsTheWalkAtEachEvent) {
  // Ten bytes beyond one piece force a second piece, and with it the second Progress event that
  // the count of five relies on.
  put(local_.path() / "src/only", varnel_test::random_bytes(kPiece + 10, 3));
  // Events of the one file: Found, FileStart, two Progress, FileDone.
  for (std::size_t stop = 1; stop <= 5; ++stop) {
    SCOPED_TRACE(stop);
    const fs::path remote = server_.make_dir("cancel");
    Events ev;
    ev.stop_at = stop;
    // Set before the upload because the check on the remote folder depends on it: a stop at the
    // third or fourth event comes after data has gone out, and still no file may be visible there.
    ATOMIC_UPLOADS = true;
    auto n = upload_dir_opts(*t_, local_.path() / "src", remote.string(), Filter{}, ConflictMode::Overwrite, ev.fn());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().display(), "cancelled");
    // The event that cancels is recorded itself and nothing may follow it. A stop at 3, for
    // example, leaves Found, FileStart and one Progress.
    EXPECT_EQ(ev.seen.size(), stop);
    // Complete only when the cancel came at FileDone; no temporary file either way.
    const auto after = snapshot(remote);
    EXPECT_EQ(after.size(), stop == 5 ? 1u : 0u);
  }
}

}  // namespace
