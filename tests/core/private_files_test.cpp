// The program's own folders and files are created owner-only whatever the umask, and ones found
// wider are narrowed without following links.
#include "lib/private_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnel_core;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PrivateFiles, CreatedOwnerOnlyUnderEveryUmask) {
  for (const mode_t mask : {mode_t(022), mode_t(002), mode_t(0)}) {
    SCOPED_TRACE(mask);
    varnel_test::TempDir dir;
    Umask scoped(mask);
    const fs::path deep = dir / "a/b/c";
    ASSERT_TRUE(make_private_dirs(deep));
    for (const fs::path& p : {dir / "a", dir / "a/b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
    ASSERT_TRUE(make_private_dirs(deep));  // already there

    ASSERT_TRUE(open_private(deep / "log", O_WRONLY | O_APPEND).valid());
    EXPECT_EQ(mode_of(deep / "log"), 0600u);

    ASSERT_TRUE(replace_private(dir / "new/store.json", "[]"));
    EXPECT_EQ(mode_of(dir / "new"), 0700u);
    EXPECT_EQ(mode_of(dir / "new/store.json"), 0600u);
    EXPECT_EQ(varnel_test::read_file(dir / "new/store.json"), "[]");
    // Only the replaced file is left: no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "new"), fs::directory_iterator()), 1);
  }
}

TEST(PrivateFiles, ExistingFoldersAndLinksAreKept) {
  varnel_test::TempDir dir;
  fs::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  ASSERT_TRUE(make_private_dirs(dir / "shared/own"));
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);  // not the program's to narrow on the way
  EXPECT_EQ(mode_of(dir / "shared/own"), 0700u);

  // A store kept elsewhere through a link stays a link; its target is replaced.
  varnel_test::write_file(dir / "elsewhere.json", "old");
  fs::create_symlink(dir / "elsewhere.json", dir / "shared/own/store.json");
  ASSERT_TRUE(replace_private(dir / "shared/own/store.json", "new"));
  EXPECT_TRUE(fs::is_symlink(dir / "shared/own/store.json"));
  EXPECT_EQ(varnel_test::read_file(dir / "elsewhere.json"), "new");

  // A file where a folder should be.
  varnel_test::write_file(dir / "file", "x");
  const auto refused = make_private_dirs(dir / "file/sub");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, os_error_text(ENOTDIR));
}

TEST(PrivateFiles, WiderOnesAreNarrowedWithoutFollowingLinks) {
  varnel_test::TempDir dir;
  const fs::path root = dir / "own";
  fs::create_directories(root / "webview/storage");
  varnel_test::write_file(root / "sites.json", "[]");
  varnel_test::write_file(root / "webview/storage/db", "x");
  varnel_test::write_file(root / "private", "x");
  varnel_test::write_file(dir / "outside", "x");
  fs::create_symlink(dir / "outside", root / "link");
  struct Case {
    fs::path path;
    unsigned before, after;
  };
  const std::vector<Case> cases = {
      {root, 0755, 0700},
      {root / "webview", 0775, 0700},
      {root / "webview/storage", 0700, 0700},
      {root / "sites.json", 0644, 0600},
      {root / "webview/storage/db", 0664, 0600},
      {root / "private", 0600, 0600},
      {dir / "outside", 0644, 0644},  // reached only through a link
  };
  for (const auto& c : cases) ::chmod(c.path.c_str(), c.before);

  auto narrowed = narrow_to_owner(root);
  std::sort(narrowed.begin(), narrowed.end());
  EXPECT_EQ(narrowed,
            (std::vector<fs::path>{root, root / "sites.json", root / "webview", root / "webview/storage/db"}));
  for (const auto& c : cases) EXPECT_EQ(mode_of(c.path), c.after) << c.path;
  EXPECT_TRUE(narrow_to_owner(root).empty());  // once
  EXPECT_TRUE(narrow_to_owner(dir / "missing").empty());
}

}  // namespace
