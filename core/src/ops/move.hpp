// A move: the copy, then its source goes, but only what arrived exactly and is still the version
// that was copied. Everything else stays and is named: entries passed over, masked or left by the
// overwrite choice, files that failed or changed meanwhile, and folders that still hold anything.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "lib/file_io.hpp"
#include "ops/streams.hpp"
#include "ops/transfer.hpp"
#include "transport/transport.hpp"

namespace varnel_core::ops {

// An entry of a move's source that stays, and why.
struct KeptEntry {
  std::string rel;  // below the moved folder, "/"-separated; a single file or the folder itself by its name
  std::string why;
  bool operator==(const KeptEntry&) const = default;
};

// What a move did to its source.
struct MoveReport {
  std::uint64_t moved = 0;  // sources removed, files and folders that became empty
  std::vector<KeptEntry> kept;
};

// The version of a source that a move may remove: the local file as its copy opened it, or the
// remote file's size and modification time as the server told them before the copy.
using SourceVersion = std::variant<LocalVersion, DownloadSource>;

// What a move keeps of its source, entry by entry, as the copy tells it (its XferEvents, or the
// two calls of a single file), and the removal of the rest once the copy has ended.
class MoveLedger {
 public:
  // `download`: the remote side is the source; `is_dir`: a folder moves. The roots are the moved
  // file or folder on each side.
  MoveLedger(bool download, bool is_dir, std::filesystem::path local_root, std::string remote_root);

  // A folder job's events, told one at a time. `lister` is the walk's connection, idle while the
  // walk tells a Found: the remote source's version is read with it before its copy begins. A
  // local source's version is read as its copy starts.
  void on_event(const XferEvent& e, Transport& lister);

  // A single file: its version just before its copy begins, then that the copy is in place.
  void single_file(Transport& t);
  void single_arrived();

  // After a copy that succeeded: removes each file that arrived and is still the version copied,
  // then the folders that became empty, deepest first. Nothing is removed that cannot be checked.
  MoveReport finish(Transport& t);

 private:
  struct File {
    std::string rel;
    std::filesystem::path local;
    std::string remote;
    std::optional<SourceVersion> version;
    bool arrived = false;
  };

  void keep(std::string rel, std::string why);
  std::optional<SourceVersion> read_version(Transport& t, const File& f) const;
  // Answers why the file stays, or none once it is removed.
  std::optional<std::string> remove_file(Transport& t, const File& f) const;
  std::optional<std::string> remove_folder(Transport& t, const std::string& rel) const;
  std::string shown(const std::string& rel) const;

  bool download_;
  bool is_dir_;
  std::filesystem::path local_root_;
  std::string remote_root_;
  std::vector<File> files_;
  std::map<std::string, std::size_t> by_remote_;
  std::array<std::optional<std::size_t>, MAX_STREAMS> running_{};  // the file each stream copies
  std::vector<std::string> folders_;                               // entered, parents first
  std::set<std::filesystem::path> passed_over_;
  std::vector<KeptEntry> kept_;
};

// The text of a kept entry as the job reports it: "{rel} ({why})".
std::string kept_text(const KeptEntry& k);

}  // namespace varnel_core::ops
