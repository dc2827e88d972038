#include "ops/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "lib/handles.hpp"

namespace varnel_core::ops {

namespace fs = std::filesystem;

Error too_deep() {
  return Error::protocol("folders are nested more than " + std::to_string(MAX_DEPTH) + " levels deep");
}

std::string remote_child(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool is_newer(std::optional<std::int64_t> source, std::optional<std::int64_t> target) {
  if (!source || !target) return false;
  // source > target + 2 without overflow at the ends of the range.
  if (*target > std::numeric_limits<std::int64_t>::max() - 2) return false;
  return *source > *target + 2;
}

Result<fs::path> local_child(const fs::path& dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    std::string shown;
    for (char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return Error::protocol("refusing the unsafe file name \"" + shown + "\" from the server");
  }
  return dir / name;
}

namespace {

// Answers the entries read before a failure, and the failure's errno (0 when none).
std::vector<LocalEntry> read_entries(const fs::path& dir, bool lenient, int& err) {
  std::vector<LocalEntry> out;
  err = 0;
  UniqueDir d(::opendir(dir.c_str()));
  if (!d) {
    err = errno;
    return out;
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      err = errno;
      return out;
    }
    const std::string raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    bool is_dir = false, is_link = false;
    if (e->d_type != DT_UNKNOWN) {
      is_dir = e->d_type == DT_DIR;
      is_link = e->d_type == DT_LNK;
    } else {
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        is_dir = S_ISDIR(st.st_mode);
        is_link = S_ISLNK(st.st_mode);
      } else if (!lenient) {
        err = errno;
        return out;
      }
    }
    out.push_back({raw, raw, is_dir, is_link});
  }
}

}  // namespace

Result<std::vector<LocalEntry>> read_local_dir(const fs::path& dir) {
  int err = 0;
  auto entries = read_entries(dir, false, err);
  if (err != 0) return Error::io(dir.string() + ": " + os_error_text(err));
  return entries;
}

std::vector<LocalEntry> read_local_dir_lenient(const fs::path& dir) {
  int err = 0;
  return read_entries(dir, true, err);
}

Result<LocalMeta> local_meta(const fs::path& p, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return Error::io_os(errno);
  LocalMeta m;
  m.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) m.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  m.is_dir = S_ISDIR(st.st_mode);
  return m;
}

namespace {

bool means_gone(int err) { return err == ENOENT || err == ENOTDIR; }

LocalPresence presence_of(const struct stat& st, bool is_link) {
  return {S_ISDIR(st.st_mode) ? LocalPresence::Kind::Folder : LocalPresence::Kind::File, is_link, 0};
}

}  // namespace

LocalPresence local_presence(const fs::path& p, bool follow_links) {
  struct stat own {};
  if (::lstat(p.c_str(), &own) != 0) {
    const int err = errno;
    if (means_gone(err)) return {};
    return {LocalPresence::Kind::Unknown, false, err};
  }
  const bool is_link = S_ISLNK(own.st_mode);
  if (!follow_links || !is_link) return presence_of(own, is_link);
  struct stat target {};
  if (::stat(p.c_str(), &target) == 0) return presence_of(target, true);
  const int err = errno;
  // The link itself is there although its target is not.
  if (means_gone(err)) return {LocalPresence::Kind::File, true, 0};
  return {LocalPresence::Kind::Unknown, true, err};
}

std::optional<std::string> unreadable_link(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  if (::stat(p.c_str(), &st) != 0) return "skipped, the link's target cannot be read: " + os_error_text(errno);
  if (S_ISDIR(st.st_mode)) return std::string("skipped, the link points to a folder");
  return std::nullopt;
}

Error skipped_entry(const std::string& shown, const std::string& why) { return Error::io(shown + ": " + why); }

}  // namespace varnel_core::ops
