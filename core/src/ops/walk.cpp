/*
 * Walks a folder tree depth first, from local to remote or back, and decides for the files it
 * finds whether they should move; the copying itself is left to the caller's actions. walk_tree
 * starts a recursion that reads a source folder, tells of it, creates and lists its counterpart,
 * then filters and classifies the entries before handing files on with a reason and a hint. The
 * decision rests on needs_move and source_is_newer, which file_needs_move also uses for a single
 * file outside a walk. An error returned by an action or a lost listing of the start ends the
 * walk, while unreadable entries further down are passed over.
 */
#include "ops/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>

#include "lib/handles.hpp"

namespace varnel_core::ops {

namespace fs = std::filesystem;

Error too_deep() {
  return Error::protocol("folders are nested more than " + std::to_string(MAX_DEPTH) + " levels deep");
}

// An empty folder counts as the root: both "" and "/" with "a" give "/a", while "/x" gives "/x/a".
std::string remote_child(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool source_is_newer(FileTime source, FileTime target) {
  if (!source.at || !target.at) return false;
  // With steps of 1 the margin is 2, so 103 is newer than 100 but 102 is not; with a step of 60 on
  // either side it takes 161.
  const std::int64_t margin = std::max<std::int64_t>({2, source.step, target.step});
  // source > target + margin without overflow at the ends of the range.
  if (*target.at > std::numeric_limits<std::int64_t>::max() - margin) return false;
  return *source.at > *target.at + margin;
}

// A "/" must be refused because joining an absolute name would replace `dir` altogether, and a NUL
// because system calls would read the path only up to it.
Result<fs::path> local_child(const fs::path& dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    std::string shown;
    // A NUL is spelled out as a backslash and a zero, so the message is not cut short when it is
    // shown as a C string.
    for (char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return Error::protocol("refusing the unsafe file name \"" + shown + "\" from the server");
  }
  return dir / name;
}

namespace {

// Answers the entries read before a failure, and the failure's errno (0 when none).
std::vector<LocalEntry> read_entries(const fs::path& dir, int& err) {
  std::vector<LocalEntry> out;
  err = 0;
  UniqueDir d(::opendir(dir.c_str()));
  if (!d) {
    err = errno;
    return out;
  }
  for (;;) {
    // readdir answers null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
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
      // Of unknown type it counts as a file, which the walk looks at again before copying.
      struct stat st {};
      // The link itself is looked at, not its target, so the flags mean the same as those taken
      // from d_type.
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        is_dir = S_ISDIR(st.st_mode);
        is_link = S_ISLNK(st.st_mode);
      }
    }
    out.push_back({raw, raw, is_dir, is_link});
  }
}

}  // namespace

// A failure halfway through discards the entries already read, so a caller never takes a partial
// listing for a whole one.
Result<std::vector<LocalEntry>> read_local_dir(const fs::path& dir) {
  int err = 0;
  auto entries = read_entries(dir, err);
  if (err != 0) return Error::io(dir.string() + ": " + os_error_text(err));
  return entries;
}

// The error is dropped: the caller cannot tell an empty folder from an unreadable one, and a
// failure halfway still gives the entries read until then.
std::vector<LocalEntry> read_local_dir_lenient(const fs::path& dir) {
  int err = 0;
  return read_entries(dir, err);
}

Result<LocalMeta> local_meta(const fs::path& p, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return Error::io_os(errno);
  LocalMeta m;
  m.size = static_cast<std::uint64_t>(st.st_size);
  // A negative time stays unknown, which source_is_newer never counts as newer; 0 is a known time.
  if (st.st_mtim.tv_sec >= 0) m.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  m.is_dir = S_ISDIR(st.st_mode);
  return m;
}

namespace {

// ENOTDIR means that a parent in the path is not a folder, so nothing can exist below it.
bool means_gone(int err) { return err == ENOENT || err == ENOTDIR; }

// Whatever is not a folder counts as a File here, also a device or a link that was not followed.
LocalPresence presence_of(const struct stat& st, bool is_link) {
  return {S_ISDIR(st.st_mode) ? LocalPresence::Kind::Folder : LocalPresence::Kind::File, is_link, 0};
}

}  // namespace

LocalPresence local_presence(const fs::path& p, bool follow_links) {
  struct stat own {};
  if (::lstat(p.c_str(), &own) != 0) {
    // errno is copied at once, before another call can change it.
    const int err = errno;
    if (means_gone(err)) return {};
    return {LocalPresence::Kind::Unknown, false, err};
  }
  const bool is_link = S_ISLNK(own.st_mode);
  // Only a link that is to be followed needs the second look below.
  if (!follow_links || !is_link) return presence_of(own, is_link);
  struct stat target {};
  if (::stat(p.c_str(), &target) == 0) return presence_of(target, true);
  const int err = errno;
  // The link itself is there although its target is not.
  if (means_gone(err)) return {LocalPresence::Kind::File, true, 0};
  return {LocalPresence::Kind::Unknown, true, err};
}

LocalSource local_source(const fs::path& p) {
  LocalSource out;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    const int err = errno;
    if (means_gone(err)) return out;
    out.kind = LocalSource::Kind::PassedOver;
    out.why = "skipped, it cannot be read: " + os_error_text(err);
    return out;
  }
  out.is_link = S_ISLNK(st.st_mode);
  // This stat overwrites `st` with the target's data, so is_link has to be taken before it and the
  // tests below speak of the target. A link without a target ends here as PassedOver, not as Gone.
  if (out.is_link && ::stat(p.c_str(), &st) != 0) {
    out.kind = LocalSource::Kind::PassedOver;
    out.why = "skipped, the link's target cannot be read: " + os_error_text(errno);
    return out;
  }
  if (S_ISDIR(st.st_mode) && !out.is_link) {
    out.kind = LocalSource::Kind::Folder;
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = LocalSource::Kind::PassedOver;
    out.why = FOLDER_LINK_SKIPPED;
  } else if (!S_ISREG(st.st_mode)) {
    out.kind = LocalSource::Kind::PassedOver;
    out.why = SPECIAL_SKIPPED;
  } else if (::faccessat(AT_FDCWD, p.c_str(), R_OK, AT_EACCESS) != 0) {
    // AT_EACCESS asks with the effective user and group, the ones that opening the file would use;
    // links are followed here too.
    out.kind = LocalSource::Kind::PassedOver;
    out.why = "skipped, it cannot be read: " + os_error_text(errno);
  } else {
    out.kind = LocalSource::Kind::File;
    out.meta.size = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) out.meta.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  }
  return out;
}

std::optional<MoveReason> needs_move(ConflictMode mode, std::uint64_t size, FileTime time,
                                     const std::optional<TargetFile>& target) {
  // A missing target moves in every mode, before sizes or times are looked at.
  if (!target) return MoveReason::Missing;
  switch (mode) {
    case ConflictMode::SkipExisting: return std::nullopt;
    case ConflictMode::Overwrite:
      // Overwrite moves the file in any case; size and time only choose the reason that is told.
      if (target->size != size) return MoveReason::SizeDiffers;
      return source_is_newer(time, target->time) ? MoveReason::Newer : MoveReason::Overwrite;
    case ConflictMode::OnlyNewer:
      if (source_is_newer(time, target->time)) return MoveReason::Newer;
      return std::nullopt;
    case ConflictMode::Sync:
      // With 10 bytes against 12 the file moves unless the target is clearly newer. Unknown times
      // do not hold it back, since source_is_newer then answers false.
      if (target->size != size && !source_is_newer(target->time, time)) return MoveReason::SizeDiffers;
      if (source_is_newer(time, target->time)) return MoveReason::Newer;
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// The other modes never let a time decide whether a file moves, so they need no extra request to
// the server.
bool compares_times(ConflictMode mode) { return mode == ConflictMode::OnlyNewer || mode == ConflictMode::Sync; }

// A listing's time too coarse to tell two times apart (an FTP listing's minute or day) is asked of
// the server once more for that file (MDTM answers seconds); the listing decides where it can.
FileTime exact_remote_time(Transport& t, const std::string& remote, FileTime listed, FileTime other) {
  // Up to a step of 2 the fixed margin of source_is_newer already covers the coarseness, and with
  // a time unknown on either side there is nothing to compare.
  if (listed.step <= 2 || !listed.at || !other.at) return listed;
  const std::int64_t gap = *listed.at > *other.at ? *listed.at - *other.at : *other.at - *listed.at;
  // With a step of 60, times 30 seconds apart are asked for again, while a gap of 63 is decided by
  // the listing.
  if (gap > listed.step + 2) return listed;
  auto st = t.stat_file(remote);
  // A server that cannot answer costs only precision: the listed time stands.
  if (!st || !st->mtime) return listed;
  return {st->mtime, st->mtime_step};
}

// needs_move with the remote side's time made exact where its listing could not decide.
std::optional<MoveReason> remote_needs_move(Transport& t, ConflictMode mode, const std::string& remote, bool download,
                                            std::uint64_t size, FileTime source, std::optional<TargetFile> target) {
  // Without a target the answer is Missing whatever the times are, so no request is made. `source`
  // and `target` are copies, and the refined time stays within this function.
  if (target && compares_times(mode)) {
    if (download)
      source = exact_remote_time(t, remote, source, target->time);
    else
      target->time = exact_remote_time(t, remote, target->time, source);
  }
  return needs_move(mode, size, source, target);
}

}  // namespace

Result<std::optional<MoveReason>> file_needs_move(Transport& t, const fs::path& local, const std::string& remote,
                                                  bool download, ConflictMode mode) {
  if (mode == ConflictMode::Overwrite) return std::optional<MoveReason>(MoveReason::Overwrite);
  const auto [dir, name] = split_remote(remote);
  auto listing = t.list_dir(dir);
  if (!listing) return std::move(listing).error();
  // Points into `listing`, which has to stay alive and unchanged while it is used.
  const Entry* listed = nullptr;
  for (const auto& e : *listing)
    if (!e.is_dir && e.name == name) listed = &e;
  if (download) {
    // A missing source is an error for a download; for an upload the same gap only means that
    // there is no target yet.
    if (!listed) return Error::protocol(remote + ": not found");
    Entry source = *listed;
    // A link counts as the file it points to, as in the walk.
    if (source.is_symlink) {
      auto st = t.stat_file(remote);
      // When the stat fails, the size and time of the listing stand.
      if (st) source.size = st->size, source.mtime = st->mtime, source.mtime_step = st->mtime_step;
    }
    auto existing = local_meta(local, true);
    std::optional<TargetFile> target;
    if (existing) target = TargetFile{existing->size, {existing->mtime, 1}};
    return remote_needs_move(t, mode, remote, true, source.size, {source.mtime, source.mtime_step}, target);
  }
  auto source = local_meta(local, true);
  if (!source) return Error::io(local.string() + ": " + source.error().text);
  std::optional<TargetFile> target;
  if (listed) target = TargetFile{listed->size, {listed->mtime, listed->mtime_step}};
  return remote_needs_move(t, mode, remote, false, source->size, {source->mtime, 1}, target);
}

// The start has an empty prefix, so its entries get "a" rather than "/a", and those below get
// "a/b".
std::string rel_path(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

// The pointer is valid only as long as the listing is neither changed nor destroyed.
const Entry* file_target(const std::vector<Entry>& listing, const std::string& name) {
  for (const auto& e : listing) {
    if (!e.is_dir && e.name == name) return &e;
  }
  return nullptr;
}

namespace {

// Folders count too: an upload's target name is free only when nothing at all bears it.
bool has_name(const std::vector<Entry>& listing, const std::string& name) {
  for (const auto& e : listing)
    if (e.name == name) return true;
  return false;
}

bool has_folder(const std::vector<Entry>& listing, const std::string& name) {
  for (const auto& e : listing)
    if (e.is_dir && e.name == name) return true;
  return false;
}

// Holds what stays the same during the recursion; the state of a single folder lives in the
// parameters and locals of up and down. The references must outlive the walk.
struct Walk {
  Transport& t;
  const WalkSpec& spec;
  const WalkActions& act;

  // One local folder into its remote counterpart; `missing`: the remote side has no such folder.
  Status up(const fs::path& local, const std::string& remote, const std::string& prefix, int depth, bool missing) {
    // The start is depth 0, so a folder at level 1000 is still read and one at 1001 ends the whole
    // walk with an error.
    if (depth > MAX_DEPTH) return too_deep();
    auto entries = read_local_dir(local);
    if (!entries) {
      if (depth == 0) return std::move(entries).error();
      return act.passed_over(local, prefix, "skipped, the folder cannot be read: " + entries.error().text);
    }
    // Told only after the folder was read, so an unreadable one is reported as passed over and not
    // as a folder as well. The start is never told.
    if (depth > 0) VARNEL_TRY(act.folder(prefix, missing));
    // It may exist; the first upload into it reports a real problem. Some servers (S3) also answer
    // yes for a folder that was there, so only the uploads' hints rely on it, never the overwrite rule.
    const bool made = spec.change && t.mkdir(remote).ok();
    // Stays empty in Overwrite mode or when listing fails; the files then have no target and come
    // out as Missing.
    std::vector<Entry> listing;
    bool listed = false;
    if (spec.mode != ConflictMode::Overwrite) {
      auto l = t.list_dir(remote);
      listed = l.ok();
      if (l) listing = std::move(*l);
    }
    // An absent name proves something only if the listing succeeded or the folder was just made.
    // With neither, the hint below does not claim that the target is free.
    const bool known = listed || made;
    for (const auto& e : *entries) {
      // Filtered before anything is looked up, so a masked folder is not entered and nothing below
      // it is told.
      if (spec.filter.excludes(e.name, e.is_dir)) {
        if (act.masked) VARNEL_TRY(act.masked(rel_path(prefix, e.name), e.is_dir));
        continue;
      }
      const fs::path local_path = local / e.raw;
      const std::string remote_path = remote_child(remote, e.name);
      const std::string rel = rel_path(prefix, e.name);
      // Looks at the entry afresh, because it may have changed or gone since the folder was read,
      // and follows links to files.
      const LocalSource src = local_source(local_path);
      switch (src.kind) {
        case LocalSource::Kind::Gone: VARNEL_TRY(act.passed_over(local_path, rel, GONE_SKIPPED)); continue;
        case LocalSource::Kind::PassedOver: VARNEL_TRY(act.passed_over(local_path, rel, src.why)); continue;
        case LocalSource::Kind::Folder:
          // Without a listing the folder counts as missing.
          VARNEL_TRY(up(local_path, remote_path, rel, depth + 1, !listed || !has_folder(listing, e.name)));
          continue;
        case LocalSource::Kind::File: break;
      }
      std::optional<TargetFile> target;
      if (const Entry* f = file_target(listing, e.name)) target = TargetFile{f->size, {f->mtime, f->mtime_step}};
      // Told for files that stay as well, with an empty reason; the action has to check it. Local
      // times have a step of 1.
      VARNEL_TRY(
          act.file({rel, local_path, remote_path, src.meta.size,
                    remote_needs_move(t, spec.mode, remote_path, false, src.meta.size, {src.meta.mtime, 1}, target),
                    FileHint{UploadTarget{known && !has_name(listing, e.name)}, {}}, src.meta.mtime, target}));
    }
    return {};
  }

  // What a listing says of a link that is not a folder: its target's size and time, or why it is
  // passed over. Servers that cannot tell (no stat) leave it to the copy.
  Result<std::optional<std::string>> follow_link(const std::string& remote, Entry& e) {
    // The outer result fails for errors that end the walk, such as a lost connection; inside it, a
    // text means pass over and nothing means go on with the copy.
    auto st = t.stat_file(remote);
    if (!st) {
      if (st.error().kind == ErrorKind::NotImplemented) return std::optional<std::string>();
      if (st.error().kind != ErrorKind::Protocol) return std::move(st).error();
      return std::optional<std::string>("skipped, the link's target cannot be read: " + st.error().display());
    }
    if (st->is_dir) return std::optional<std::string>(FOLDER_LINK_SKIPPED);
    // Written into the listing's entry, so the comparison and the hint in down see the target's
    // values instead of the link's own.
    e.size = st->size;
    e.mtime = st->mtime;
    e.mtime_step = st->mtime_step;
    return std::optional<std::string>();
  }

  Status down(const fs::path& local, const std::string& remote, const std::string& prefix, int depth, bool missing) {
    if (depth > MAX_DEPTH) return too_deep();
    auto listing = t.list_dir(remote);
    if (!listing) {
      // A folder the server refuses to list is passed over like an unreadable local one.
      if (depth == 0 || listing.error().kind != ErrorKind::Protocol) return std::move(listing).error();
      return act.passed_over(local, prefix, "skipped, the folder cannot be listed: " + listing.error().display());
    }
    if (depth > 0) VARNEL_TRY(act.folder(prefix, missing));
    // Has to come before the entries, whose files are copied into this folder. Parents are created
    // as needed, and a folder that is already there is no error.
    if (spec.change) {
      std::error_code ec;
      fs::create_directories(local, ec);
      if (ec) return Error::io(local.string() + ": " + os_error_text(ec.value()));
    }
    for (auto& e : *listing) {
      if (spec.filter.excludes(e.name, e.is_dir)) {
        if (act.masked) VARNEL_TRY(act.masked(rel_path(prefix, e.name), e.is_dir));
        continue;
      }
      auto local_path = local_child(local, e.name);
      // A refused name ends the whole walk, not just this entry; a masked one never gets this far.
      if (!local_path) return std::move(local_path).error();
      const std::string remote_path = remote_child(remote, e.name);
      const std::string rel = rel_path(prefix, e.name);
      if (e.special) {
        VARNEL_TRY(act.passed_over(*local_path, rel, SPECIAL_SKIPPED));
        continue;
      }
      if (e.is_dir && e.is_symlink) {
        VARNEL_TRY(act.passed_over(*local_path, rel, FOLDER_LINK_SKIPPED));
        continue;
      }
      // Links are followed: a local link to a folder counts as that folder, and one without a
      // target as nothing there.
      auto existing = local_meta(*local_path, true);
      if (e.is_dir) {
        VARNEL_TRY(down(*local_path, remote_path, rel, depth + 1, !existing || !existing->is_dir));
        continue;
      }
      // Links known to lead to folders were passed over above; what is left points to a file or to
      // something the listing could not tell.
      if (e.is_symlink) {
        auto why = follow_link(remote_path, e);
        if (!why) return std::move(why).error();
        if (*why) {
          VARNEL_TRY(act.passed_over(*local_path, rel, **why));
          continue;
        }
      }
      std::optional<TargetFile> target;
      if (existing) target = TargetFile{existing->size, {existing->mtime, 1}};
      // The hint and mtime carry the time from the listing, or from follow_link for a link; a time
      // refined for the comparison is not written back.
      VARNEL_TRY(act.file({rel, *local_path, remote_path, e.size,
                           remote_needs_move(t, spec.mode, remote_path, true, e.size, {e.mtime, e.mtime_step}, target),
                           FileHint{{}, DownloadSource{e.size, e.mtime}}, e.mtime, target}));
    }
    return {};
  }
};

}  // namespace

Status walk_tree(Transport& t, const fs::path& local, const std::string& remote, const WalkSpec& spec,
                 const WalkActions& actions) {
  Walk w{t, spec, actions};
  // The start gets an empty prefix and depth 0, which makes its own read failure an error and
  // keeps it out of the folder events.
  return spec.download ? w.down(local, remote, {}, 0, false) : w.up(local, remote, {}, 0, false);
}

std::string incomplete_listing_note(const std::string& folder) {
  return "not deleted: listing of " + folder + " was incomplete";
}

Error skipped_entry(const std::string& shown, const std::string& why) { return Error::io(shown + ": " + why); }

}  // namespace varnel_core::ops
