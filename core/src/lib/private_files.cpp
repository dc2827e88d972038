/*
 * Creates and replaces files and folders with owner-only modes, and takes group and other access
 * away from existing ones. A replacement makes the parent folders, fills a temporary file, flushes
 * it and renames it over the target, so a reader finds either the old text or the new. Narrowing
 * works apart from this on existing trees, and passes over entries it cannot change without
 * reporting them.
 */
#include "lib/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "lib/file_io.hpp"

namespace varnel_core {
namespace fs = std::filesystem;

namespace {

// With the process id in the name, this keeps temporary names apart when threads replace the same
// file at once.
std::atomic<unsigned> temp_counter{0};

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Clears the group and other bits of one entry found by lstat; answers whether it did.
bool narrow_one(const fs::path& p, const struct stat& st) {
  // chmod follows links, so a link is turned away first; otherwise its target's mode would change.
  if (S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return false;
  // The mask keeps the owner's bits as they are: 0644 becomes 0600 and 0755 becomes 0700.
  return ::chmod(p.c_str(), st.st_mode & 07700) == 0;
}

}  // namespace

std::optional<fs::path> own_dir() {
  for (const char* var : {"HOME", "USERPROFILE"})
    if (const char* h = std::getenv(var)) return fs::path(h) / ".config" / "varnel";
  return std::nullopt;
}

Status make_private_dirs(const fs::path& dir) {
  // A bare file name has an empty parent path, which leaves nothing to make.
  if (dir.empty() || is_dir(dir)) return {};
  fs::path at;
  for (const auto& piece : dir) {
    at /= piece;
    // Creating first and checking afterwards means that a folder made by another process in the
    // meantime is no error.
    if (::mkdir(at.c_str(), PRIVATE_DIR_MODE) == 0) continue;
    const int err = errno;
    if (err == EEXIST && is_dir(at)) continue;
    return Error::io_os(err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

UniqueFd open_private(const fs::path& path, int flags) {
  return UniqueFd(::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, PRIVATE_FILE_MODE));
}

Status replace_private(const fs::path& given, std::string_view text) {
  fs::path path = given;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    const fs::path real = fs::canonical(path, ec);
    if (!ec) path = real;
  }
  const fs::path dir = path.parent_path();
  if (auto made = make_private_dirs(dir); !made) return made;
  // The temporary file sits beside the resolved target because rename cannot cross file systems.
  const fs::path temp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                               std::to_string(temp_counter.fetch_add(1)));
  UniqueFd fd = open_private(temp, O_WRONLY | O_EXCL);
  if (!fd.valid()) return Error::io_os(errno);
  Status written = write_all(fd.get(), text.data(), text.size());
  // The content must reach the disk before the rename, or a crash could leave the new name without
  // its text.
  if (written && ::fsync(fd.get()) != 0) written = Error::io_os(errno);
  // The close runs even after an earlier failure, whose error is kept.
  if (const int err = fd.close(); written && err != 0) written = Error::io_os(err);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = Error::io_os(errno);
  if (!written) ::unlink(temp.c_str());
  return written;
}

std::vector<fs::path> narrow_to_owner(const fs::path& root) {
  std::vector<fs::path> narrowed;
  struct stat st {};
  // The root itself may be a link to a folder kept elsewhere; below it, links are passed over.
  if (::stat(root.c_str(), &st) != 0) return narrowed;
  if (narrow_one(root, st)) narrowed.push_back(root);
  if (!S_ISDIR(st.st_mode)) return narrowed;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) == 0 && narrow_one(it->path(), st)) narrowed.push_back(it->path());
  }
  return narrowed;
}

}  // namespace varnel_core
