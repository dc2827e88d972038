#include "ops/transfer.hpp"

#include <system_error>

#include "ops/part_file.hpp"

namespace varnel_core::ops {

namespace fs = std::filesystem;

namespace {

// The first entry of that name that is not a folder: the only kind of target a file can replace.
const Entry* file_target(const std::vector<Entry>& listing, const std::string& name) {
  for (const auto& e : listing) {
    if (!e.is_dir && e.name == name) return &e;
  }
  return nullptr;
}

bool has_name(const std::vector<Entry>& listing, const std::string& name) {
  for (const auto& e : listing)
    if (e.name == name) return true;
  return false;
}

Result<std::uint64_t> upload_at(Transport& t, const fs::path& local, const std::string& remote, const Filter& filter,
                                ConflictMode mode, const XferCallback& callback, const FileRunner& run) {
  // It may exist; the first upload into it reports a real problem. Some servers (S3) also answer
  // yes for a folder that was there, so only the uploads' hints rely on it, never the overwrite rule.
  const bool made = t.mkdir(remote).ok();
  std::vector<Entry> listing;
  bool listed = false;
  if (mode != ConflictMode::Overwrite) {
    auto l = t.list_dir(remote);
    listed = l.ok();
    if (l) listing = std::move(*l);
  }
  const bool known = listed || made;
  auto entries = read_local_dir(local);
  if (!entries) return std::move(entries).error();

  std::uint64_t total = 0;
  for (const auto& e : *entries) {
    if (filter.excludes(e.name, e.is_dir)) continue;
    const fs::path local_path = local / e.raw;
    const std::string remote_path = remote_child(remote, e.name);
    if (e.is_dir) {
      auto sub = upload_at(t, local_path, remote_path, filter, mode, callback, run);
      if (!sub) return sub;
      total += *sub;
      continue;
    }
    if (e.is_link) {
      if (auto why = unreadable_link(local_path)) {
        if (!callback(XferEvent::Skipped{local_path, std::move(*why)})) return Error::cancelled();
        continue;
      }
    }
    auto meta = local_meta(local_path, false);
    const LocalMeta m = meta ? *meta : LocalMeta{};
    bool skip = false;
    if (mode != ConflictMode::Overwrite) {
      if (const Entry* target = file_target(listing, e.name))
        skip = mode == ConflictMode::SkipExisting || (target->size == m.size && !is_newer(m.mtime, target->mtime));
    }
    if (!callback(XferEvent::Found{m.size, skip})) return Error::cancelled();
    if (skip) continue;
    auto n =
        run(false, m.size, remote_path, local_path, FileHint{UploadTarget{known && !has_name(listing, e.name)}, {}});
    if (!n) return n;
    total += *n;
  }
  return total;
}

Result<std::uint64_t> download_at(Transport& t, const std::string& remote, const fs::path& local, const Filter& filter,
                                  ConflictMode mode, const XferCallback& callback, const FileRunner& run, int depth) {
  if (depth > MAX_DEPTH) return too_deep();
  std::error_code ec;
  fs::create_directories(local, ec);
  if (ec) return Error::io_os(ec.value());
  auto listing = t.list_dir(remote);
  if (!listing) return std::move(listing).error();

  std::uint64_t total = 0;
  for (const auto& e : *listing) {
    if (filter.excludes(e.name, e.is_dir)) continue;
    if (e.is_dir && e.is_symlink) continue;  // links to folders are never followed
    auto local_path = local_child(local, e.name);
    if (!local_path) return std::move(local_path).error();
    if (e.special) {
      if (!callback(XferEvent::Skipped{*local_path, SPECIAL_SKIPPED})) return Error::cancelled();
      continue;
    }
    const std::string remote_path = remote_child(remote, e.name);
    if (e.is_dir) {
      auto sub = download_at(t, remote_path, *local_path, filter, mode, callback, run, depth + 1);
      if (!sub) return sub;
      total += *sub;
      continue;
    }
    bool skip = false;
    if (mode != ConflictMode::Overwrite) {
      if (auto existing = local_meta(*local_path, true))
        skip = mode == ConflictMode::SkipExisting || (existing->size == e.size && !is_newer(e.mtime, existing->mtime));
    }
    if (!callback(XferEvent::Found{e.size, skip})) return Error::cancelled();
    if (skip) continue;
    auto n = run(true, e.size, remote_path, *local_path, FileHint{{}, DownloadSource{e.size, e.mtime}});
    if (!n) return n;
    total += *n;
  }
  return total;
}

}  // namespace

Result<std::uint64_t> one_file(Transport& t, bool is_download, std::uint64_t size, const std::string& remote,
                               const fs::path& local, const XferCallback& callback, std::size_t slot,
                               const FileHint& hint) {
  if (!callback(XferEvent(XferEvent::FileStart{is_download, size, remote}, slot))) return Error::cancelled();
  const Progress progress = [&callback, slot](std::uint64_t done, std::uint64_t total) {
    return callback(XferEvent(XferEvent::Progress{done, total}, slot));
  };
  // A file of a folder job is never resumed: its part goes when it fails.
  auto n = is_download ? download_file(t, remote, local, progress, hint.source, false)
                       : t.upload_hinted(local, remote, progress, hint.target);
  if (!n) return n;
  if (!callback(XferEvent(XferEvent::FileDone{}, slot))) return Error::cancelled();
  return n;
}

Result<std::uint64_t> upload_walk(Transport& t, const fs::path& local, const std::string& remote, const Filter& filter,
                                  ConflictMode mode, const XferCallback& callback, const FileRunner& run) {
  return upload_at(t, local, remote, filter, mode, callback, run);
}

Result<std::uint64_t> download_walk(Transport& t, const std::string& remote, const fs::path& local,
                                    const Filter& filter, ConflictMode mode, const XferCallback& callback,
                                    const FileRunner& run) {
  return download_at(t, remote, local, filter, mode, callback, run, 0);
}

namespace {
FileRunner in_place(Transport& t, const XferCallback& callback) {
  return [&t, &callback](bool is_download, std::uint64_t size, const std::string& remote, const fs::path& local,
                         const FileHint& hint) {
    return one_file(t, is_download, size, remote, local, callback, 0, hint);
  };
}
}  // namespace

Result<std::uint64_t> upload_dir_opts(Transport& t, const fs::path& local, const std::string& remote,
                                      const Filter& filter, ConflictMode mode, const XferCallback& callback) {
  return upload_at(t, local, remote, filter, mode, callback, in_place(t, callback));
}

Result<std::uint64_t> download_dir_opts(Transport& t, const std::string& remote, const fs::path& local,
                                        const Filter& filter, ConflictMode mode, const XferCallback& callback) {
  return download_at(t, remote, local, filter, mode, callback, in_place(t, callback), 0);
}

}  // namespace varnel_core::ops
