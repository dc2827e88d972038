#include "config/config_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "types.hpp"

namespace varnel_app::config_file {
namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME")) return fs::path(h);
  if (const char* h = std::getenv("USERPROFILE")) return fs::path(h);
  return std::nullopt;
}

ReadResult read_whole(const fs::path& path) {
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
      r = {ReadState::Unreadable, {}, err};
      break;
    }
    if (n == 0) break;
    r.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

namespace {

std::atomic<unsigned> temp_counter{0};

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Status replace(const fs::path& given, const std::string& text) {
  // A symbolic link (a configuration kept elsewhere) stays a link: its target is replaced.
  fs::path path = given;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    const fs::path real = fs::canonical(path, ec);
    if (!ec) path = real;
  }
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return Failure{varnel_core::os_error_text(ec.value())};
  }
  const fs::path temp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                               std::to_string(temp_counter.fetch_add(1)));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Failure{varnel_core::os_error_text(errno)};
  int err = 0;
  if (!write_all(fd, text) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return Failure{varnel_core::os_error_text(err)};
  }
  return {};
}

fs::path aside_name(const fs::path& path) {
  std::error_code ec;
  for (unsigned i = 1;; ++i) {
    fs::path candidate = path;
    candidate += i == 1 ? ".unreadable" : ".unreadable-" + std::to_string(i);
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
                         const std::function<bool(std::string_view text)>& understood) {
  const ReadResult r = read_whole(path);
  if (r.state == ReadState::Missing) return {};
  if (r.state == ReadState::Ok && understood(r.text)) return {};
  return keep_aside(path, what);
}

}  // namespace varnel_app::config_file
