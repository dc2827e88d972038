// One-way synchronisation of folder trees, its dry-run plan and the mirror deletes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ops/filter.hpp"
#include "ops/transfer.hpp"
#include "transport/transport.hpp"

namespace varnel_core::ops {

struct SyncStats {
  std::uint64_t copied = 0;   // files transferred
  std::uint64_t skipped = 0;  // files found unchanged
  std::uint64_t bytes = 0;    // bytes of the transferred files

  bool operator==(const SyncStats&) const = default;
};

struct PlanItem {
  std::string rel;  // below the synchronised folders, "/"-separated
  std::uint64_t size = 0;
  std::uint8_t reason = 0;  // 0 target missing, 1 size differs, 2 source newer

  bool operator==(const PlanItem&) const = default;
};

struct SyncPlan {
  std::vector<PlanItem> items;       // files a run would transfer
  std::vector<std::string> dirs;     // source folders the target lacks
  std::vector<std::string> deletes;  // what a mirror run would delete, below the root
  std::vector<std::string> notes;    // what a mirror run would leave undone, and why

  bool operator==(const SyncPlan&) const = default;
};

// Told of a file that could not be copied; answers whether the walk goes on without it.
using FileFailed = std::function<bool(const WalkFile& file, const Error& error)>;

// Download makes `local` like `remote`, upload makes `remote` like `local`; adds to `stats`. Each
// upload first claims its target in `writes`. A failed file ends the walk unless `failed` lets it
// go on.
Status sync_inner(Transport& t, const std::filesystem::path& local, const std::string& remote, bool download,
                  const Filter& filter, const XferCallback& callback, SyncStats& stats, const Writes& writes = {},
                  const FileFailed& failed = {});

// Deletes what the target has and the source lacks. Every failure inside is ignored. Folders whose
// listing was incomplete keep everything; the callback gets a Note for each.
Status delete_extraneous(Transport& t, const std::filesystem::path& local, const std::string& remote, bool download,
                         const Filter& filter, const XferCallback& callback = {});

// The upload direction's mirror deletes below one folder pair; answers the relative paths (below
// `prefix`) of what was there on the server and is removed, and adds to `notes` what it held back.
std::vector<std::string> remove_extraneous(Transport& t, const std::filesystem::path& local, const std::string& remote,
                                           const Filter& filter, const std::string& prefix,
                                           std::vector<std::string>& notes);

// What sync_inner would transfer and create, without changing anything; adds to `plan`.
Status plan_inner(Transport& t, const std::filesystem::path& local, const std::string& remote, bool download,
                  const Filter& filter, const std::string& prefix, SyncPlan& plan);

// sync_inner, then with `mirror` delete_extraneous, with the filter parsed from `masks`.
Result<SyncStats> sync(Transport& t, const std::filesystem::path& local, const std::string& remote, bool download,
                       bool mirror, const std::string& masks, const XferCallback& callback, const Writes& writes = {});

// plan_inner, then with `mirror` every entry delete_extraneous would delete.
Result<SyncPlan> plan(Transport& t, const std::filesystem::path& local, const std::string& remote, bool download,
                      bool mirror, const std::string& masks);

}  // namespace varnel_core::ops
