// Applying a batch of local changes to a real server (keep-up's one pass).
#include "ops/local_changes.hpp"

#include <gtest/gtest.h>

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

// Files ("f") and folders ("d/"), relative to a root.
void make(const fs::path& root, const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    if (!e.empty() && e.back() == '/') {
      fs::create_directories(root / e);
    } else {
      fs::create_directories((root / e).parent_path());
      varnel_test::write_file(root / e, "content of " + e);
    }
  }
}

std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.insert(it->path().lexically_relative(root).string() + (it->is_directory() ? "/" : ""));
  return out;
}

std::vector<std::string> texts(const std::vector<KeepUpOutcome>& outcomes) {
  std::vector<std::string> out;
  for (const auto& o : outcomes) {
    if (const auto* a = std::get_if<KeepUpAction>(&o)) {
      const char* k = a->kind == KeepUpAction::Kind::Uploaded      ? "up "
                      : a->kind == KeepUpAction::Kind::UploadedDir ? "dir "
                                                                   : "del ";
      out.push_back(k + a->rel);
    } else {
      out.push_back("error " + std::get<Error>(o).display());
    }
  }
  return out;
}

struct Case {
  const char* what;
  std::vector<std::string> local;    // the local tree after the changes
  std::vector<std::string> remote;   // the server's tree before
  std::vector<std::string> changed;  // relative to the local root; "!" + text: an absolute path as it is
  std::string exclude;
  bool mirror = false;
  std::vector<std::string> outcomes;
  std::set<std::string> remote_after;
};

}  // namespace

class LocalChanges : public ::testing::Test {
 protected:
  void SetUp() override { t_ = server_.connect(); }

  // Runs one case with the given spellings of the two roots.
  void run(const Case& c, const std::string& local_suffix, const std::string& remote_suffix) {
    SCOPED_TRACE(std::string(c.what) + " local" + local_suffix + " remote" + remote_suffix);
    TempDir local;
    const fs::path lroot = local / "root";
    fs::create_directory(lroot);
    make(lroot, c.local);
    const fs::path rroot = server_.make_dir("r" + std::to_string(++n_));
    make(rroot, c.remote);
    server_.hand_over(rroot);
    std::vector<fs::path> changed;
    for (const auto& p : c.changed)
      changed.push_back(p[0] == '!' ? fs::path(p.substr(1)) : fs::path(lroot.string() + local_suffix) / p);
    auto out = apply_local_changes(*t_, lroot.string() + local_suffix, rroot.string() + remote_suffix, changed,
                                   Filter::parse(c.exclude), c.mirror);
    EXPECT_EQ(texts(out), c.outcomes);
    EXPECT_EQ(tree(rroot), c.remote_after);
  }

  varnel_test::RemoteSide server_;
  TransportPtr t_;
  int n_ = 0;
};

TEST_F(LocalChanges, Table) {
  std::vector<std::string> docs{"docs/"}, docs_changed{"docs"};
  std::set<std::string> docs_after{"docs/"};
  for (int i = 0; i < 10; ++i) {
    const std::string f = "docs/f" + std::to_string(i);
    docs.push_back(f);
    docs_changed.push_back(f);
    docs_after.insert(f);
  }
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
      {"a failed upload is reported, the rest goes on",
       {"clash", "next"},
       {"clash/inside"},
       {"clash", "next"},
       "",
       false,
       {"error protocol error: [SFTP(4)] failure", "up next"},
       {"clash/", "clash/inside", "next"}},
  };
  for (const auto& c : cases)
    for (const auto& [ls, rs] : std::vector<std::pair<std::string, std::string>>{{"", ""}, {"/", "/"}}) run(c, ls, rs);
}

// A path outside that only shares the root's text as a prefix is not below it.
TEST_F(LocalChanges, ComponentsNotTextDecideWhatIsBelow) {
  TempDir d;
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
  const std::string raw = "caf\xe9";
  varnel_test::write_file(d / raw, "bytes");
  const fs::path remote = server_.make_dir("latin1");
  auto out = apply_local_changes(*t_, d.path(), remote.string(), {d / raw}, Filter{}, true);
  EXPECT_EQ(texts(out), std::vector<std::string>{"up " + raw});
  EXPECT_EQ(varnel_test::read_file(remote / raw), "bytes");
  EXPECT_EQ(tree(remote), std::set<std::string>{raw});
}

// With the whole local folder gone, nothing on the server is deleted.
TEST_F(LocalChanges, MissingRootDeletesNothing) {
  TempDir d;
  const fs::path remote = server_.make_dir("rootgone");
  make(remote, {"a", "sub/b"});
  server_.hand_over(remote);
  auto out = apply_local_changes(*t_, d / "vanished", remote.string(), {d / "vanished" / "a", d / "vanished" / "sub"},
                                 Filter{}, true);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(tree(remote), (std::set<std::string>{"a", "sub/", "sub/b"}));
}
