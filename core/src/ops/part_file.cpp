#include "ops/part_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace varnel_core::ops {

namespace fs = std::filesystem;

namespace {

// Where the part keeps the source it copies: "SIZE MTIME", MTIME "-" when unknown. A file system
// without extended attributes keeps none, and such a part is never continued.
constexpr const char* SOURCE_ATTR = "user.varnel.source";
// A claim that finds its part renamed or removed under it, by the job that held it, tries again.
constexpr int CLAIM_TRIES = 4;

// The file a download to `local` replaces: a link's destination, as writing through it would.
fs::path replaced_file(const fs::path& local) {
  std::error_code ec;
  if (!fs::is_symlink(local, ec)) return local;
  fs::path real = fs::weakly_canonical(local, ec);
  return ec ? local : real;
}

bool same_file(int fd, const fs::path& p) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::lstat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<PartFile> PartFile::claim(const fs::path& target) {
  fs::path real = replaced_file(target);
  fs::path path = upload_temp_name(real.string());
  for (int i = 0; i < CLAIM_TRIES; ++i) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return Error::io_os(errno);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Error::io(target.string() + " is being downloaded by another transfer");
      return Error::io_os(errno);
    }
    if (same_file(fd.get(), path)) return PartFile(std::move(real), std::move(path), std::move(fd));
  }
  return Error::io(target.string() + " is being downloaded by another transfer");
}

std::uint64_t PartFile::size() const {
  struct stat st {};
  return ::fstat(fd_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::optional<DownloadSource> PartFile::source() const {
  char text[64] = {};
  const ssize_t n = ::fgetxattr(fd_.get(), SOURCE_ATTR, text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  unsigned long long size = 0;
  char mtime[32] = {};
  if (std::sscanf(text, "%llu %31s", &size, mtime) != 2) return std::nullopt;
  DownloadSource s{size, std::nullopt};
  if (std::string(mtime) != "-") {
    char* end = nullptr;
    const long long t = std::strtoll(mtime, &end, 10);
    if (*end != '\0') return std::nullopt;
    s.mtime = t;
  }
  return s;
}

Status PartFile::cut(std::uint64_t size) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return Error::io_os(errno);
  return {};
}

Status PartFile::restart(const std::optional<DownloadSource>& source) {
  // Not when already empty, which is the usual case: see open_emptied.
  if (size() > 0 && ::ftruncate(fd_.get(), 0) != 0) return Error::io_os(errno);
  if (struct stat st{}; ::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    (void)::fchmod(fd_.get(), st.st_mode & 07777);
  return mark(source);
}

Status PartFile::mark(const std::optional<DownloadSource>& source) {
  (void)::fremovexattr(fd_.get(), SOURCE_ATTR);
  if (!source) return {};
  const std::string text =
      std::to_string(source->size) + " " + (source->mtime ? std::to_string(*source->mtime) : std::string("-"));
  (void)::fsetxattr(fd_.get(), SOURCE_ATTR, text.data(), text.size(), 0);  // none: never continued
  return {};
}

Status PartFile::place() {
  (void)::fremovexattr(fd_.get(), SOURCE_ATTR);
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    const Error e = Error::io_os(errno);
    discard();
    return e;
  }
  fd_.reset();
  return {};
}

void PartFile::discard() {
  if (same_file(fd_.get(), path_)) ::unlink(path_.c_str());
  fd_.reset();
}

std::optional<fs::path> kept_part(const fs::path& target) {
  fs::path path = upload_temp_name(replaced_file(target).string());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
  return path;
}

Status discard_kept_part(const fs::path& target) {
  if (!kept_part(target)) return {};
  auto part = PartFile::claim(target);
  if (!part) return std::move(part).error();
  part->discard();
  return {};
}

bool downloads_beside(const fs::path& local) {
  struct stat st {};
  return ::stat(local.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

namespace {

// A part that a failed copy leaves: kept for a resume where asked for and holding bytes.
void leave(PartFile& part, bool keep_part) {
  if (!keep_part || part.size() == 0) part.discard();
}

}  // namespace

Result<std::uint64_t> download_through_part(Transport& t, const std::string& remote, const fs::path& local,
                                            const Progress& progress, const std::optional<DownloadSource>& listed,
                                            bool keep_part, const PartCopy& copy, bool copy_looks) {
  if (!downloads_beside(local))
    return listed ? t.download_hinted(remote, local, progress, *listed) : t.download_progress(remote, local, progress);
  auto part = PartFile::claim(local);
  if (!part) return std::move(part).error();
  std::optional<DownloadSource> source = listed;
  if (!source) {
    if (auto before = t.stat_file(remote); before && !before->is_dir)
      source = DownloadSource{before->size, before->mtime};
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto n = copy(*part, source, attempt == 0);
    // A transport that saw another version midway says so, also where size and time stayed.
    const bool changed = !n && transport::is_changed_on_server(n.error());
    if (!n && !changed && (n.error().kind == ErrorKind::Cancelled || !source)) {
      leave(*part, keep_part);
      return n;
    }
    // Nothing to compare with: a look before found no file (or cannot look), as the copy did.
    if (n && !source) {
      VARNEL_TRY(part->place());
      return n;
    }
    // The transport looked after its last byte: in a folder of thousands of small files a look of
    // ours would cost a round trip each.
    if (n && copy_looks) {
      VARNEL_TRY(part->place());
      return n;
    }
    auto now = t.stat_file(remote);
    // A transport that cannot look has checked its one version itself.
    if (n && !now && now.error().kind == ErrorKind::NotImplemented) {
      VARNEL_TRY(part->place());
      return n;
    }
    if (!now) {
      // The look after the copy failed: the copy's own failure, else the look's.
      leave(*part, keep_part && !changed);
      if (!n) return n;
      return std::move(now).error();
    }
    // Still the version the copy began with, at the precision of what described it.
    const bool same = source && !changed && transport::whole_copy(*source, *now, now->size);
    if (same && n && *n == now->size) {
      VARNEL_TRY(part->place());
      return n;
    }
    if (same) {
      // Failed, or ended early, on its own account.
      leave(*part, keep_part);
      if (!n) return n;
      return Error::io(remote + ": the download ended after " + std::to_string(*n) + " of " +
                       std::to_string(now->size) + " bytes");
    }
    if (now->is_dir) break;
    source = DownloadSource{now->size, now->mtime};
  }
  part->discard();
  return transport::changed_on_server(remote);
}

Result<std::uint64_t> download_file(Transport& t, const std::string& remote, const fs::path& local,
                                    const Progress& progress, const std::optional<DownloadSource>& source,
                                    bool keep_part) {
  return download_through_part(
      t, remote, local, progress, source, keep_part,
      [&](PartFile& part, const std::optional<DownloadSource>& now, bool) -> Result<std::uint64_t> {
        VARNEL_TRY(part.restart(now));
        return now ? t.download_hinted(remote, part.path(), progress, *now)
                   : t.download_progress(remote, part.path(), progress);
      },
      true);
}

}  // namespace varnel_core::ops
