#include "browse/local_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "browse/name_order.hpp"
#include "lib/handles.hpp"
#include "ops/walk.hpp"

namespace varnel_app {

namespace core = varnel_core;
namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Built in one allocation: a folder of 100,000 entries makes 100,000 of these.
ordered_json local_entry(const std::string& name, const struct stat& st) {
  ordered_json::object_t j;
  j.reserve(5);
  j.emplace_back("name", name);  // the disk's bytes; the channel writes them as text
  j.emplace_back("is_dir", S_ISDIR(st.st_mode));
  j.emplace_back("is_symlink", S_ISLNK(st.st_mode));
  j.emplace_back("size", static_cast<std::uint64_t>(st.st_size));
  j.emplace_back("mtime", st.st_mtim.tv_sec >= 0 ? ordered_json(static_cast<std::int64_t>(st.st_mtim.tv_sec))
                                                 : ordered_json(nullptr));
  return ordered_json(std::move(j));
}

}  // namespace

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

namespace {

// Deletes a folder tree below an open folder; links are removed as links.
Status remove_tree_at(int parent, const char* name, int depth) {
  if (depth > core::ops::MAX_DEPTH) return Failure{core::os_error_text(ELOOP)};
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failure{core::os_error_text(errno)};
  core::UniqueDir dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return Failure{core::os_error_text(err)};
  }
  while (true) {
    errno = 0;
    dirent* de = ::readdir(dir.get());
    if (!de) {
      if (errno != 0) return Failure{core::os_error_text(errno)};
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Failure{core::os_error_text(errno)};
    if (S_ISDIR(st.st_mode)) {
      if (auto f = remove_tree_at(fd, de->d_name, depth + 1); !f.is_ok()) return f;
    } else if (::unlinkat(fd, de->d_name, 0) != 0) {
      return Failure{core::os_error_text(errno)};
    }
  }
  dir.reset();
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return Failure{core::os_error_text(errno)};
  return {};
}

std::uint64_t walk_at(const std::string& path, int depth) {
  if (depth > core::ops::MAX_DEPTH) return 0;
  core::UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return 0;
  std::uint64_t total = 0;
  while (dirent* de = ::readdir(dir.get())) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode))
      total += walk_at(join(path, de->d_name), depth + 1);
    else
      total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace

namespace {

constexpr std::size_t MANY_ENTRIES = 4096;
constexpr std::size_t LOOKUP_THREADS = 4;

// The entries of an open folder with their own attributes (links not followed); an entry that
// went away meanwhile is left out. A large folder is read by a few threads: each lookup waits on
// the file system, not on the others.
Outcome<std::vector<std::pair<std::string, struct stat>>> read_entries(DIR* dir) {
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* de = ::readdir(dir);
    if (!de) {
      if (errno != 0) return Failure{core::os_error_text(errno)};
      break;
    }
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) names.emplace_back(de->d_name);
  }
  std::vector<struct stat> stats(names.size());
  std::vector<char> found(names.size(), 0);
  const int fd = ::dirfd(dir);
  const std::size_t parts = names.size() < MANY_ENTRIES ? 1 : LOOKUP_THREADS;
  const auto part = [&](std::size_t k) {
    for (std::size_t i = k; i < names.size(); i += parts)
      found[i] = ::fstatat(fd, names[i].c_str(), &stats[i], AT_SYMLINK_NOFOLLOW) == 0;
  };
  {  // the helpers are joined at the end of this block
    std::vector<std::jthread> helpers;
    for (std::size_t k = 1; k < parts; ++k) helpers.emplace_back(part, k);
    part(0);
  }
  std::vector<std::pair<std::string, struct stat>> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    if (found[i]) out.emplace_back(std::move(names[i]), stats[i]);
  return out;
}

}  // namespace

Answer list_local(const std::string& path) {
  core::UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return Answer::fail(core::os_error_text(errno));
  auto read = read_entries(dir.get());
  if (!read.is_ok()) return std::move(read).error();
  const auto& found = read.value();
  ordered_json::array_t list;
  list.reserve(found.size());
  for (const auto* f : name_order::in_order(found, [](const auto& f) -> std::string_view { return f.first; }))
    list.push_back(local_entry(f->first, f->second));
  return Answer::ok(ordered_json(std::move(list)));
}

std::string parent_local(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return path;  // "/" or empty: no parent
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return path;  // a bare name: the parent would be empty
  std::size_t cut = slash;
  while (cut > 0 && path[cut - 1] == '/') --cut;
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

Status local_mkdir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return Failure{core::os_error_text(EEXIST)};
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Failure{core::os_error_text(ec.value())};
  return {};
}

Status local_delete(const std::string& path, bool is_dir) {
  if (!is_dir) {
    if (::unlink(path.c_str()) != 0) return Failure{core::os_error_text(errno)};
    return {};
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Failure{core::os_error_text(errno)};
  if (S_ISLNK(st.st_mode)) {  // the link alone, never what it points to
    if (::unlink(path.c_str()) != 0) return Failure{core::os_error_text(errno)};
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return Failure{core::os_error_text(ENOTDIR)};
  return remove_tree_at(AT_FDCWD, path.c_str(), 0);
}

namespace {

Status taken(const std::string& to) { return Failure{to + " already exists"}; }

// Where the file system has no rename that refuses a taken name: a file gets a second name, which
// fails on a taken one, and loses its first; a folder moves only while the name is still free.
Status rename_without_noreplace(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return Failure{core::os_error_text(errno)};
  if (S_ISDIR(st.st_mode)) {
    if (::lstat(to.c_str(), &st) == 0) return taken(to);
    if (::rename(from.c_str(), to.c_str()) != 0) return Failure{core::os_error_text(errno)};
    return {};
  }
  if (::link(from.c_str(), to.c_str()) != 0) return errno == EEXIST ? taken(to) : Failure{core::os_error_text(errno)};
  if (::unlink(from.c_str()) != 0) return Failure{core::os_error_text(errno)};
  return {};
}

}  // namespace

// Never replaces: a name another program took since the pane was listed stays as it is.
Status local_rename(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err == EEXIST) return taken(to);
  if (err == EINVAL || err == ENOSYS) return rename_without_noreplace(from, to);
  return Failure{core::os_error_text(err)};
}

bool local_is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace local_dir_size {
std::uint64_t walk(const std::string& path) { return walk_at(path, 0); }

Answer command(const std::string& path) {
  if (!local_is_dir(path)) return Answer::fail(path + " is not a directory");
  return Answer::ok(walk(path));
}
}  // namespace local_dir_size

// Reads a whole file; a failure carries the system's text.
Outcome<std::string> read_all(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure{core::os_error_text(errno)};
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Failure{core::os_error_text(err)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace varnel_app
