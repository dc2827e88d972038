#include "ops/sync.hpp"

#include <unistd.h>

#include <functional>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "ops/remote_tree.hpp"

namespace varnel_core::ops {

namespace fs = std::filesystem;

namespace {

// The names of one side as the other side may hold them. Names are bytes: two names that are not
// UTF-8 are twins only when equal. A server that stores names as UTF-8 keeps one that is not in its
// repaired form, so a name that is not UTF-8 and a UTF-8 name equal to its repair are twins too.
class NameIndex {
 public:
  template <class Items, class NameOf>
  NameIndex(const Items& items, NameOf name_of) {
    for (const auto& i : items) {
      const std::string& n = name_of(i);
      exact_.insert(n);
      if (std::string r = lossy_utf8(n); r != n) raw_by_repair_.emplace(std::move(r), n);
    }
  }
  // The other side's name for `name`; none when it has none.
  const std::string* find(const std::string& name) const {
    if (auto it = exact_.find(name); it != exact_.end()) return &*it;
    const std::string repaired = lossy_utf8(name);
    if (repaired != name) {
      auto it = exact_.find(repaired);
      return it == exact_.end() ? nullptr : &*it;
    }
    auto it = raw_by_repair_.find(name);
    return it == raw_by_repair_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_set<std::string> exact_;
  std::unordered_map<std::string, std::string> raw_by_repair_;  // names that are not UTF-8
};

// Sync's actions on the one walk: a run copies what differs and counts the rest.
WalkActions run_actions(Transport& t, bool download, const XferCallback& callback, SyncStats& stats,
                        const Writes& writes, const FileFailed& failed) {
  WalkActions act;
  act.folder = [](const std::string&, bool) { return Status{}; };
  act.passed_over = [&callback](const fs::path& p, const std::string&, const std::string& why) -> Status {
    if (!callback(XferEvent::Skipped{p, why})) return Error::cancelled();
    return {};
  };
  act.file = [&t, download, &callback, &stats, &writes, &failed](const WalkFile& f) -> Status {
    if (!f.reason) {
      stats.skipped += 1;
      return {};
    }
    auto n = one_file(t, download, f.size, f.remote, f.local, callback, 0, f.hint, writes);
    if (!n && n.error().kind != ErrorKind::Cancelled && failed && failed(f, n.error())) return {};
    if (!n) return std::move(n).error();
    stats.copied += 1;
    stats.bytes += *n;
    return {};
  };
  return act;
}

// A plan records what a run would copy and create, and what it would pass over, changing nothing.
WalkActions plan_actions(SyncPlan& plan) {
  WalkActions act;
  act.folder = [&plan](const std::string& rel, bool missing) {
    if (missing) plan.dirs.push_back(rel);
    return Status{};
  };
  act.passed_over = [&plan](const fs::path& p, const std::string&, const std::string& why) {
    plan.notes.push_back(skipped_entry(p.string(), why).display());
    return Status{};
  };
  act.file = [&plan](const WalkFile& f) {
    if (f.reason) plan.items.push_back({f.rel, f.size, static_cast<std::uint8_t>(*f.reason)});
    return Status{};
  };
  return act;
}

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
  // A local folder that cannot be read says nothing of what it holds: the walk named it already.
  auto local_entries = read_local_dir(local);
  if (!local_entries) return;
  const NameIndex local_names(*local_entries, [](const LocalEntry& l) -> const std::string& { return l.raw; });
  for (const auto& e : *listing) {
    if (filter.excludes_any(e.name)) continue;
    auto local_path = local_child(local, e.name);
    if (!local_path) continue;  // never delete what cannot be compared safely
    const std::string remote_path = remote_child(remote, e.name);
    const std::string rel = rel_path(prefix, e.name);
    if (const std::string* raw = local_names.find(e.name)) local_path = local / *raw;
    // What the walk passed over (a link to a folder, a dangling link, a pipe, what cannot be read)
    // keeps its server copy whole.
    const LocalSource counterpart = local_source(*local_path);
    if (counterpart.kind == LocalSource::Kind::PassedOver) continue;
    if (!e.is_dir || e.is_symlink) {
      if (complete && counterpart.kind == LocalSource::Kind::Gone)
        visit({Extraneous::Kind::RemoteFile, {}, remote_path, rel});
    } else if (counterpart.kind == LocalSource::Kind::Folder) {
      if (depth < MAX_DEPTH) find_extraneous(t, *local_path, remote_path, false, filter, rel, depth + 1, visit, note);
    } else if (complete) {
      visit({Extraneous::Kind::RemoteDir, {}, remote_path, rel});
    }
  }
}

}  // namespace

Status sync_inner(Transport& t, const fs::path& local, const std::string& remote, bool download, const Filter& filter,
                  const XferCallback& callback, SyncStats& stats, const Writes& writes, const FileFailed& failed) {
  return walk_tree(t, local, remote, WalkSpec{download, filter, ConflictMode::OnlyNewer, true},
                   run_actions(t, download, callback, stats, writes, failed));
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
  // Below a prefix the walk's relative paths continue it.
  SyncPlan found;
  VARNEL_TRY(
      walk_tree(t, local, remote, WalkSpec{download, filter, ConflictMode::OnlyNewer, false}, plan_actions(found)));
  for (auto& i : found.items) plan.items.push_back({rel_path(prefix, i.rel), i.size, i.reason});
  for (auto& d : found.dirs) plan.dirs.push_back(rel_path(prefix, d));
  for (auto& n : found.notes) plan.notes.push_back(std::move(n));
  return {};
}

Result<SyncStats> sync(Transport& t, const fs::path& local, const std::string& remote, bool download, bool mirror,
                       const std::string& masks, const XferCallback& callback, const Writes& writes) {
  const Filter filter = Filter::parse(masks);
  SyncStats stats;
  VARNEL_TRY(sync_inner(t, local, remote, download, filter, callback, stats, writes));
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
