#include "ops/transfer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "ops/copy.hpp"
#include "ops/part_file.hpp"

namespace varnel_core::ops {

namespace fs = std::filesystem;

namespace {

// The folder transfers' actions on the one walk: every file found is told, those the mode leaves
// alone are skipped, the others handed to `run`.
Result<std::uint64_t> transfer_walk(Transport& t, bool download, const fs::path& local, const std::string& remote,
                                    const Filter& filter, ConflictMode mode, const XferCallback& callback,
                                    const FileRunner& run) {
  std::uint64_t total = 0;
  WalkActions act;
  act.folder = [&callback](const std::string& rel, bool) -> Status {
    if (!callback(XferEvent::Folder{rel})) return Error::cancelled();
    return {};
  };
  act.masked = [&callback](const std::string& rel, bool is_dir) -> Status {
    if (!callback(XferEvent::Masked{rel, is_dir})) return Error::cancelled();
    return {};
  };
  act.passed_over = [&callback](const fs::path& p, const std::string&, const std::string& why) -> Status {
    if (!callback(XferEvent::Skipped{p, why})) return Error::cancelled();
    return {};
  };
  act.file = [&](const WalkFile& f) -> Status {
    if (!callback(XferEvent::Found{f.size, !f.reason, f.rel, f.local, f.remote})) return Error::cancelled();
    if (!f.reason) return {};
    auto n = run(download, f.size, f.remote, f.local, f.hint);
    if (!n) return std::move(n).error();
    total += *n;
    return {};
  };
  VARNEL_TRY(walk_tree(t, local, remote, WalkSpec{download, filter, mode, true}, act));
  if (!callback(XferEvent::WalkDone{})) return Error::cancelled();
  return total;
}

}  // namespace

namespace {

// Why a file of a folder job that failed with `e` is passed over rather than the end of the job:
// the transport refused its name for its bytes, or the file is gone since the listing. None: the
// failure stands.
std::optional<std::string> passed_over_why(Transport& t, bool is_download, const std::string& remote,
                                           const fs::path& local, const Error& e) {
  if (e.cause == Cause::PassedOver) return "skipped, " + e.text;
  if (e.kind != ErrorKind::Protocol && e.kind != ErrorKind::Io) return std::nullopt;
  if (!is_download) {
    struct stat st {};
    if (::lstat(local.c_str(), &st) != 0 && errno == ENOENT) return GONE_SKIPPED;
    return std::nullopt;
  }
  auto now = t.stat_file(remote);
  if (!now && now.error().kind == ErrorKind::Protocol) return GONE_SKIPPED;
  return std::nullopt;
}

}  // namespace

Result<std::uint64_t> one_file(Transport& t, bool is_download, std::uint64_t size, const std::string& remote,
                               const fs::path& local, const XferCallback& callback, std::size_t slot,
                               const FileHint& hint, const Writes& writes) {
  if (!callback(XferEvent(XferEvent::FileStart{is_download, size, remote}, slot))) return Error::cancelled();
  auto claim = is_download ? std::optional<WriteClaims::Claim>() : writes.claim(remote);
  if (!claim) return std::move(claim).error();
  const Progress progress = [&callback, slot](std::uint64_t done, std::uint64_t total) {
    return callback(XferEvent(XferEvent::Progress{done, total}, slot));
  };
  // A file of a folder job is never resumed: its part goes when it fails.
  auto n = is_download ? download_file(t, remote, local, progress, hint.source, false)
                       : upload_file(t, local, remote, progress, hint.target);
  if (!n) {
    // The rest of the folder goes on; the job names the file among those it passed over.
    const auto why = passed_over_why(t, is_download, remote, local, n.error());
    if (!why) return n;
    if (!callback(XferEvent::Skipped{local, *why})) return Error::cancelled();
    return std::uint64_t{0};
  }
  if (!callback(XferEvent(XferEvent::FileDone{}, slot))) return Error::cancelled();
  return n;
}

Result<std::uint64_t> upload_walk(Transport& t, const fs::path& local, const std::string& remote, const Filter& filter,
                                  ConflictMode mode, const XferCallback& callback, const FileRunner& run) {
  return transfer_walk(t, false, local, remote, filter, mode, callback, run);
}

Result<std::uint64_t> download_walk(Transport& t, const std::string& remote, const fs::path& local,
                                    const Filter& filter, ConflictMode mode, const XferCallback& callback,
                                    const FileRunner& run) {
  return transfer_walk(t, true, local, remote, filter, mode, callback, run);
}

namespace {
FileRunner in_place(Transport& t, const XferCallback& callback, const Writes& writes = {}) {
  return [&t, &callback, writes](bool is_download, std::uint64_t size, const std::string& remote, const fs::path& local,
                                 const FileHint& hint) {
    return one_file(t, is_download, size, remote, local, callback, 0, hint, writes);
  };
}
}  // namespace

Result<std::uint64_t> upload_dir_opts(Transport& t, const fs::path& local, const std::string& remote,
                                      const Filter& filter, ConflictMode mode, const XferCallback& callback,
                                      const Writes& writes) {
  return transfer_walk(t, false, local, remote, filter, mode, callback, in_place(t, callback, writes));
}

Result<std::uint64_t> download_dir_opts(Transport& t, const std::string& remote, const fs::path& local,
                                        const Filter& filter, ConflictMode mode, const XferCallback& callback) {
  return transfer_walk(t, true, local, remote, filter, mode, callback, in_place(t, callback));
}

}  // namespace varnel_core::ops
