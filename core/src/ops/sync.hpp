// One-way synchronisation of folder trees, its dry-run plan and the mirror deletes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// A file of another size onto a target that is newer: it moves only when the user lets the source win.
inline constexpr std::uint8_t REPLACES_NEWER = 3;

// One side of a planned file as the plan found it: a run acts on it only while it is still so.
struct Seen {
  bool exists = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime;

  bool operator==(const Seen&) const = default;
};

struct PlanItem {
  std::string rel;  // below the synchronised folders, "/"-separated
  std::uint64_t size = 0;
  std::uint8_t reason = 0;  // 0 target missing, 1 size differs, 2 source newer, REPLACES_NEWER
  Seen source = {};
  Seen target = {};

  bool operator==(const PlanItem&) const = default;
};

// One entry a planned delete removes, as the plan found it.
struct DeleteStep {
  std::string rel;
  bool is_dir = false;  // a real folder: removed only once it is empty
  bool is_link = false;
  Seen seen = {};  // of anything but a folder

  bool operator==(const DeleteStep&) const = default;
};

// One entry of `deletes` with everything in it, a folder's content before the folder.
struct PlannedDelete {
  std::string rel;
  std::vector<DeleteStep> steps;           // the last one is `rel` itself
  std::filesystem::path counterpart = {};  // upload: the local path that must still be missing

  bool operator==(const PlannedDelete&) const = default;
};

struct SyncPlan {
  std::vector<PlanItem> items;               // files a run would transfer
  std::vector<std::string> dirs;             // source folders the target lacks
  std::vector<std::string> deletes;          // what a mirror run would delete, below the root
  std::vector<std::string> notes;            // what a mirror run would leave undone, and why
  std::vector<PlannedDelete> removals = {};  // `deletes` as a run carries them out
  std::uint64_t unchanged = 0;               // files found up to date

  bool operator==(const SyncPlan&) const = default;
};

// What a run of a plan did.
struct PlanRun {
  SyncStats stats;
  std::uint64_t deleted = 0;         // entries of `deletes` removed
  std::vector<std::string> changed;  // passed over: they changed since the plan was made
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

// Carries out `plan`, made for the same folders and direction: each file is copied, and each entry
// deleted, only while both sides are still as the plan found them; what changed since is passed
// over and named. Files of REPLACES_NEWER move only with `source_wins`; otherwise they count as
// skipped. A failed copy ends the run before any delete.
Result<PlanRun> run_plan(Transport& t, const std::filesystem::path& local, const std::string& remote, bool download,
                         const SyncPlan& plan, bool source_wins, const XferCallback& callback,
                         const Writes& writes = {});

// sync_inner, then with `mirror` delete_extraneous, with the filter parsed from `masks`.
Result<SyncStats> sync(Transport& t, const std::filesystem::path& local, const std::string& remote, bool download,
                       bool mirror, const std::string& masks, const XferCallback& callback, const Writes& writes = {});

// plan_inner, then with `mirror` every entry delete_extraneous would delete.
Result<SyncPlan> plan(Transport& t, const std::filesystem::path& local, const std::string& remote, bool download,
                      bool mirror, const std::string& masks);

}  // namespace varnel_core::ops
