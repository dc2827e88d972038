#include "ops/sync.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Sync's rule for one file: the walks' one "newer" comparison decides, and a file of another size
// moves too, unless its target is newer: that only a source the user lets win replaces.
std::optional<std::uint8_t> sync_reason(std::uint64_t size, std::optional<std::int64_t> mtime,
                                        const std::optional<TargetFile>& target) {
  if (!target) return 0;
  if (size != target->size) return is_newer(target->mtime, mtime) ? REPLACES_NEWER : 1;
  if (is_newer(mtime, target->mtime)) return 2;
  return std::nullopt;
}

Seen seen_of(const std::optional<TargetFile>& target) {
  if (!target) return {};
  return {true, target->size, target->mtime};
}

// A local entry itself (links not followed), as a planned delete records and checks it.
struct LocalItself {
  Seen seen;
  bool is_dir = false;
  bool is_link = false;
};
LocalItself local_itself(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  LocalItself out;
  out.seen = {true, static_cast<std::uint64_t>(st.st_size), std::nullopt};
  if (st.st_mtim.tv_sec >= 0) out.seen.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  out.is_dir = S_ISDIR(st.st_mode);
  out.is_link = S_ISLNK(st.st_mode);
  return out;
}

// Sync's actions on the one walk: a run copies what differs and counts the rest. Without a plan
// nobody chose to let the source win, so a newer target stays.
WalkActions run_actions(Transport& t, bool download, const XferCallback& callback, SyncStats& stats,
                        const Writes& writes, const FileFailed& failed) {
  WalkActions act;
  act.folder = [](const std::string&, bool) { return Status{}; };
  act.passed_over = [&callback](const fs::path& p, const std::string&, const std::string& why) -> Status {
    if (!callback(XferEvent::Skipped{p, why})) return Error::cancelled();
    return {};
  };
  act.file = [&t, download, &callback, &stats, &writes, &failed](const WalkFile& f) -> Status {
    const auto reason = sync_reason(f.size, f.mtime, f.target);
    if (!reason || *reason == REPLACES_NEWER) {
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
    if (const auto reason = sync_reason(f.size, f.mtime, f.target))
      plan.items.push_back({f.rel, f.size, *reason, Seen{true, f.size, f.mtime}, seen_of(f.target)});
    else
      plan.unchanged += 1;
    return Status{};
  };
  return act;
}

// One entry that a mirror pass removes.
struct Extraneous {
  enum class Kind { LocalDir, LocalFile, RemoteDir, RemoteFile } kind;
  fs::path local;  // download: the entry; upload: its local counterpart, which is missing
  std::string remote;
  std::string rel;
  const Entry* entry = nullptr;  // upload: the listing's entry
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
        visit({Extraneous::Kind::RemoteFile, *local_path, remote_path, rel, &e});
    } else if (counterpart.kind == LocalSource::Kind::Folder) {
      if (depth < MAX_DEPTH) find_extraneous(t, *local_path, remote_path, false, filter, rel, depth + 1, visit, note);
    } else if (complete) {
      visit({Extraneous::Kind::RemoteDir, *local_path, remote_path, rel, &e});
    }
  }
}

// What a planned delete of a server folder removes: what the folder held when it was planned.
void record_remote(Transport& t, const std::string& path, const std::string& rel, int depth,
                   std::vector<DeleteStep>& steps) {
  if (depth < MAX_DEPTH) {
    if (auto listing = t.list_dir(path)) {
      for (const auto& e : *listing) {
        const std::string child = rel_path(rel, e.name);
        if (e.is_dir && !e.is_symlink)
          record_remote(t, remote_child(path, e.name), child, depth + 1, steps);
        else
          steps.push_back({child, false, e.is_symlink, Seen{true, e.size, e.mtime}});
      }
    }
  }
  steps.push_back({rel, true, false, {}});
}

void record_local(const fs::path& path, const std::string& rel, int depth, std::vector<DeleteStep>& steps) {
  const LocalItself it = local_itself(path);
  if (!it.is_dir) {
    steps.push_back({rel, false, it.is_link, it.seen});
    return;
  }
  if (depth < MAX_DEPTH)
    for (const auto& e : read_local_dir_lenient(path))
      record_local(path / e.raw, rel_path(rel, e.name), depth + 1, steps);
  steps.push_back({rel, true, false, {}});
}

PlannedDelete planned_delete(Transport& t, const Extraneous& x) {
  PlannedDelete d{x.rel, {}, {}};
  switch (x.kind) {
    case Extraneous::Kind::RemoteFile:
      d.steps.push_back({x.rel, false, x.entry->is_symlink, Seen{true, x.entry->size, x.entry->mtime}});
      d.counterpart = x.local;
      break;
    case Extraneous::Kind::RemoteDir:
      record_remote(t, x.remote, x.rel, 0, d.steps);
      d.counterpart = x.local;
      break;
    case Extraneous::Kind::LocalDir:
    case Extraneous::Kind::LocalFile: record_local(x.local, x.rel, 0, d.steps); break;
  }
  return d;
}

std::pair<std::string, std::string> split_rel(const std::string& rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// The server folders on a run's way, each listed once when first needed: the plan's order is the
// walk's, depth first, so a folder left is never needed again.
class Listings {
 public:
  struct Listing {
    std::vector<Entry> entries;
    bool complete = false;
  };
  Listings(Transport& t, const std::string& root) : t_(t), root_(root) {}

  // None when the folder cannot be listed.
  const Listing* of(const std::string& rel) {
    while (!open_.empty() && !within(rel, open_.back().first)) open_.pop_back();
    if (open_.empty() || open_.back().first != rel) {
      std::optional<Listing> got;
      if (auto l = t_.list_dir(rel.empty() ? root_ : remote_child(root_, rel)))
        got = Listing{std::move(*l), t_.last_listing_complete()};
      open_.emplace_back(rel, std::move(got));
    }
    const auto& back = open_.back().second;
    return back ? &*back : nullptr;
  }
  void clear() { open_.clear(); }

 private:
  static bool within(const std::string& rel, const std::string& folder) {
    return folder.empty() || rel == folder ||
           (rel.size() > folder.size() && rel.compare(0, folder.size(), folder) == 0 && rel[folder.size()] == '/');
  }
  Transport& t_;
  const std::string& root_;
  std::vector<std::pair<std::string, std::optional<Listing>>> open_;
};

// A plan carried out: every action checked against what the plan found first.
struct PlanRunner {
  Transport& t;
  const fs::path& local;
  const std::string& remote;
  bool download;
  const XferCallback& callback;
  const Writes& writes;
  Listings listings{t, remote};
  PlanRun out = {};

  std::string remote_path(const std::string& rel) const { return rel.empty() ? remote : remote_child(remote, rel); }

  // The server's file as the walk compares it; a link, as a download's source, counts as what it
  // points to.
  Seen remote_file(const std::string& rel) {
    const auto [parent, name] = split_rel(rel);
    const Listings::Listing* l = listings.of(parent);
    const Entry* e = l ? file_target(l->entries, name) : nullptr;
    if (!e) return {};
    if (!download || !e->is_symlink) return {true, e->size, e->mtime};
    auto st = t.stat_file(remote_path(rel));
    // Where the server cannot tell, the walk went by the listing too.
    if (!st) return st.error().kind == ErrorKind::NotImplemented ? Seen{true, e->size, e->mtime} : Seen{};
    if (st->is_dir) return {};
    return {true, st->size, st->mtime};
  }
  Seen local_file(const std::string& rel) const {
    if (download) {
      auto m = local_meta(local / rel, true);
      return m ? Seen{true, m->size, m->mtime} : Seen{};
    }
    const LocalSource src = local_source(local / rel);
    if (src.kind != LocalSource::Kind::File) return {};
    return {true, src.meta.size, src.meta.mtime};
  }

  Status make_dirs(const std::vector<std::string>& dirs) {
    if (!download) {
      (void)t.mkdir(remote);
      for (const auto& rel : dirs) {
        if (local_source(local / rel).kind != LocalSource::Kind::Folder) {
          out.changed.push_back(rel);
          continue;
        }
        (void)t.mkdir(remote_path(rel));
      }
      return {};
    }
    std::error_code ec;
    fs::create_directories(local, ec);
    if (ec) return Error::io(local.string() + ": " + os_error_text(ec.value()));
    for (const auto& rel : dirs) {
      const auto [parent, name] = split_rel(rel);
      const Listings::Listing* l = listings.of(parent);
      const bool still = l && std::any_of(l->entries.begin(), l->entries.end(), [&name = name](const Entry& e) {
                           return e.is_dir && !e.is_symlink && e.name == name;
                         });
      if (!still) {
        out.changed.push_back(rel);
        continue;
      }
      fs::create_directories(local / rel, ec);
      if (ec) return Error::io((local / rel).string() + ": " + os_error_text(ec.value()));
    }
    return {};
  }

  Status copy(const PlanItem& item, bool source_wins) {
    if (item.reason == REPLACES_NEWER && !source_wins) {
      out.stats.skipped += 1;
      return {};
    }
    const Seen source = download ? remote_file(item.rel) : local_file(item.rel);
    const Seen target = download ? local_file(item.rel) : remote_file(item.rel);
    if (source != item.source || target != item.target) {
      out.changed.push_back(item.rel);
      return {};
    }
    FileHint hint;
    if (download)
      hint.source = DownloadSource{source.size, source.mtime};
    else
      hint.target.absent = !target.exists && listings.of(split_rel(item.rel).first);
    auto n = one_file(t, download, source.size, remote_path(item.rel), local / item.rel, callback, 0, hint, writes);
    if (!n) return std::move(n).error();
    out.stats.copied += 1;
    out.stats.bytes += *n;
    return {};
  }

  // Whether the source still lacks what the plan deletes.
  bool still_extraneous(const PlannedDelete& d) {
    if (!download) {
      const auto kind = local_source(d.counterpart).kind;
      return d.steps.back().is_dir ? kind != LocalSource::Kind::Folder && kind != LocalSource::Kind::PassedOver
                                   : kind == LocalSource::Kind::Gone;
    }
    const auto [parent, name] = split_rel(d.rel);
    const Listings::Listing* l = listings.of(parent);
    if (!l || !l->complete) return false;
    const NameIndex names(l->entries, [](const Entry& r) -> const std::string& { return r.name; });
    return names.find(name) == nullptr;
  }

  // One step of a delete; `held`: something inside was kept, so its folders stay without a word.
  bool remove(const DeleteStep& s, bool& held) {
    const auto held_back = [&] {
      if (!held) out.changed.push_back(s.rel);
      held = true;
      return false;
    };
    if (download) {
      const fs::path p = local / s.rel;
      if (s.is_dir) {
        if (::rmdir(p.c_str()) == 0) return true;
        return errno == ENOENT ? false : held_back();
      }
      const LocalItself now = local_itself(p);
      if (!now.seen.exists) return false;
      if (now.is_dir || now.is_link != s.is_link || now.seen != s.seen) return held_back();
      return ::unlink(p.c_str()) == 0;
    }
    if (s.is_dir) return t.remove_dir(remote_path(s.rel)).ok() || held_back();
    const auto [parent, name] = split_rel(s.rel);
    const Listings::Listing* l = listings.of(parent);
    const Entry* e = nullptr;
    if (l)
      for (const auto& x : l->entries)
        if (x.name == name) {
          e = &x;
          break;
        }
    if (!e) return false;
    if ((e->is_dir && !e->is_symlink) || e->is_symlink != s.is_link || Seen{true, e->size, e->mtime} != s.seen)
      return held_back();
    return t.remove_file(remote_path(s.rel)).ok();
  }

  void remove_all(const std::vector<PlannedDelete>& removals) {
    listings.clear();
    for (const auto& d : removals) {
      if (d.steps.empty()) continue;
      if (!still_extraneous(d)) {
        out.changed.push_back(d.rel);
        continue;
      }
      bool held = false, removed = false;
      for (const auto& s : d.steps) removed = remove(s, held);
      if (removed) out.deleted += 1;
    }
  }
};

}  // namespace

Result<PlanRun> run_plan(Transport& t, const fs::path& local, const std::string& remote, bool download,
                         const SyncPlan& plan, bool source_wins, const XferCallback& callback, const Writes& writes) {
  PlanRunner run{t, local, remote, download, callback, writes};
  run.out.stats.skipped = plan.unchanged;
  VARNEL_TRY(run.make_dirs(plan.dirs));
  run.listings.clear();
  for (const auto& item : plan.items) VARNEL_TRY(run.copy(item, source_wins));
  run.remove_all(plan.removals);
  return std::move(run.out);
}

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
  for (auto& i : found.items) plan.items.push_back({rel_path(prefix, i.rel), i.size, i.reason, i.source, i.target});
  for (auto& d : found.dirs) plan.dirs.push_back(rel_path(prefix, d));
  for (auto& n : found.notes) plan.notes.push_back(std::move(n));
  plan.unchanged += found.unchanged;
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
        t, local, remote, download, filter, {}, 0,
        [&t, &out](const Extraneous& x) {
          out.deletes.push_back(x.rel);
          out.removals.push_back(planned_delete(t, x));
        },
        [&out](std::string n) { out.notes.push_back(std::move(n)); });
  }
  return out;
}

}  // namespace varnel_core::ops
