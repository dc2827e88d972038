// One copy of one version: the rules every transfer of one file follows, whichever way it goes and
// over however many streams. A copy whose source changed under it is made once more, and a second
// change fails with the source's own "changed … during the transfer"; nothing is put in place
// before the source has been looked at again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "transport/transport.hpp"

namespace varnel_core::ops {

// Whether a failed copy is worth one more: its source changed under it, on either side.
bool source_changed(const Error& e);

// Runs `copy`, and once more when its source changed under it (source_changed); answers the last.
Result<std::uint64_t> copy_once_more_if_changed(const std::function<Result<std::uint64_t>()>& copy);

// Where a copy is joined from pieces read at different times (a resumed copy's old part and its
// new tail, the ranges of a several-stream copy), this many bytes on each side of the join are
// compared with the source: a file replaced by another of the same size within the same second
// looks the same to every listing, but not in its bytes.
inline constexpr std::uint64_t SEAM_BYTES = 4 * 1024;

// Whether the `bytes` at `offset` of the open file `fd` are those; false also where it cannot be
// read or ends first.
bool holds_at(int fd, std::uint64_t offset, std::string_view bytes);

// The bytes [offset, offset + length) of the remote file as it is while still `source`
// (read_range), fewer where it ends first. Another version: changed_on_server.
Result<std::string> read_remote(Transport& t, const std::string& remote, std::uint64_t offset, std::uint64_t length,
                                const DownloadSource& source);

// Whether the local file `fd` and the remote file `source` agree at the seam `at`: the
// SEAM_BYTES before it and after it, as far as the file reaches. A look that fails answers its
// failure.
Result<bool> seam_holds(Transport& t, const std::string& remote, const DownloadSource& source, int fd,
                        std::uint64_t at);

// One attempt of an upload's copy of the local file, opened for it as `src`: `first` says whether
// it is the job's first attempt. A copy into a temporary name sets `temp` to it once the name is its
// own, and upload_through_source puts it in place or removes it. A copy without one is the
// transport's own upload of `src` (upload_from), which checks that same version before it puts its
// temporary file in place, and says when a copy it wrote in place is incomplete
// (unchanged_in_place).
using UploadCopy = std::function<Result<std::uint64_t>(const transport::LocalSource& src,
                                                       std::optional<std::string>& temp, bool first)>;

// The steps of every upload of one file: open `local` once and take its version, copy with `copy`,
// look at the version again, and put a copy in a temporary name in the place of `remote` only
// while the local file is still that version; otherwise the temporary file is removed and `remote`
// stays as it was. A copy whose local file changed is made once more, and a second change fails
// with changed_locally. A copy that failed is judged by the version too: a range can fail for the
// change itself (a server refuses a REST past the end of a shorter file).
Result<std::uint64_t> upload_through_source(Transport& t, const std::filesystem::path& local, const std::string& remote,
                                            const UploadCopy& copy);

// `local` to `remote` over one connection, read from the one open file (upload_from), copied once
// more when the local file changed while it was sent.
Result<std::uint64_t> upload_file(Transport& t, const std::filesystem::path& local, const std::string& remote,
                                  const Progress& progress, const UploadTarget& target = {});

}  // namespace varnel_core::ops
