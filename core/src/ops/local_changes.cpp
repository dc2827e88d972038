#include "ops/local_changes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "ops/remote_tree.hpp"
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

struct Local {
  bool exists = false;
  bool is_dir = false;
};

Local local_status(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, S_ISDIR(st.st_mode)};
}

// Folders before the last component are tested as folder names. A gone entry is tested under either
// rule: what is excluded is never deleted, whatever it was.
bool excluded(const Filter& filter, const std::vector<std::string>& names, const Local& local) {
  for (std::size_t i = 0; i + 1 < names.size(); ++i)
    if (filter.excludes(names[i], true)) return true;
  if (!local.exists) return filter.excludes_any(names.back());
  return filter.excludes(names.back(), local.is_dir);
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

  std::vector<Components> uploaded_dirs;
  std::vector<KeepUpOutcome> out;
  for (const auto& rel : rels) {
    if (std::any_of(uploaded_dirs.begin(), uploaded_dirs.end(),
                    [&](const Components& d) { return is_proper_prefix(d, rel); }))
      continue;
    fs::path local = root;
    for (const auto& c : rel) local /= c;
    const Local status = local_status(local);

    std::vector<std::string> names;
    for (const auto& c : rel) names.push_back(c);
    if (excluded(filter, names, status)) continue;

    std::string text;
    std::string remote_path = remote;
    std::vector<std::string> ancestors;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) {
        text += "/";
        ancestors.push_back(remote_path);
      }
      text += names[i];
      remote_path = remote_child(remote_path, names[i]);
    }

    if (!status.exists) {
      // A missing root means the folder went away, not its contents.
      if (!mirror || !root_is_folder(root)) continue;
      if (t.remove_file(remote_path) || remove_dir_all(t, remote_path))
        out.emplace_back(KeepUpAction{KeepUpAction::Kind::Deleted, text});
      continue;
    }
    for (const auto& a : ancestors) (void)t.mkdir(a);
    if (status.is_dir) {
      uploaded_dirs.push_back(rel);
      auto r = upload_dir_opts(t, local, remote_path, filter, ConflictMode::Overwrite,
                               [](const XferEvent&) { return true; });
      if (r)
        out.emplace_back(KeepUpAction{KeepUpAction::Kind::UploadedDir, text});
      else
        out.emplace_back(std::move(r).error());
      continue;
    }
    auto r = t.upload(local, remote_path);
    if (r) {
      out.emplace_back(KeepUpAction{KeepUpAction::Kind::Uploaded, text});
    } else {
      Error e = std::move(r).error();
      // The file vanished before it could be read.
      if (e.kind == ErrorKind::Io && !local_status(local).exists) continue;
      out.emplace_back(std::move(e));
    }
  }
  return out;
}

}  // namespace varnel_core::ops
