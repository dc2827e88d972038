// The server, local folders and event records that the folder-operation tests share.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ops/ops.hpp"
#include "ops/remote_side.hpp"
#include "support/harness.hpp"

namespace varnel_test::ops_fixture {

namespace fs = std::filesystem;
using varnel_core::ops::XferCallback;
using varnel_core::ops::XferEvent;

inline constexpr std::size_t kPiece = 512 * 1024;

inline void put(const fs::path& p, const std::string& content, std::optional<std::int64_t> mtime = std::nullopt) {
  fs::create_directories(p.parent_path());
  write_file(p, content);
  if (mtime) {
    const struct timespec ts[2] = {{*mtime, 0}, {*mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
}

inline void link(const fs::path& p, const std::string& target) { fs::create_symlink(target, p); }

// Every entry below `root` by relative path: "f:content" for files, "d" for folders, "l:target" for links.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "d";
    } else {
      out[rel] = "f:" + read_file(it->path());
    }
  }
  return out;
}

inline std::set<std::string> keys(const std::map<std::string, std::string>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

// The callback of a walk: records every event, may stop at one of them.
struct Events {
  std::vector<XferEvent> seen;
  // Answers false at this event number (1-based); 0 never.
  std::size_t stop_at = 0;
  XferCallback fn() {
    return [this](const XferEvent& e) {
      seen.push_back(e);
      return stop_at == 0 || seen.size() < stop_at;
    };
  }

  struct File {
    std::string remote;
    std::uint64_t size = 0;  // as FileStart gave it
    std::size_t pieces = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };

  // Checks that the events form FileStart, Progress up to the size, FileDone per file, in that order.
  std::vector<File> files(bool is_download) const {
    std::vector<File> out;
    bool open = false;
    for (const auto& e : seen) {
      if (const auto* s = std::get_if<XferEvent::FileStart>(&e.value)) {
        EXPECT_FALSE(open) << "FileStart inside " << out.back().remote;
        EXPECT_EQ(s->is_download, is_download);
        out.push_back({s->remote, s->size});
        open = true;
      } else if (const auto* p = std::get_if<XferEvent::Progress>(&e.value)) {
        EXPECT_TRUE(open);
        if (!open) continue;
        auto& f = out.back();
        EXPECT_GT(p->done, f.done);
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
    EXPECT_FALSE(open) << "a file without FileDone";
    return out;
  }

  // The entries passed over: local path and why.
  std::map<std::string, std::string> skipped() const {
    std::map<std::string, std::string> out;
    for (const auto& e : seen)
      if (const auto* s = std::get_if<XferEvent::Skipped>(&e.value)) out[s->local.filename().string()] = s->why;
    return out;
  }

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
    ASSERT_TRUE(t_);
  }

  // A folder on the server's side, filled by `fill` and then handed to the server's user.
  template <class F>
  fs::path remote_tree(const std::string& name, F fill) {
    const fs::path dir = server_.make_dir(name);
    fill(dir);
    server_.hand_over(dir);
    return dir;
  }

  RemoteSide server_;
  varnel_core::TransportPtr t_;
  TempDir local_{"varnel-ops-"};
};

// A local tree with nested folders, links, excluded names and a file over one piece.
inline void fill_source(const fs::path& d, const std::string& big) {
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

inline constexpr const char* kMasks = " *.tmp ; build/ ;; ";

// Same-named files on both sides, newer and older.
inline constexpr std::int64_t kTime = 1700000000;

inline void fill_newer_side(const fs::path& d) {
  put(d / "same", "1234", kTime);
  put(d / "newer2", "1234", kTime + 2);
  put(d / "newer3", "1234", kTime + 3);
  put(d / "resized", "123456", kTime);
  put(d / "missing", "m", kTime);
}
inline void fill_older_side(const fs::path& d) {
  put(d / "same", "abcd", kTime);
  put(d / "newer2", "abcd", kTime);
  put(d / "newer3", "abcd", kTime);
  put(d / "resized", "abcd", kTime);
}

}  // namespace varnel_test::ops_fixture
