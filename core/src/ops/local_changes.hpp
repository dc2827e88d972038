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

// One pass over a batch: what was done, and the changed paths that are not on the server yet.
struct ChangeRound {
  std::vector<KeepUpOutcome> outcomes;
  // Failed, or deletes held back because something of the same pass failed: to be applied again.
  std::vector<std::filesystem::path> failed;
  // Deletes held back on the caller's word: to be applied again once the removal is over.
  std::vector<std::filesystem::path> held;
  // Server names that failed uploads left behind (Transport::upload_leftovers): to be removed once
  // the files they were for have arrived, as one of them may be an aside copy of the old target.
  std::vector<std::string> leftovers;
};

// Applies the changed paths below `root` to the same places below `remote`: what exists is uploaded
// (a folder whole), replacing a server entry of the other type; what is gone is deleted on the
// server when `mirror` is set, but only once every upload of the pass has arrived, so the old copy
// of something moved stays until its new copy is there. With `hold_deletes` nothing is deleted.
// Paths outside the root, the root itself and what the filter excludes are skipped. Nothing is
// deleted while the root itself is missing, nor below an entry that is passed over. Each upload
// first claims its target in `writes`.
ChangeRound apply_changes(Transport& t, const std::filesystem::path& root, const std::string& remote,
                          const std::vector<std::filesystem::path>& changed, const Filter& filter, bool mirror,
                          bool hold_deletes, const Writes& writes = {});

// apply_changes without holding deletes, answering only the outcomes.
std::vector<KeepUpOutcome> apply_local_changes(Transport& t, const std::filesystem::path& root,
                                               const std::string& remote,
                                               const std::vector<std::filesystem::path>& changed, const Filter& filter,
                                               bool mirror, const Writes& writes = {});

}  // namespace varnel_core::ops
