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

// A Note tells of mirror deletes held back.
using KeepUpOutcome = std::variant<KeepUpAction, Error, XferEvent::Note>;

// Applies the changed paths below `root` to the same places below `remote`: what exists is uploaded
// (a folder whole), what is gone is deleted on the server when `mirror` is set. Paths outside the
// root, the root itself and what the filter excludes are skipped. Nothing is deleted while the root
// itself is missing.
std::vector<KeepUpOutcome> apply_local_changes(Transport& t, const std::filesystem::path& root,
                                               const std::string& remote,
                                               const std::vector<std::filesystem::path>& changed, const Filter& filter,
                                               bool mirror);

}  // namespace varnel_core::ops
