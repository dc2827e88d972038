#include "ops/local_changes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "lib/handles.hpp"
#include "ops/copy.hpp"
#include "ops/remote_tree.hpp"
#include "ops/sync.hpp"
#include "ops/transfer.hpp"
#include "ops/walk.hpp"

namespace varnel_core::ops {

namespace fs = std::filesystem;

namespace {

using Components = std::vector<std::string>;  // raw file-system bytes

// The elements of a path, without the empty one a trailing "/" leaves.
Components components(const fs::path& p) {
  Components out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c.native());
  return out;
}

// The components of `p` below `root`, compared component by component; none when outside.
std::optional<Components> below(const Components& root, const fs::path& p) {
  Components all = components(p);
  if (all.size() < root.size() || !std::equal(root.begin(), root.end(), all.begin())) return std::nullopt;
  return Components(all.begin() + static_cast<std::ptrdiff_t>(root.size()), all.end());
}

bool is_proper_prefix(const Components& dir, const Components& p) {
  return dir.size() < p.size() && std::equal(dir.begin(), dir.end(), p.begin());
}

bool root_is_folder(const fs::path& root) {
  struct stat st {};
  return ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the local entry can be read at all: when it cannot, trying again will not help.
bool readable(const fs::path& p, bool folder) {
  if (folder) return UniqueDir(::opendir(p.c_str())) != nullptr;
  return UniqueFd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)).get() >= 0;
}

// Folders before the last component are tested as folder names. An entry that is gone (or cannot
// be read) is tested under either rule: what is excluded is never deleted, whatever it was.
bool excluded(const Filter& filter, const std::vector<std::string>& names, const LocalPresence& local) {
  for (std::size_t i = 0; i + 1 < names.size(); ++i)
    if (filter.excludes(names[i], true)) return true;
  switch (local.kind) {
    case LocalPresence::Kind::File: return filter.excludes(names.back(), false);
    case LocalPresence::Kind::Folder: return filter.excludes(names.back(), true);
    default: return filter.excludes_any(names.back());
  }
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "/") + n;
  return out;
}

// A failure that names the entry and says what went wrong with it.
Error about(const std::string& rel, const std::string& what, const Error& e) {
  Error named = e;
  named.text = rel + ": " + what + ": " + e.text;
  return named;
}

// One changed path, as the pass handles it.
struct Item {
  Components rel;
  fs::path local;
  std::string text;               // components joined with "/"
  std::string remote;             // its place on the server
  std::vector<std::string> dirs;  // the server folders above it, the remote root first
  LocalPresence status;
};

enum class Held { Absent, There, Unknown };

class Pass {
 public:
  Pass(Transport& t, const fs::path& root, const std::string& remote, const Filter& filter, bool mirror,
       const Writes& writes)
      : t_(t),
        root_(root),
        remote_(remote),
        filter_(filter),
        mirror_(mirror),
        writes_(writes),
        root_parts_(components(root)) {}

  ChangeRound run(const ChangeSet& set) {
    hold_deletes_ = set.hold_deletes;
    for (const auto& p : set.not_sent)
      if (auto rel = below(root_parts_, p)) unsent_paths_.push_back(std::move(*rel));
    std::vector<Components> rels;
    for (const auto& p : set.changed) {
      auto rel = below(root_parts_, p);
      if (rel && !rel->empty()) rels.push_back(std::move(*rel));
    }
    for (const auto& p : set.mirrors) {
      auto rel = below(root_parts_, p);
      if (!rel || rel->empty()) continue;
      Item item = make_item(*rel);
      if (item.status.kind != LocalPresence::Kind::Folder || local_source(item.local).kind != LocalSource::Kind::Folder)
        rels.push_back(std::move(*rel));
      else if (!excluded(filter_, item.rel, item.status))
        mirror_folder(item);
    }
    std::stable_sort(rels.begin(), rels.end());
    rels.erase(std::unique(rels.begin(), rels.end()), rels.end());

    std::vector<Item> gone;
    for (const auto& rel : rels) {
      // Sorted, so what lies below a folder follows it at once.
      if (uploaded_dir_ && is_proper_prefix(*uploaded_dir_, rel)) continue;
      Item item = make_item(rel);
      if (excluded(filter_, item.rel, item.status)) continue;
      if (item.status.kind == LocalPresence::Kind::Unknown) {
        // It may well be there still: say so, and leave the server's copy alone.
        out_.outcomes.emplace_back(Error::io(item.text + ": " + os_error_text(item.status.err)));
      } else if (item.status.kind == LocalPresence::Kind::Gone) {
        if (mirror_) gone.push_back(std::move(item));
      } else {
        send(item);
      }
    }
    for (const auto& item : gone) {
      if (hold_deletes_) {
        out_.held.push_back(item.local);
      } else if (const Move* m = move_not_arrived(set.moves, item)) {
        // The old copy of something moved goes only once its new copy has arrived.
        out_.failed.push_back(item.local);
        out_.moves.push_back(*m);
      } else {
        remove(item);
      }
    }
    return std::move(out_);
  }

 private:
  // One lies at or below the other: a move of a folder carries what is in it.
  static bool related(const Components& a, const Components& b) {
    const auto n = std::min(a.size(), b.size());
    return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
  }

  // The move whose old half `gone` belongs to, when its new copy is not on the server.
  const Move* move_not_arrived(const std::vector<Move>& moves, const Item& gone) const {
    for (const auto& m : moves) {
      const auto from = below(root_parts_, m.from), to = below(root_parts_, m.to);
      if (!from || !to || !related(*from, gone.rel)) continue;
      for (const auto& u : unsent_paths_)
        if (related(u, *to)) return &m;
    }
    return nullptr;
  }

  Item make_item(const Components& rel) {
    Item item;
    item.rel = rel;
    item.local = root_;
    for (const auto& c : rel) item.local /= c;
    item.status = local_presence(item.local, false);
    item.text = joined(rel);
    item.remote = remote_;
    for (const auto& c : rel) {
      item.dirs.push_back(item.remote);
      item.remote = remote_child(item.remote, c);
    }
    return item;
  }

  using Listing = std::multimap<std::string, Entry>;  // by name: a store may hold a file and a folder of one

  // The listing of a server folder, taken once per pass; none where it failed.
  const Listing* listing(const std::string& dir) {
    auto it = listings_.find(dir);
    if (it == listings_.end()) {
      std::optional<Listing> by_name;
      if (auto l = t_.list_dir(dir.empty() ? "/" : dir)) {
        by_name.emplace();
        for (auto& e : *l) by_name->emplace(e.name, std::move(e));
      }
      it = listings_.emplace(dir, std::move(by_name)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  void fail(const Item& item, Error e) {
    out_.outcomes.emplace_back(std::move(e));
    out_.failed.push_back(item.local);
  }

  void failed_upload(const Item& item, const std::string& what, const Error& e) {
    for (auto& name : t_.upload_leftovers()) out_.leftovers.push_back(std::move(name));
    if (e.cause == Cause::PassedOver) return passed_over(item.text, what + ": " + e.text);
    unsent_paths_.push_back(item.rel);
    if (readable(item.local, item.status.kind == LocalPresence::Kind::Folder))
      return fail(item, about(item.text, what, e));
    // Said once; trying again will not help until it changes, which brings it back.
    out_.outcomes.emplace_back(about(item.text, what, e));
  }

  void passed_over(const std::string& shown, const std::string& why) {
    out_.outcomes.emplace_back(PassedOver{skipped_entry(shown, why)});
  }

  // A path below the root as the job names it.
  std::string shown(const fs::path& p) const {
    auto rel = below(root_parts_, p);
    return rel && !rel->empty() ? joined(*rel) : p.string();
  }

  // Removes what the server holds of the other type under the item's name, so it can be created.
  bool clear_other_type(const Item& item, bool folder) {
    const Listing* l = listing(item.dirs.back());
    if (!l) return true;  // the upload tells what is wrong
    const auto [from, to] = l->equal_range(item.rel.back());
    for (auto it = from; it != to; ++it) {
      const Entry& e = it->second;
      if (folder && !e.is_dir) {
        if (auto r = t_.remove_file(item.remote); !r) {
          fail(item, about(item.text, "the file on the server could not be replaced by the folder", r.error()));
          unsent_paths_.push_back(item.rel);
          return false;
        }
        out_.outcomes.emplace_back(KeepUpAction{KeepUpAction::Kind::Deleted, item.text});
      } else if (!folder && e.is_dir && !e.is_symlink) {
        if (!mirror_) {
          out_.outcomes.emplace_back(Error::protocol(
              item.text + ": not sent: the server holds a folder of this name, and only a mirroring job deletes"));
          unsent_paths_.push_back(item.rel);
          return false;
        }
        if (auto r = remove_dir_all(t_, item.remote); !r) {
          fail(item, about(item.text, "the folder on the server could not be replaced by the file", r.error()));
          unsent_paths_.push_back(item.rel);
          return false;
        }
        out_.outcomes.emplace_back(KeepUpAction{KeepUpAction::Kind::Deleted, item.text});
      }
    }
    return true;
  }

  void send(const Item& item) {
    const fs::path& local = item.local;
    // What a walk passes over (a pipe, a link to a folder, a dangling link) is never opened.
    if (const LocalSource src = local_source(local); src.kind == LocalSource::Kind::PassedOver)
      return passed_over(item.text, src.why);
    const bool folder = item.status.kind == LocalPresence::Kind::Folder;
    if (!clear_other_type(item, folder)) return;
    for (std::size_t i = 1; i < item.dirs.size(); ++i) (void)t_.mkdir(item.dirs[i]);
    if (folder) return send_folder(item);
    auto r = [&]() -> Result<std::uint64_t> {
      auto claim = writes_.claim(item.remote);
      if (!claim) return std::move(claim).error();
      return upload_file(t_, local, item.remote, [](std::uint64_t, std::uint64_t) { return true; });
    }();
    if (r) {
      out_.outcomes.emplace_back(KeepUpAction{KeepUpAction::Kind::Uploaded, item.text});
      return;
    }
    // The file vanished before it could be read.
    if (r.error().kind == ErrorKind::Io && local_presence(local, false).kind == LocalPresence::Kind::Gone) return;
    failed_upload(item, "upload failed", r.error());
  }

  void send_folder(const Item& item) {
    uploaded_dir_ = item.rel;
    std::vector<PassedOver> skipped;
    const XferCallback events = [&](const XferEvent& e) {
      if (const auto* s = std::get_if<XferEvent::Skipped>(&e.value))
        skipped.push_back(PassedOver{skipped_entry(shown(s->local), s->why)});
      return true;
    };
    auto r = upload_dir_opts(t_, item.local, item.remote, filter_, ConflictMode::Overwrite, events, writes_);
    for (auto& s : skipped) out_.outcomes.emplace_back(std::move(s));
    if (!r) return failed_upload(item, "folder upload failed", r.error());
    out_.outcomes.emplace_back(KeepUpAction{KeepUpAction::Kind::UploadedDir, item.text});
    mirror_folder(item);
  }

  // What the server holds below a folder sent whole beyond the local contents goes too: the folder
  // may have been replaced within the batch, and the paths below it were not looked at one by one.
  void mirror_folder(const Item& item) {
    if (!mirror_) return;
    if (hold_deletes_) return out_.held_mirrors.push_back(item.local);  // it comes with the deletes
    std::vector<std::string> notes;
    for (auto& g : remove_extraneous(t_, item.local, item.remote, filter_, item.text, notes))
      out_.outcomes.emplace_back(KeepUpAction{KeepUpAction::Kind::Deleted, std::move(g)});
    for (auto& n : notes) out_.outcomes.emplace_back(XferEvent::Note{std::move(n)});
  }

  // Whether a folder above the gone item is a link or no folder now: what was below it is then
  // out of reach (a link is passed over) or replaced (a folder that became a file), not deleted.
  bool under_other_entry(const Item& item) const {
    fs::path p = root_;
    for (std::size_t i = 0; i + 1 < item.rel.size(); ++i) {
      p /= item.rel[i];
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) return false;
      if (!S_ISDIR(st.st_mode)) return true;
    }
    return false;
  }

  // Whether the server holds the item: its folder's listing, or, when that fails, whether a folder
  // above lists without the way down to it.
  Held on_server(const Item& item) {
    if (listing(item.dirs.back())) return Held::There;
    for (std::size_t k = item.dirs.size() - 1; k > 0; --k) {
      const Listing* l = listing(item.dirs[k - 1]);
      if (!l) continue;
      const auto [from, to] = l->equal_range(item.rel[k - 1]);
      return std::any_of(from, to, [](const auto& e) { return e.second.is_dir; }) ? Held::Unknown : Held::Absent;
    }
    return Held::Unknown;
  }

  void remove(const Item& item) {
    // A missing root means the folder went away, not its contents.
    if (!root_is_folder(root_) || under_other_entry(item)) return;
    if (removed_ && is_proper_prefix(*removed_, item.rel)) return;
    const Held held = on_server(item);
    if (held == Held::Absent) {
      removed_ = item.rel;
      return;
    }
    if (held == Held::Unknown) {
      const std::string parent = item.dirs.back().empty() ? "/" : item.dirs.back();
      return fail(item,
                  Error::protocol(item.text + ": not deleted on the server yet: " + parent + " cannot be listed"));
    }
    // A store may hold a file and a folder of one name: both go. A delete that succeeds for a
    // missing name (object stores answer so) counts for nothing.
    bool removed = false;
    const auto [from, to] = listing(item.dirs.back())->equal_range(item.rel.back());
    for (auto it = from; it != to; ++it) {
      const Entry& e = it->second;
      auto r = e.is_dir && !e.is_symlink ? remove_dir_all(t_, item.remote) : t_.remove_file(item.remote);
      if (!r) return fail(item, about(item.text, "could not be deleted on the server", r.error()));
      removed = true;
    }
    removed_ = item.rel;
    if (removed) out_.outcomes.emplace_back(KeepUpAction{KeepUpAction::Kind::Deleted, item.text});
  }

  Transport& t_;
  const fs::path& root_;
  const std::string& remote_;
  const Filter& filter_;
  const bool mirror_;
  const Writes& writes_;
  const Components root_parts_;
  bool hold_deletes_ = false;
  std::vector<Components> unsent_paths_;    // what this pass did not get onto the server
  std::optional<Components> uploaded_dir_;  // the last folder sent whole
  std::optional<Components> removed_;       // the last gone entry dealt with
  std::map<std::string, std::optional<Listing>> listings_;
  ChangeRound out_;
};

}  // namespace

ChangeRound apply_changes(Transport& t, const fs::path& root, const std::string& remote, const ChangeSet& set,
                          const Filter& filter, bool mirror, const Writes& writes) {
  return Pass(t, root, remote, filter, mirror, writes).run(set);
}

std::vector<KeepUpOutcome> apply_local_changes(Transport& t, const fs::path& root, const std::string& remote,
                                               const std::vector<fs::path>& changed, const Filter& filter, bool mirror,
                                               const Writes& writes) {
  return apply_changes(t, root, remote, ChangeSet{changed, {}, {}, {}, false}, filter, mirror, writes).outcomes;
}

}  // namespace varnel_core::ops
