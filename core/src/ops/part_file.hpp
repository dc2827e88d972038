// The part file of a download: the new copy grows beside its target and takes the target's place
// only when complete, so a cancel, a failure or a kill leaves a file that was there as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lib/handles.hpp"
#include "transport/transport.hpp"

namespace varnel_core::ops {

// The hidden file beside a download's target (upload_temp_name of it: one per target), locked
// while a job writes it and marked with the source it is a copy of.
class PartFile {
 public:
  // The part of `target`, created when missing and locked. A link as target is written through:
  // the part lies beside the link's destination. Another job writing it: Io.
  static Result<PartFile> claim(const std::filesystem::path& target);

  const std::filesystem::path& path() const { return path_; }
  // The open part, to read back what it holds.
  int fd() const { return fd_.get(); }
  std::uint64_t size() const;
  // The source the bytes in it were copied from; none when unknown.
  std::optional<DownloadSource> source() const;
  // Says which source the bytes in it are the beginning of; none while they are not one
  // unbroken run from the start (ranges still arriving), so that nothing continues it.
  Status mark(const std::optional<DownloadSource>& source);
  // Cut back to its first `size` bytes.
  Status cut(std::uint64_t size);
  // Empties it for a new copy of `source`; a target that exists lends it its mode.
  Status restart(const std::optional<DownloadSource>& source);
  // The complete copy takes the target's name.
  Status place();
  // Gone, for a job that will not continue it.
  void discard();

 private:
  PartFile(std::filesystem::path target, std::filesystem::path path, UniqueFd fd)
      : target_(std::move(target)), path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path target_;
  std::filesystem::path path_;
  UniqueFd fd_;  // holds the lock
};

// The part that a stopped download of `target` left for a resume, when one holds bytes.
std::optional<std::filesystem::path> kept_part(const std::filesystem::path& target);
// Removes that part; a job that is writing it keeps it (Io).
Status discard_kept_part(const std::filesystem::path& target);

// Whether a download to `local` goes through a part file: not for a target that exists and is no
// regular file (a device, a pipe), which is written as it is.
bool downloads_beside(const std::filesystem::path& local);

// One attempt of a download's copy into its claimed part: `source` is the file as last looked at
// (none where no look could tell), `first` says whether it is the job's first attempt. It empties
// the part for a new copy, or goes on from what the part holds.
using PartCopy =
    std::function<Result<std::uint64_t>(PartFile& part, const std::optional<DownloadSource>& source, bool first)>;

// The steps of every download of one file: claim the part beside `local`, copy into it with `copy`,
// look at the source again, copy once more when it changed and fail with changed_on_server when it
// changed again; the part takes the target's place only once a look found the copy whole. With
// `copy_looks` the copy is Transport::download_hinted wherever it has a source, which looks after
// its last byte itself (on SFTP at no round trip of its own): a copy it answered is whole.
// `listed` is what a listing said of the source; without it the source is looked at first. After
// a failure the part stays only with `keep_part`, and never empty. A target that is no regular
// file (downloads_beside) is written as it is.
Result<std::uint64_t> download_through_part(Transport& t, const std::string& remote, const std::filesystem::path& local,
                                            const Progress& progress, const std::optional<DownloadSource>& listed,
                                            bool keep_part, const PartCopy& copy, bool copy_looks = false);

// One file into `local` over one connection, through its part file; `source` is what a listing
// said of it. The part is kept after a failure only with `keep_part` (for a resume), never empty.
Result<std::uint64_t> download_file(Transport& t, const std::string& remote, const std::filesystem::path& local,
                                    const Progress& progress, const std::optional<DownloadSource>& source,
                                    bool keep_part);

}  // namespace varnel_core::ops
