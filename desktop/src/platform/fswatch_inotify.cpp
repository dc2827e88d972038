// The file-system change watcher over Linux inotify. inotify watches one folder per watch
// descriptor and never its subfolders, so a recursive watch keeps one descriptor per folder of the
// tree and adds descriptors for folders as they appear.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include "diag/diag.hpp"
#include "lib/handles.hpp"
#include "platform/fswatch.hpp"
#include "types.hpp"

namespace fs = std::filesystem;

namespace varnel_app::platform::fswatch {
namespace {

constexpr std::uint32_t FOLDER_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// While the root is gone: the nearest existing folder above it, for the root's return.
constexpr std::uint32_t ANCHOR_MASK = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Folders deeper than this below the root are not watched.
constexpr int MAX_DEPTH = 1000;

std::string read_limit(const char* file) {
  std::ifstream in(file);
  std::string v;
  in >> v;
  return v.empty() ? "unknown" : v;
}

// The limit of watched folders that applies: a user namespace may set a lower one than the
// system's per-user limit, and the lower one is reached first.
std::string watch_limit_text() {
  const std::string system = read_limit("/proc/sys/fs/inotify/max_user_watches");
  const std::string own = read_limit("/proc/sys/user/max_inotify_watches");
  const auto number = [](const std::string& v) {
    try {
      return std::stoull(v);
    } catch (const std::exception&) {
      return ~0ull;
    }
  };
  if (own != "unknown" && number(own) < number(system))
    return "this user namespace's limit of watched folders is reached (user.max_inotify_watches = " + own +
           "); raise user.max_inotify_watches";
  return "the system's per-user limit of watched folders is reached (fs.inotify.max_user_watches = " + system +
         "); raise fs.inotify.max_user_watches";
}

// What a failed inotify call means to the user.
std::string watch_error_text(int err) {
  if (err == ENOSPC) return watch_limit_text();
  if (err == EMFILE)
    return "the system's limit of folder watchers is reached (fs.inotify.max_user_instances = " +
           read_limit("/proc/sys/fs/inotify/max_user_instances") + "); raise fs.inotify.max_user_instances";
  return varnel_core::os_error_text(err);
}

bool is_dir(const fs::path& p, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

class InotifyWatch final : public Watch {
 public:
  InotifyWatch(fs::path root, bool recursive, Callback callback, Options options)
      : root_(std::move(root)), recursive_(recursive), callback_(std::move(callback)), options_(std::move(options)) {}

  ~InotifyWatch() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
      thread_.join();
    }
  }

  // Sets up every watch before the thread starts.
  Status start() {
    ino_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (ino_.get() < 0) return Failure{watch_error_text(errno)};
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.get() < 0) return Failure{varnel_core::os_error_text(errno)};
    if (auto added = add_root(); !added.is_ok()) return added;
    thread_ = diag::spawn("varnel-fswatch", [this] { run(); });
    return {};
  }

 private:
  void deliver(Kind kind, std::vector<fs::path> paths, bool rescan = false, std::uint32_t cookie = 0) {
    if (paths.empty()) return;
    callback_(Change{kind, std::move(paths), rescan, false, cookie});
  }

  // inotify_add_watch within the injected limit: -1 with errno set on failure.
  int add_watch(const fs::path& dir, std::uint32_t mask) {
    if (at_injected_limit() && !is_watched(dir)) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(ino_.get(), dir.c_str(), mask);
  }

  bool at_injected_limit() const { return options_.max_watches && dirs_.size() >= options_.max_watches; }

  bool is_watched(const fs::path& dir) const {
    for (const auto& [wd, p] : dirs_)
      if (p == dir) return true;
    return false;
  }

  // A folder that could not be watched for lack of watches, and the limit that applied.
  Failure limit_reached(const fs::path& dir) const {
    const std::string why = at_injected_limit()
                                ? "the limit of " + std::to_string(options_.max_watches) + " watched folders is reached"
                                : watch_error_text(ENOSPC);
    return Failure{"can't watch " + dir.string() + ": " + why};
  }

  // Part of the tree went unwatched.
  void report(const Status& status) {
    if (!status.is_ok()) callback_(WatchError{status.error().text});
  }

  // With `found`, lists what the root holds (all of its tree when recursive).
  Status add_root(std::vector<fs::path>* found = nullptr) {
    const int wd = add_watch(root_, FOLDER_MASK);
    if (wd < 0) return errno == ENOSPC ? limit_reached(root_) : Failure{watch_error_text(errno)};
    root_wd_ = wd;
    dirs_[wd] = root_;
    return add_tree(root_, found, recursive_ ? MAX_DEPTH : 0);
  }

  // Watches every folder below `top` down to `levels` (not following links); with `found`, lists
  // what is there. Only the watch limit is a failure: a folder that vanished or cannot be read has
  // nothing to watch.
  Status add_tree(const fs::path& top, std::vector<fs::path>* found, int levels = MAX_DEPTH) {
    if (levels == 0 && !found) return {};
    std::vector<std::pair<fs::path, int>> todo{{top, 0}};
    while (!todo.empty()) {
      auto [dir, depth] = std::move(todo.back());
      todo.pop_back();
      varnel_core::UniqueDir d(::opendir(dir.c_str()));
      if (!d) continue;
      while (const dirent* e = ::readdir(d.get())) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        fs::path child = dir / std::string(name);
        const bool sub = e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && is_dir(child, false));
        if (sub && depth < levels) {
          const int wd = add_watch(child, FOLDER_MASK | IN_DONT_FOLLOW);
          if (wd >= 0) {
            dirs_[wd] = child;
            todo.emplace_back(child, depth + 1);
          } else if (errno == ENOSPC) {
            return limit_reached(child);
          }
        }
        if (found) found->push_back(std::move(child));
      }
    }
    return {};
  }

  // Stops watching `dir` and every folder below it (moved away: their descriptors would report
  // under the old names).
  void drop_tree(const fs::path& dir) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      const auto [a, b] = std::mismatch(dir.begin(), dir.end(), it->second.begin(), it->second.end());
      if (a == dir.end()) {
        ::inotify_rm_watch(ino_.get(), it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void lose_root() {
    for (const auto& [wd, path] : dirs_) ::inotify_rm_watch(ino_.get(), wd);
    dirs_.clear();
    root_wd_ = -1;
    callback_(Change{Kind::Remove, {root_}, false, true});
    rearm();
  }

  // The root is gone: watch it again when it exists, else wait on the nearest folder above it.
  void rearm() {
    const fs::path target = root_.lexically_normal();
    for (int attempt = 0; attempt < 64; ++attempt) {
      if (is_dir(root_, true)) {
        std::vector<fs::path> inside;
        const Status added = add_root(&inside);
        if (root_wd_ >= 0) {
          drop_anchor();
          deliver(Kind::Create, {root_});
          deliver(Kind::Create, std::move(inside));  // what came back with it
          report(added);
          return;
        }
      }
      fs::path anchor = target.has_filename() ? target.parent_path() : target.parent_path().parent_path();
      while (!anchor.empty() && !is_dir(anchor, true) && anchor != anchor.root_path()) anchor = anchor.parent_path();
      if (anchor.empty()) anchor = "/";
      const int wd = ::inotify_add_watch(ino_.get(), anchor.c_str(), ANCHOR_MASK);
      if (wd < 0) continue;  // the anchor vanished meanwhile: look again
      if (anchor_wd_ >= 0 && anchor_wd_ != wd) ::inotify_rm_watch(ino_.get(), anchor_wd_);
      anchor_wd_ = wd;
      // The next folder on the way may have appeared before the anchor watch stood.
      const auto rel = target.lexically_relative(anchor);
      if (rel.empty() || !is_dir(anchor / *rel.begin(), true)) return;
    }
  }

  void drop_anchor() {
    if (anchor_wd_ >= 0) ::inotify_rm_watch(ino_.get(), anchor_wd_);
    anchor_wd_ = -1;
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost, the root's own removal perhaps among them: a folder at the root's path
      // that is not the watched one gets a new descriptor, whatever its inode number.
      if (root_wd_ >= 0) {
        const int wd = ::inotify_add_watch(ino_.get(), root_.c_str(), FOLDER_MASK);
        if (wd != root_wd_) {
          if (wd >= 0) ::inotify_rm_watch(ino_.get(), wd);
          lose_root();
          return;
        }
      }
      // Folders made meanwhile may lack their watch.
      if (recursive_ && root_wd_ >= 0) {
        report(add_tree(root_, nullptr));
      }
      deliver(Kind::Other, {root_}, true);
      return;
    }
    if (ev.wd == anchor_wd_) {
      if (ev.mask & IN_IGNORED) anchor_wd_ = -1;
      rearm();
      return;
    }
    const auto it = dirs_.find(ev.wd);
    if (it == dirs_.end()) return;  // a descriptor already let go
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(it);
      if (ev.wd == root_wd_) {
        root_wd_ = -1;
        lose_root();
      }
      return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (ev.wd == root_wd_) lose_root();
      return;  // a folder below: its parent reports it by name
    }
    const fs::path dir = it->second;
    if (ev.len == 0 || ev.name[0] == '\0') {
      deliver(Kind::Modify, {dir});
      return;
    }
    fs::path path = dir / std::string(ev.name);
    const bool folder = (ev.mask & IN_ISDIR) != 0;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      std::vector<fs::path> inside;
      Status added;
      if (folder && recursive_) {
        const int wd = add_watch(path, FOLDER_MASK | IN_DONT_FOLLOW);
        if (wd >= 0) {
          dirs_[wd] = path;
          added = add_tree(path, &inside);
        } else if (errno == ENOSPC) {
          added = limit_reached(path);
        }
      }
      deliver(Kind::Create, {path}, false, ev.cookie);
      deliver(Kind::Create, std::move(inside));
      report(added);
    } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
      if (folder && recursive_ && (ev.mask & IN_MOVED_FROM)) drop_tree(path);
      deliver(Kind::Remove, {std::move(path)}, false, (ev.mask & IN_MOVED_FROM) ? ev.cookie : 0);
    } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
      deliver(Kind::Modify, {std::move(path)});
    }
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{ino_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        callback_(WatchError{varnel_core::os_error_text(errno)});
        return;
      }
      if (fds[1].revents) return;
      if (options_.before_read) options_.before_read();
      // With a queue of our own size, everything queued counts: what lies past it is lost.
      std::size_t queued = 0;
      bool lost = false;
      for (;;) {
        const ssize_t n = ::read(ino_.get(), buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if (options_.queue && ++queued > options_.queue) {
            lost = true;
            continue;
          }
          handle(*ev);
        }
        if (!options_.queue) break;
      }
      if (lost) {
        inotify_event overflow{};
        overflow.wd = -1;
        overflow.mask = IN_Q_OVERFLOW;
        handle(overflow);
      }
    }
  }

  fs::path root_;
  bool recursive_;
  Callback callback_;
  Options options_;
  varnel_core::UniqueFd ino_;
  varnel_core::UniqueFd wake_;
  std::unordered_map<int, fs::path> dirs_;  // watch descriptor -> folder
  int root_wd_ = -1;
  int anchor_wd_ = -1;
  std::thread thread_;
};

}  // namespace

Outcome<WatchPtr> watch(const fs::path& root, bool recursive, Callback callback, Options options) {
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  if (ec) return Failure{varnel_core::os_error_text(ec.value())};
  auto w = std::make_unique<InotifyWatch>(std::move(abs), recursive, std::move(callback), std::move(options));
  if (auto started = w->start(); !started.is_ok()) return std::move(started).error();
  return WatchPtr(std::move(w));
}

}  // namespace varnel_app::platform::fswatch
