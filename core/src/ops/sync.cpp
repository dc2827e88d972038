#include "ops/sync.hpp"

#include <unistd.h>

#include <functional>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "ops/remote_tree.hpp"

namespace varnel_core::ops {

namespace fs = std::filesystem;

namespace {

std::string rel_path(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

const Entry* file_target(const std::vector<Entry>& listing, const std::string& name) {
  for (const auto& e : listing) {
    if (!e.is_dir && e.name == name) return &e;
  }
  return nullptr;
}

// The names of one side as the other side may hold them: a server that stores names as UTF-8
// keeps one that is not in its repaired form. Mirror deletes spare a name found here either way.
class NameIndex {
 public:
  template <class Items, class NameOf>
  NameIndex(const Items& items, NameOf name_of) {
    for (const auto& i : items) names_.emplace(lossy_utf8(name_of(i)), name_of(i));
  }
  // The other side's name for `name`, exact or repaired; none when it has none.
  const std::string* find(const std::string& name) const {
    auto it = names_.find(lossy_utf8(name));
    return it == names_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string, std::string> names_;
};

bool has_folder(const std::vector<Entry>& listing, const std::string& name) {
  for (const auto& e : listing) {
    if (e.is_dir && e.name == name) return true;
  }
  return false;
}

// Counts one transferred file into the statistics.
Status copy_counted(Transport& t, bool download, std::uint64_t size, const std::string& remote, const fs::path& local,
                    const XferCallback& callback, SyncStats& stats) {
  auto n = one_file(t, download, size, remote, local, callback);
  if (!n) return std::move(n).error();
  stats.copied += 1;
  stats.bytes += *n;
  return {};
}

// Why an upload would send a local file over `target` (the same-named remote file, or none):
// 0 missing, 1 size differs, 2 newer; nothing when it is unchanged.
std::optional<std::uint8_t> upload_reason(const Entry* target, const LocalMeta& meta) {
  if (!target) return 0;
  if (target->size != meta.size) return 1;
  if (is_newer(meta.mtime, target->mtime)) return 2;
  return std::nullopt;
}

// The one upload walk behind a run and its plan; the action decides what happens at each remote
// folder, at each folder the remote side lacks and at each file.
template <class Action>
Status walk_up(Transport& t, const fs::path& local, const std::string& remote, const Filter& filter,
               const std::string& prefix, Action& action) {
  action.enter(t, remote);
  std::vector<Entry> listing;
  if (auto l = t.list_dir(remote)) listing = std::move(*l);
  auto entries = read_local_dir(local);
  if (!entries) return std::move(entries).error();
  for (const auto& e : *entries) {
    if (filter.excludes(e.name, e.is_dir)) continue;
    const fs::path local_path = local / e.raw;
    const std::string remote_path = remote_child(remote, e.name);
    const std::string rel = rel_path(prefix, e.name);
    if (e.is_dir) {
      if (!has_folder(listing, e.name)) action.missing_folder(rel);
      VARNEL_TRY(walk_up(t, local_path, remote_path, filter, rel, action));
      continue;
    }
    if (e.is_link) {
      if (auto why = unreadable_link(local_path)) {
        VARNEL_TRY(action.skipped(local_path, std::move(*why)));
        continue;
      }
    }
    auto meta = local_meta(local_path, false);
    if (!meta) return std::move(meta).error();
    VARNEL_TRY(
        action.file(t, local_path, remote_path, rel, meta->size, upload_reason(file_target(listing, e.name), *meta)));
  }
  return {};
}

// A run: creates every remote folder, skips unchanged files and sends the others.
struct UploadRun {
  const XferCallback& callback;
  SyncStats& stats;

  void enter(Transport& t, const std::string& remote) { (void)t.mkdir(remote); }
  void missing_folder(const std::string&) {}
  Status skipped(const fs::path& local, std::string why) {
    if (!callback(XferEvent::Skipped{local, std::move(why)})) return Error::cancelled();
    return {};
  }
  Status file(Transport& t, const fs::path& local, const std::string& remote, const std::string&, std::uint64_t size,
              std::optional<std::uint8_t> reason) {
    if (!reason) {
      stats.skipped += 1;
      return {};
    }
    return copy_counted(t, false, size, remote, local, callback, stats);
  }
};

// A plan: records what a run would send and create, changing nothing.
struct UploadPlan {
  SyncPlan& plan;

  void enter(Transport&, const std::string&) {}
  void missing_folder(const std::string& rel) { plan.dirs.push_back(rel); }
  Status skipped(const fs::path&, const std::string&) { return {}; }  // a run would not send it
  Status file(Transport&, const fs::path&, const std::string&, const std::string& rel, std::uint64_t size,
              std::optional<std::uint8_t> reason) {
    if (reason) plan.items.push_back({rel, size, *reason});
    return {};
  }
};

// Why a download would write a remote file over `existing` (the same-named local path, if any):
// 0 missing, 1 size differs, 2 newer; nothing when it is unchanged.
std::optional<std::uint8_t> download_reason(const Entry& source, const Result<LocalMeta>& existing) {
  if (!existing) return 0;
  if (existing->size != source.size) return 1;
  if (is_newer(source.mtime, existing->mtime)) return 2;
  return std::nullopt;
}

// The one download walk behind a run and its plan, as walk_up is for uploads.
template <class Action>
Status walk_down(Transport& t, const fs::path& local, const std::string& remote, const Filter& filter,
                 const std::string& prefix, Action& action, int depth) {
  if (depth > MAX_DEPTH) return too_deep();
  VARNEL_TRY(action.enter(local));
  auto listing = t.list_dir(remote);
  if (!listing) return std::move(listing).error();
  for (const auto& e : *listing) {
    if (filter.excludes(e.name, e.is_dir)) continue;
    if (e.is_dir && e.is_symlink) continue;
    auto local_path = local_child(local, e.name);
    if (!local_path) return std::move(local_path).error();
    if (e.special) {
      VARNEL_TRY(action.skipped(*local_path, SPECIAL_SKIPPED));
      continue;
    }
    const std::string remote_path = remote_child(remote, e.name);
    const std::string rel = rel_path(prefix, e.name);
    auto existing = local_meta(*local_path, true);
    if (e.is_dir) {
      if (!existing || !existing->is_dir) action.missing_folder(rel);
      VARNEL_TRY(walk_down(t, *local_path, remote_path, filter, rel, action, depth + 1));
      continue;
    }
    VARNEL_TRY(action.file(t, e, remote_path, *local_path, rel, download_reason(e, existing)));
  }
  return {};
}

// A run: creates every local folder, skips unchanged files and fetches the others.
struct DownloadRun {
  const XferCallback& callback;
  SyncStats& stats;

  Status enter(const fs::path& local) {
    std::error_code ec;
    fs::create_directories(local, ec);
    if (ec) return Error::io_os(ec.value());
    return {};
  }
  void missing_folder(const std::string&) {}
  Status skipped(const fs::path& local, std::string why) {
    if (!callback(XferEvent::Skipped{local, std::move(why)})) return Error::cancelled();
    return {};
  }
  Status file(Transport& t, const Entry& e, const std::string& remote, const fs::path& local, const std::string&,
              std::optional<std::uint8_t> reason) {
    if (!reason) {
      stats.skipped += 1;
      return {};
    }
    return copy_counted(t, true, e.size, remote, local, callback, stats);
  }
};

// A plan: records what a run would fetch and create, changing nothing.
struct DownloadPlan {
  SyncPlan& plan;

  Status enter(const fs::path&) { return {}; }
  void missing_folder(const std::string& rel) { plan.dirs.push_back(rel); }
  Status skipped(const fs::path&, const std::string&) { return {}; }  // a run would not fetch it
  Status file(Transport&, const Entry& e, const std::string&, const fs::path&, const std::string& rel,
              std::optional<std::uint8_t> reason) {
    if (reason) plan.items.push_back({rel, e.size, *reason});
    return {};
  }
};

// One entry that a mirror pass removes.
struct Extraneous {
  enum class Kind { LocalDir, LocalFile, RemoteDir, RemoteFile } kind;
  fs::path local;
  std::string remote;
  std::string rel;
};
using ExtraneousVisitor = std::function<void(const Extraneous&)>;
// Receives the note of each folder where deletes were held back.
using NoteVisitor = std::function<void(std::string note)>;

// The one walk behind both the mirror deletes and their preview, so the preview never shows
// less than the run does. Failures to list or read mean there is nothing to delete there. A
// listing that left entries out deletes nothing at its level either: what it lacks may be there.
void find_extraneous(Transport& t, const fs::path& local, const std::string& remote, bool download,
                     const Filter& filter, const std::string& prefix, int depth, const ExtraneousVisitor& visit,
                     const NoteVisitor& note) {
  auto listing = t.list_dir(remote);
  if (!listing) return;
  const bool complete = t.last_listing_complete();
  if (!complete) note(incomplete_listing_note(remote));
  if (download) {
    if (!complete) return;
    // Only the local folder's own entries: folders on both sides are not entered.
    const NameIndex remote_names(*listing, [](const Entry& r) -> const std::string& { return r.name; });
    for (const auto& e : read_local_dir_lenient(local)) {
      if (filter.excludes_any(e.name) || remote_names.find(e.name)) continue;
      const auto kind = e.is_dir ? Extraneous::Kind::LocalDir : Extraneous::Kind::LocalFile;
      visit({kind, local / e.raw, {}, rel_path(prefix, e.name)});
    }
    return;
  }
  const NameIndex local_names(read_local_dir_lenient(local),
                              [](const LocalEntry& l) -> const std::string& { return l.raw; });
  for (const auto& e : *listing) {
    if (filter.excludes_any(e.name)) continue;
    auto local_path = local_child(local, e.name);
    if (!local_path) continue;  // never delete what cannot be compared safely
    const std::string remote_path = remote_child(remote, e.name);
    const std::string rel = rel_path(prefix, e.name);
    LocalPresence counterpart = local_presence(*local_path, true);
    if (counterpart.kind == LocalPresence::Kind::Gone) {
      if (const std::string* raw = local_names.find(e.name)) {
        local_path = local / *raw;
        counterpart = local_presence(*local_path, true);
      }
    }
    if (counterpart.kind == LocalPresence::Kind::Unknown) continue;  // unreadable is not gone
    if (!e.is_dir || e.is_symlink) {
      if (complete && counterpart.kind == LocalPresence::Kind::Gone)
        visit({Extraneous::Kind::RemoteFile, {}, remote_path, rel});
    } else if (counterpart.kind == LocalPresence::Kind::Folder) {
      if (depth < MAX_DEPTH) find_extraneous(t, *local_path, remote_path, false, filter, rel, depth + 1, visit, note);
    } else if (complete) {
      visit({Extraneous::Kind::RemoteDir, {}, remote_path, rel});
    }
  }
}

}  // namespace

Status sync_inner(Transport& t, const fs::path& local, const std::string& remote, bool download, const Filter& filter,
                  const XferCallback& callback, SyncStats& stats) {
  if (download) {
    DownloadRun run{callback, stats};
    return walk_down(t, local, remote, filter, {}, run, 0);
  }
  UploadRun run{callback, stats};
  return walk_up(t, local, remote, filter, {}, run);
}

Status delete_extraneous(Transport& t, const fs::path& local, const std::string& remote, bool download,
                         const Filter& filter, const XferCallback& callback) {
  std::vector<std::string> notes;
  if (!download) {
    (void)remove_extraneous(t, local, remote, filter, {}, notes);
  } else {
    const auto remove_local = [](const Extraneous& x) {
      std::error_code ec;
      if (x.kind == Extraneous::Kind::LocalDir)
        fs::remove_all(x.local, ec);
      else
        (void)::unlink(x.local.c_str());
    };
    find_extraneous(t, local, remote, true, filter, {}, 0, remove_local,
                    [&notes](std::string n) { notes.push_back(std::move(n)); });
  }
  for (auto& n : notes)
    if (callback && !callback(XferEvent::Note{std::move(n)})) return Error::cancelled();
  return {};
}

std::vector<std::string> remove_extraneous(Transport& t, const fs::path& local, const std::string& remote,
                                           const Filter& filter, const std::string& prefix,
                                           std::vector<std::string>& notes) {
  std::vector<std::string> removed;
  const auto remove_remote = [&](const Extraneous& x) {
    const bool ok = x.kind == Extraneous::Kind::RemoteDir ? static_cast<bool>(remove_dir_all(t, x.remote))
                                                          : static_cast<bool>(t.remove_file(x.remote));
    if (ok) removed.push_back(x.rel);
  };
  find_extraneous(t, local, remote, false, filter, prefix, 0, remove_remote,
                  [&notes](std::string n) { notes.push_back(std::move(n)); });
  return removed;
}

Status plan_inner(Transport& t, const fs::path& local, const std::string& remote, bool download, const Filter& filter,
                  const std::string& prefix, SyncPlan& plan) {
  if (download) {
    DownloadPlan action{plan};
    return walk_down(t, local, remote, filter, prefix, action, 0);
  }
  UploadPlan action{plan};
  return walk_up(t, local, remote, filter, prefix, action);
}

Result<SyncStats> sync(Transport& t, const fs::path& local, const std::string& remote, bool download, bool mirror,
                       const std::string& masks, const XferCallback& callback) {
  const Filter filter = Filter::parse(masks);
  SyncStats stats;
  VARNEL_TRY(sync_inner(t, local, remote, download, filter, callback, stats));
  if (mirror) VARNEL_TRY(delete_extraneous(t, local, remote, download, filter, callback));
  return stats;
}

Result<SyncPlan> plan(Transport& t, const fs::path& local, const std::string& remote, bool download, bool mirror,
                      const std::string& masks) {
  const Filter filter = Filter::parse(masks);
  SyncPlan out;
  VARNEL_TRY(plan_inner(t, local, remote, download, filter, {}, out));
  if (mirror) {
    find_extraneous(
        t, local, remote, download, filter, {}, 0, [&out](const Extraneous& x) { out.deletes.push_back(x.rel); },
        [&out](std::string n) { out.notes.push_back(std::move(n)); });
  }
  return out;
}

}  // namespace varnel_core::ops
