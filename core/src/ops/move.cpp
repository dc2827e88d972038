/*
 * Records the events of a copy and, once it has ended, deletes the source entries that the record
 * shows as copied and unchanged. Events fill a list of files, each with the version seen before
 * its copy, and a list of folders in the order they were entered. The final pass goes through the
 * files first and the folders after them, because a folder can only go once its contents have.
 * Whatever stays is put in one list with its reason, and that list also decides which folders need
 * a reason of their own.
 */
#include "ops/move.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ops/walk.hpp"

namespace varnel_core::ops {

namespace fs = std::filesystem;

namespace {

constexpr const char* NOT_EMPTY = "it holds entries the move did not copy";

// The walk's reason without its leading "skipped, ": the entry is kept, not skipped.
std::string passed_over_why(const std::string& why) {
  constexpr std::string_view lead = "skipped, ";
  return why.starts_with(lead) ? why.substr(lead.size()) : why;
}

// Trailing slashes go first, so "/a/b/" gives "b" and not an empty name; "/" alone still gives an
// empty one.
std::string base_name(const std::string& remote) {
  std::string s = remote;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// The character after the prefix must be a slash: "a/b" lies under "a", but "ab" does not. An
// empty `folder` is the moved root, which holds every entry.
bool under(const std::string& rel, const std::string& folder) {
  return folder.empty() || (rel.size() > folder.size() && rel.starts_with(folder) && rel[folder.size()] == '/');
}

}  // namespace

std::string kept_text(const KeptEntry& k) { return k.rel + " (" + k.why + ")"; }

MoveLedger::MoveLedger(bool download, bool is_dir, fs::path local_root, std::string remote_root)
    : download_(download), is_dir_(is_dir), local_root_(std::move(local_root)), remote_root_(std::move(remote_root)) {}

void MoveLedger::keep(std::string rel, std::string why) { kept_.push_back({std::move(rel), std::move(why)}); }

std::string MoveLedger::shown(const std::string& rel) const {
  if (!rel.empty()) return rel;
  return download_ ? base_name(remote_root_) : local_root_.filename().string();
}

// A failed look, or a folder found in the file's place, gives none, and without a version the file
// is never removed.
std::optional<SourceVersion> MoveLedger::read_version(Transport& t, const File& f) const {
  if (download_) {
    auto e = t.stat_file(f.remote);
    if (!e || e->is_dir) return std::nullopt;
    return SourceVersion(DownloadSource{e->size, e->mtime});
  }
  auto v = local_version_at(f.local.c_str());
  if (!v) return std::nullopt;
  return SourceVersion(*v);
}

void MoveLedger::on_event(const XferEvent& e, Transport& lister) {
  if (const auto* f = std::get_if<XferEvent::Found>(&e.value)) {
    if (f->skipped) return keep(f->rel, "skipped by the overwrite choice");
    // An index and not a pointer, since `files_` may reallocate as later entries are added.
    by_remote_[f->remote] = files_.size();
    files_.push_back({f->rel, f->local, f->remote, std::nullopt, false});
    if (download_) files_.back().version = read_version(lister, files_.back());
  } else if (const auto* s = std::get_if<XferEvent::FileStart>(&e.value)) {
    auto it = by_remote_.find(s->remote);
    // A start that matches no recorded file is ignored, so nothing gets marked as arrived on its
    // account.
    if (it == by_remote_.end() || e.slot >= running_.size()) return;
    running_[e.slot] = it->second;
    // As the copy opens it: what the copy reads from here on is this version or the copy fails.
    if (!download_) files_[it->second].version = read_version(lister, files_[it->second]);
  } else if (std::holds_alternative<XferEvent::FileDone>(e.value)) {
    // The end of a copy is matched by its slot alone, so the slot is cleared afterwards and a
    // second end without a new start marks nothing.
    if (e.slot >= running_.size() || !running_[e.slot]) return;
    files_[*running_[e.slot]].arrived = true;
    running_[e.slot].reset();
  } else if (const auto* p = std::get_if<XferEvent::Skipped>(&e.value)) {
    passed_over_.insert(p->local);
    keep(p->local.lexically_relative(local_root_).generic_string(), passed_over_why(p->why));
  } else if (const auto* m = std::get_if<XferEvent::Masked>(&e.value)) {
    keep(m->rel, "excluded by the filter masks");
  } else if (const auto* d = std::get_if<XferEvent::Folder>(&e.value)) {
    folders_.push_back(d->rel);
  }
}

void MoveLedger::single_file(Transport& t) {
  files_.push_back({shown({}), local_root_, remote_root_, std::nullopt, false});
  files_.back().version = read_version(t, files_.back());
}

void MoveLedger::single_arrived() {
  if (!files_.empty()) files_.back().arrived = true;
}

std::optional<std::string> MoveLedger::remove_file(Transport& t, const File& f) const {
  if (!f.version) return "it could not be checked before its copy";
  // Just before it goes: still the version that was copied.
  const auto now = read_version(t, f);
  // A source that can no longer be read counts as changed too.
  if (!now || *now != *f.version)
    return download_ ? "changed on the server during the move" : "changed during the move";
  if (download_) {
    if (const Status st = t.remove_file(f.remote); !st) return "could not be deleted: " + st.error().display();
    return std::nullopt;
  }
  if (::unlink(f.local.c_str()) != 0) return "could not be deleted: " + os_error_text(errno);
  return std::nullopt;
}

std::optional<std::string> MoveLedger::remove_folder(Transport& t, const std::string& rel) const {
  if (download_) {
    const std::string path = rel.empty() ? remote_root_ : remote_child(remote_root_, rel);
    // Where folders are only key prefixes (S3) removing one takes nothing under it along; a
    // folder that still lists anything stays on every server.
    auto listed = t.list_dir(path);
    if (!listed) return "could not be checked: " + listed.error().display();
    // An empty listing proves nothing if it was cut short, so an incomplete one keeps the folder
    // as well.
    if (!listed->empty() || !t.last_listing_complete()) return NOT_EMPTY;
    if (const Status st = t.remove_dir(path); !st) return "could not be deleted: " + st.error().display();
    return std::nullopt;
  }
  const fs::path path = rel.empty() ? local_root_ : local_root_ / rel;
  // rmdir itself refuses a folder with entries, so no listing is needed first on the local side.
  if (::rmdir(path.c_str()) == 0) return std::nullopt;
  const int err = errno;
  if (err == ENOTEMPTY || err == EEXIST) return NOT_EMPTY;
  return "could not be deleted: " + os_error_text(err);
}

MoveReport MoveLedger::finish(Transport& t) {
  MoveReport out;
  for (const File& f : files_) {
    if (!f.arrived) {
      // Passed over by its copy: already named.
      if (passed_over_.count(f.local) == 0) keep(f.rel, "not copied");
      continue;
    }
    if (auto why = remove_file(t, f))
      keep(f.rel, std::move(*why));
    else
      ++out.moved;
  }
  if (is_dir_) {
    // Deepest first: the walk enters a folder before those inside it.
    std::vector<std::string> folders(folders_.rbegin(), folders_.rend());
    // The empty name stands for the moved folder itself and comes last: entered "a", "a/b" gives
    // "a/b", "a", "".
    folders.emplace_back();
    for (const std::string& rel : folders) {
      auto why = remove_folder(t, rel);
      if (!why) continue;
      // A folder that stays for what is kept inside it needs no word of its own.
      const bool told = std::any_of(kept_.begin(), kept_.end(), [&](const KeptEntry& k) { return under(k.rel, rel); });
      // If "a/b/x" was kept, "a/b", "a" and the root stay silently. A folder holding something
      // that was never recorded, such as a file added during the move, is named, as is one that
      // failed for another reason.
      if (!told || *why != NOT_EMPTY) keep(shown(rel), std::move(*why));
    }
  }
  out.kept = kept_;
  return out;
}

}  // namespace varnel_core::ops
