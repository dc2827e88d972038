#include "ops/local_changes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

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

// Listings of remote folders taken during one batch; none where the listing failed.
using Listings = std::map<std::string, std::optional<std::vector<Entry>>>;

// Removes what the server holds under `name` in `parent` (a store may hold a file and a folder of
// one name); answers whether something that was there is gone. A delete that succeeds for a missing
// name (object stores answer so) therefore counts for nothing.
bool remove_existing(Transport& t, Listings& listings, const std::string& parent, const std::string& name,
                     const std::string& remote_path) {
  auto it = listings.find(parent);
  if (it == listings.end()) {
    auto l = t.list_dir(parent.empty() ? "/" : parent);
    it = listings.emplace(parent, l ? std::optional(std::move(*l)) : std::nullopt).first;
  }
  if (!it->second) return false;
  bool removed = false;
  for (const auto& e : *it->second) {
    if (e.name != name) continue;
    const bool ok = e.is_dir && !e.is_symlink ? static_cast<bool>(remove_dir_all(t, remote_path))
                                              : static_cast<bool>(t.remove_file(remote_path));
    removed = removed || ok;
  }
  return removed;
}

}  // namespace

std::vector<KeepUpOutcome> apply_local_changes(Transport& t, const fs::path& root, const std::string& remote,
                                               const std::vector<fs::path>& changed, const Filter& filter,
                                               bool mirror) {
  const Components root_parts = components(root);
  std::vector<Components> rels;
  for (const auto& p : changed) {
    auto rel = below(root_parts, p);
    if (rel && !rel->empty()) rels.push_back(std::move(*rel));
  }
  std::stable_sort(rels.begin(), rels.end());
  rels.erase(std::unique(rels.begin(), rels.end()), rels.end());

  // A path below the root as the job names it: components as text, joined with "/".
  const auto shown = [&root_parts](const fs::path& p) {
    std::vector<std::string> names;
    for (const auto& c : below(root_parts, p).value_or(Components{})) names.push_back(lossy_utf8(c));
    return names.empty() ? p.string() : joined(names);
  };

  std::vector<Components> uploaded_dirs;
  Listings listings;
  std::vector<KeepUpOutcome> out;
  for (const auto& rel : rels) {
    if (std::any_of(uploaded_dirs.begin(), uploaded_dirs.end(),
                    [&](const Components& d) { return is_proper_prefix(d, rel); }))
      continue;
    fs::path local = root;
    for (const auto& c : rel) local /= c;
    const LocalPresence status = local_presence(local, false);

    std::vector<std::string> names;
    for (const auto& c : rel) names.push_back(c);
    if (excluded(filter, names, status)) continue;

    const std::string text = joined(names);
    std::string remote_path = remote;
    std::vector<std::string> ancestors;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) ancestors.push_back(remote_path);
      remote_path = remote_child(remote_path, names[i]);
    }

    if (status.kind == LocalPresence::Kind::Unknown) {
      // It may well be there still: say so, and leave the server's copy alone.
      out.emplace_back(Error::io(text + ": " + os_error_text(status.err)));
      continue;
    }
    if (status.kind == LocalPresence::Kind::Gone) {
      // A missing root means the folder went away, not its contents.
      if (!mirror || !root_is_folder(root)) continue;
      const std::string parent = ancestors.empty() ? remote : ancestors.back();
      if (remove_existing(t, listings, parent, names.back(), remote_path))
        out.emplace_back(KeepUpAction{KeepUpAction::Kind::Deleted, text});
      continue;
    }
    // What a walk passes over (a pipe, a link to a folder, a dangling link) is never opened.
    if (const LocalSource src = local_source(local); src.kind == LocalSource::Kind::PassedOver) {
      out.emplace_back(skipped_entry(text, src.why));
      continue;
    }
    for (const auto& a : ancestors) (void)t.mkdir(a);
    if (status.kind == LocalPresence::Kind::Folder) {
      uploaded_dirs.push_back(rel);
      std::vector<Error> skipped;
      auto r = upload_dir_opts(t, local, remote_path, filter, ConflictMode::Overwrite, [&](const XferEvent& e) {
        if (const auto* s = std::get_if<XferEvent::Skipped>(&e.value))
          skipped.push_back(skipped_entry(shown(s->local), s->why));
        return true;
      });
      for (auto& e : skipped) out.emplace_back(std::move(e));
      if (!r) {
        out.emplace_back(std::move(r).error());
        continue;
      }
      out.emplace_back(KeepUpAction{KeepUpAction::Kind::UploadedDir, text});
      // What the server holds below it beyond the local contents goes too: the folder may have been
      // replaced within the batch, and the paths below it were not looked at one by one.
      if (mirror) {
        std::vector<std::string> notes;
        for (auto& gone : remove_extraneous(t, local, remote_path, filter, text, notes))
          out.emplace_back(KeepUpAction{KeepUpAction::Kind::Deleted, std::move(gone)});
        for (auto& n : notes) out.emplace_back(XferEvent::Note{std::move(n)});
      }
      continue;
    }
    auto r = t.upload(local, remote_path);
    if (r) {
      out.emplace_back(KeepUpAction{KeepUpAction::Kind::Uploaded, text});
    } else {
      Error e = std::move(r).error();
      // The file vanished before it could be read.
      if (e.kind == ErrorKind::Io && local_presence(local, false).kind == LocalPresence::Kind::Gone) continue;
      out.emplace_back(std::move(e));
    }
  }
  return out;
}

}  // namespace varnel_core::ops
