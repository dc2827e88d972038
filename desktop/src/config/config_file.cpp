/*
 * Finds the settings folder and reads, replaces or sets aside whole files. Reads tell a missing
 * file from one that can't be read, and keep_aside_unless builds on that: run before replace, it
 * renames a file whose text the caller does not understand, so that the write does not destroy it.
 * Reads report failure as a state with an error number, the writing side as a text.
 */
#include "config/config_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "lib/private_files.hpp"
#include "types.hpp"

namespace varnel_app::config_file {
namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME")) return fs::path(h);
  if (const char* h = std::getenv("USERPROFILE")) return fs::path(h);
  return std::nullopt;
}

std::optional<fs::path> settings_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config/varnel";
}

ReadResult read_whole(const fs::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // Under a path that is a file there can be no file either.
    return {err == ENOENT || err == ENOTDIR ? ReadState::Missing : ReadState::Unreadable, {}, err};
  }
  ReadResult r{ReadState::Ok, {}};
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      // Drops what was read so far, so that a caller never takes part of a file for the whole.
      r = {ReadState::Unreadable, {}, err};
      break;
    }
    if (n == 0) break;
    // The text never grows past max_bytes, so the subtraction can't wrap, while adding n to the
    // size could overflow near SIZE_MAX. With a limit of 100000 and 65536 bytes held, a read of
    // 40000 is more than the 34464 left and fails.
    if (static_cast<std::size_t>(n) > max_bytes - r.text.size()) {
      r = {ReadState::Unreadable, {}, EFBIG};
      break;
    }
    r.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

Status replace(const fs::path& path, const std::string& text) {
  if (auto replaced = varnel_core::replace_private(path, text); !replaced) return Failure{replaced.error().text};
  return {};
}

fs::path aside_name(const fs::path& path) {
  std::error_code ec;
  for (unsigned i = 1;; ++i) {
    fs::path candidate = path;
    candidate += i == 1 ? ".unreadable" : ".unreadable-" + std::to_string(i);
    // symlink_status does not follow links, so a dangling link counts as a taken name and the next
    // number is tried.
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

Status keep_aside(const fs::path& path, std::string_view what) {
  const fs::path aside = aside_name(path);
  if (::rename(path.c_str(), aside.c_str()) == 0) return {};
  return Failure{"The " + std::string(what) + " " + path.string() +
                 " could not be read and could not be kept aside: " + varnel_core::os_error_text(errno)};
}

Status keep_aside_unless(const fs::path& path, std::string_view what,
                         const std::function<bool(std::string_view text)>& understood, std::size_t max_bytes) {
  const ReadResult r = read_whole(path, max_bytes);
  if (r.state == ReadState::Missing) return {};
  if (r.state == ReadState::Ok && understood(r.text)) return {};
  return keep_aside(path, what);
}

}  // namespace varnel_app::config_file
