/*
 * Walks a remote tree by recursive listing, counting depth from 0 at the start folder and giving
 * up below MAX_DEPTH. Deletion works from the bottom up and ends at its first failure, leaving
 * what is already gone deleted. Search and size pass over a failing subfolder, so a successful
 * result may be partial.
 */
#include "ops/remote_tree.hpp"

#include "ops/filter.hpp"
#include "ops/walk.hpp"

namespace varnel_core::ops {

namespace {

Status remove_at(Transport& t, const std::string& dir, int depth) {
  if (depth > MAX_DEPTH) return too_deep();
  auto listing = t.list_dir(dir);
  if (!listing) return std::move(listing).error();
  // A folder's files go in one call, which S3 turns into a few requests instead of one per file.
  std::vector<std::string> files;
  for (const auto& e : *listing) {
    const std::string child = remote_child(dir, e.name);
    if (e.is_dir && !e.is_symlink) {
      // Returns before this folder's own files are touched if a subfolder fails.
      VARNEL_TRY(remove_at(t, child, depth + 1));
    } else {
      files.push_back(child);
    }
  }
  // Also called with an empty list when the folder holds no files.
  VARNEL_TRY(t.remove_files(files));
  return t.remove_dir(dir);
}

Status find_at(Transport& t, const std::string& dir, const std::string& mask, std::vector<SearchHit>& hits, int depth) {
  if (hits.size() >= FIND_LIMIT) return {};
  if (depth > MAX_DEPTH) return too_deep();
  auto listing = t.list_dir(dir);
  if (!listing) return std::move(listing).error();
  for (auto& e : *listing) {
    if (hits.size() >= FIND_LIMIT) return {};
    std::string child = remote_child(dir, e.name);
    const bool descend = e.is_dir && !e.is_symlink;
    // Added before the descent, so a folder precedes its contents; one that does not match is
    // still searched.
    if (glob_match(mask, e.name)) hits.emplace_back(child, e);
    // A folder that cannot be searched is passed over.
    if (descend) (void)find_at(t, child, mask, hits, depth + 1);
  }
  return {};
}

Result<std::uint64_t> size_at(Transport& t, const std::string& dir, int depth) {
  if (depth > MAX_DEPTH) return too_deep();
  auto listing = t.list_dir(dir);
  if (!listing) return std::move(listing).error();
  std::uint64_t total = 0;
  for (const auto& e : *listing) {
    if (e.is_dir && !e.is_symlink) {
      auto sub = size_at(t, remote_child(dir, e.name), depth + 1);
      // A subfolder past MAX_DEPTH also adds nothing here instead of failing the total.
      if (sub) total += *sub;
    } else if (!e.is_dir) {
      total += e.size;
    }
  }
  return total;
}

}  // namespace

Status remove_dir_all(Transport& t, const std::string& dir) { return remove_at(t, dir, 0); }

Result<std::vector<SearchHit>> find(Transport& t, const std::string& base, const std::string& mask) {
  std::vector<SearchHit> hits;
  VARNEL_TRY(find_inner(t, base, mask, hits));
  return hits;
}

// Appends to `hits`, whose earlier entries count towards FIND_LIMIT: given 990, it adds at most
// 10.
Status find_inner(Transport& t, const std::string& dir, const std::string& mask, std::vector<SearchHit>& hits) {
  return find_at(t, dir, mask, hits, 0);
}

Result<std::uint64_t> dir_size(Transport& t, const std::string& dir) { return size_at(t, dir, 0); }

}  // namespace varnel_core::ops
