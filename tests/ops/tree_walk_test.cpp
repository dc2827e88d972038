// Recursive delete and search on a real server, and on one whose folders never end.
#include <gtest/gtest.h>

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

// Each kind of link sits inside the deleted folder: to a folder, to a file and to nothing. The
// relative targets resolve from victim, so "../outside" is its sibling. Had the delete followed
// dirlink, outside/precious would be missing from the final snapshot.
TEST_F(Ops, RemoveDirAllRemovesLinksNeverTheirTargets) {
  const fs::path remote = remote_tree("rm", [](const fs::path& d) {
    put(d / "outside/precious", "p");
    put(d / "victim/f", "f");
    put(d / "victim/sub/g", "g");
    fs::create_directories(d / "victim/sub/empty");
    link(d / "victim/dirlink", "../outside");
    link(d / "victim/filelink", "../outside/precious");
    link(d / "victim/dangling", "nowhere");
    fs::create_directories(d / "empty");
    put(d / "plain", "x");
  });
  ASSERT_TRUE(remove_dir_all(*t_, (remote / "victim").string()));
  EXPECT_EQ(keys(snapshot(remote)), (std::set<std::string>{"empty", "outside", "outside/precious", "plain"}));
  ASSERT_TRUE(remove_dir_all(*t_, (remote / "empty").string()));
  // A file is not a folder: the listing fails and nothing is removed.
  EXPECT_FALSE(remove_dir_all(*t_, (remote / "plain").string()));
  EXPECT_TRUE(fs::exists(remote / "plain"));
  // A path that does not exist is an error too, not a delete with nothing to do.
  EXPECT_FALSE(remove_dir_all(*t_, (remote / "missing").string()));
}

// Every entry below `dir` in the order a depth-first walk of the server's listings meets them.
void walk(Transport& t, const std::string& dir, std::vector<std::string>& out) {
  auto l = t.list_dir(dir);
  // ASSERT_TRUE returns from this call only, so after a failed listing deeper down the outer
  // levels go on, with the failure recorded.
  ASSERT_TRUE(l);
  for (const auto& e : *l) {
    // The folder is added before its content, which gives the order that find is compared with
    // below.
    out.push_back(dir + "/" + e.name);
    // Without the symlink check, a link reported as a folder could send this walk round loop.txt,
    // which points at its own parent.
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
    // These 1100 files, with their folders and the entries above, make 1122 entries, enough to
    // pass FIND_LIMIT.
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
  // With fewer entries the cut-off would not be tested. Both size checks are ASSERTs because the
  // loop below indexes the two lists up to FIND_LIMIT.
  ASSERT_GT(order.size(), FIND_LIMIT);
  ASSERT_EQ(all->size(), FIND_LIMIT);
  for (std::size_t i = 0; i < FIND_LIMIT; ++i) EXPECT_EQ((*all)[i].first, order[i]) << i;

  // A pattern without wildcards matches the whole name, and case is ignored.
  auto exact = find(*t_, base, "README.TXT");
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ((*exact)[0].first, base + "/docs/readme.txt");

  // An unreadable starting folder fails the search, while one met further down is passed over.
  EXPECT_FALSE(find(*t_, base + "/missing", "*"));
}

TEST_F(Ops, FindPassesOverAFolderItCannotRead) {
  const fs::path remote = remote_tree("find-locked", [](const fs::path& d) {
    put(d / "open/a.txt", "a");
    put(d / "locked/b.txt", "b");
    put(d / "z.txt", "z");
  });
  fs::permissions(remote / "locked", fs::perms::none);
  auto hits = find(*t_, remote.string(), "*.txt");
  // Access is restored before the first ASSERT, which could leave the test early with the folder
  // still locked.
  fs::permissions(remote / "locked", fs::perms::owner_all);
  ASSERT_TRUE(hits) << hits.error().display();
  std::set<std::string> got;
  // Cutting only the base path keeps the leading slash, as in "/z.txt". A set is used because
  // listing order is up to the server.
  for (const auto& h : *hits) got.insert(h.first.substr(remote.string().size()));
  EXPECT_EQ(got, (std::set<std::string>{"/open/a.txt", "/z.txt"}));
}

// A server whose every folder holds a real folder: the walks over it must end.
TEST(OpsOnACyclicServer, WalksStopAtAThousandLevels) {
  const auto port = varnel_test::free_port();
  auto server = varnel_test::Process::spawn(
      {"/usr/bin/python3", std::string(VARNEL_SOURCE_DIR) + "/tests/servers/cycle_sftp.py", std::to_string(port)});
  // The server needs time to start listening, so connecting waits for its port.
  ASSERT_TRUE(varnel_test::wait_for_port(port));
  Credentials c;
  c.host = "127.0.0.1";
  c.port = port;
  c.username = "any";
  c.auth = auth::Password{"any"};
  c.host_key = host_key::AcceptNew{};
  auto t = transport::connect_raw(c);
  ASSERT_TRUE(t) << t.error().display();

  auto r = remove_dir_all(**t, "/top");
  // Reading the error below needs a failed result, so a success must stop the test here.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "protocol error: folders are nested more than 1000 levels deep");

  // The search passes the too-deep folder over like any folder it cannot read.
  auto hits = find(**t, "/top", "nothing");
  ASSERT_TRUE(hits) << hits.error().display();
  EXPECT_TRUE(hits->empty());
}

}  // namespace
