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

// The source is looked at again after a copy, as the single-file job does: the copy is put in
// place only when the file is still the one it began with (what the listing said, or a look before)
// and the copy is all of it. A file that grew, shrank or was rewritten since the listing or during
// the copy is copied once more from what a new look finds, and then the job fails rather than keep
// a cut or mixed version. The look after a copy is the transport's (download_hinted), where it
// costs no round trip of its own on SFTP: in a folder of thousands of small files a look of
// ours would cost one each.
Result<std::uint64_t> download_file(Transport& t, const std::string& remote, const fs::path& local,
                                    const Progress& progress, const std::optional<DownloadSource>& source,
                                    bool keep_part) {
  const auto fetch = [&](const fs::path& into, const std::optional<DownloadSource>& hint) {
    return hint ? t.download_hinted(remote, into, progress, *hint) : t.download_progress(remote, into, progress);
  };
  if (!downloads_beside(local)) return fetch(local, source);
  auto part = PartFile::claim(local);
  if (!part) return std::move(part).error();
  std::optional<DownloadSource> hint = source;
  if (!hint) {
    if (auto before = t.stat_file(remote); before && !before->is_dir)
      hint = DownloadSource{before->size, before->mtime};
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    VARNEL_TRY(part->restart(hint));
    auto n = fetch(part->path(), hint);
    const bool changed = !n && transport::is_changed_on_server(n.error());
    if (!n && !changed) {
      if (!keep_part || part->size() == 0) part->discard();
      return n;
    }
    if (n && hint) {
      VARNEL_TRY(part->place());
      return n;
    }
    // Changed, or copied without knowing the file before: what is it now?
    auto now = t.stat_file(remote);
    // A transport that cannot look has checked its one version itself.
    if (n && !now && now.error().kind == ErrorKind::NotImplemented) {
      VARNEL_TRY(part->place());
      return n;
    }
    if (!now) {
      part->discard();
      return changed ? std::move(n).error() : std::move(now).error();
    }
    if (now->is_dir) break;
    hint = DownloadSource{now->size, now->mtime};
  }
  part->discard();
  return transport::changed_on_server(remote);
}

}  // namespace varnel_core::ops
