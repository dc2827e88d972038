// Turning a batch of changed local paths into uploads and deletions on the server (keep-up).
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "ops/filter.hpp"
#include "ops/transfer.hpp"
#include "transport/transport.hpp"

namespace varnel_core::ops {

// What was done for one path; `rel` is the path below the local folder, components joined by "/".
struct KeepUpAction {
  enum class Kind { Uploaded, UploadedDir, Deleted };
  Kind kind = Kind::Uploaded;
  std::string rel;

  bool operator==(const KeepUpAction&) const = default;
};

// A local entry that is not sent and whose server copy stays (a link that is no file, a pipe, a
// socket, a device); `error` names it and says why.
struct PassedOver {
  Error error;
};

// A Note tells of mirror deletes held back.
using KeepUpOutcome = std::variant<KeepUpAction, Error, XferEvent::Note, PassedOver>;

// A local entry moved within the root: `from` is gone, `to` is its new name.
struct Move {
  std::filesystem::path from;
  std::filesystem::path to;

  bool operator==(const Move&) const = default;
};

// One batch of changed paths below the root.
struct ChangeSet {
  std::vector<std::filesystem::path> changed;
  // The moves among them: the old copy of each stays on the server until its new copy is there.
  std::vector<Move> moves;
  // Paths known not to be on the server (they failed before and wait to be tried again).
  std::vector<std::filesystem::path> not_sent;
  // Folders sent whole earlier whose mirror pass (removing what the server holds below them beyond
  // their contents) waited; one that is no folder now counts as changed.
  std::vector<std::filesystem::path> mirrors;
  // Nothing is deleted (a removal may still be going on): the deletes come back in `held` and
  // `held_mirrors`.
  bool hold_deletes = false;
};

// One pass over a batch: what was done, and the changed paths that are not on the server yet.
struct ChangeRound {
  std::vector<KeepUpOutcome> outcomes;
  // Failed, or the old halves of moves whose new copy failed: to be applied again.
  std::vector<std::filesystem::path> failed;
  // The moves of those old halves, to be given again with them.
  std::vector<Move> moves;
  // Deletes held back on the caller's word: to be applied again once the removal is over.
  std::vector<std::filesystem::path> held;
  // Folders sent whose mirror pass was held back the same way: to be given again as `mirrors`.
  std::vector<std::filesystem::path> held_mirrors;
  // Server names that failed uploads left behind (Transport::upload_leftovers): to be removed once
  // the files they were for have arrived, as one of them may be an aside copy of the old target.
  std::vector<std::string> leftovers;
};

// Applies the changed paths below `root` to the same places below `remote`: what exists is uploaded
// (a folder whole), replacing a server entry of the other type (reported as deleted); what is gone
// is deleted on the server when `mirror` is set, except the old half of a move whose new copy did
// not arrive in this pass. Paths outside the root, the root itself and what the filter excludes are
// skipped. Nothing is deleted while the root itself is missing, nor below an entry that is passed
// over. An upload the server refuses for the entry's name (Cause::PassedOver) is passed over. Each
// upload first claims its target in `writes`.
ChangeRound apply_changes(Transport& t, const std::filesystem::path& root, const std::string& remote,
                          const ChangeSet& set, const Filter& filter, bool mirror, const Writes& writes = {});

// apply_changes without holding deletes, answering only the outcomes.
std::vector<KeepUpOutcome> apply_local_changes(Transport& t, const std::filesystem::path& root,
                                               const std::string& remote,
                                               const std::vector<std::filesystem::path>& changed, const Filter& filter,
                                               bool mirror, const Writes& writes = {});

}  // namespace varnel_core::ops
