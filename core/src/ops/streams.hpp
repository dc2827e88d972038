// One job over several connections to the same server: a big file in ranges, a folder several
// files at a time. Every callback of a job is called from one thread at a time, so what it counts
// needs no lock, and a callback that sleeps (pause, speed limit) holds back every stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "ops/transfer.hpp"
#include "ops/write_claims.hpp"
#include "transport/transport.hpp"

namespace varnel_core::ops {

// The most connections one job moves data over, its own included.
inline constexpr std::size_t MAX_STREAMS = 4;
// A file is split only when each stream gets at least this much of it.
inline constexpr std::uint64_t STREAM_MIN_BYTES = 8ull * 1024 * 1024;

// The connections of a job. `first` is the caller's own and is used on the caller's thread; the
// others are asked for with extra(slot), slot 1 to count - 1, each on the thread that then uses it
// alone, and only when there is work for it. extra answers null when no connection can be had (the
// server refused one): the job goes on with the streams it has. Uploads claim their targets in
// `writes` first.
struct Streams {
  Transport& first;
  std::function<Transport*(std::size_t slot)> extra;
  std::size_t count = 1;
  Writes writes = {};
};

// How many streams a file of `size` bytes is worth, at most `most`.
std::size_t streams_for_size(std::uint64_t size, std::size_t most);

// One file, in ranges over several streams where the transport offers ranges and the file is big
// enough; otherwise download_progress or upload_progress on the first stream. progress counts the
// whole file's bytes over all streams and never goes back.
// A download fills the part file beside `local` (PartFile) and puts it in the target's place only
// when complete and still of the source it began with (a file that changed meanwhile is copied
// again once, then fails); after a failure or cancel `local` is as it was and the part keeps the
// complete prefix, marked with its source, for resume_streams.
// A ranged upload writes into one temporary name and ends with the atomic upload's rename; with
// atomic uploads off it is never split.
Result<std::uint64_t> download_streams(const Streams& s, const std::string& remote, const std::filesystem::path& local,
                                       const Progress& progress);
// Told where a transfer's count starts, before its first report: a resume begins after the bytes
// already there, and again at 0 when it has to start over.
using StartsAt = std::function<void(std::uint64_t offset)>;

// download_streams that goes on from the part a failed or cancelled one left when it was written
// for the same source (size and modification time), otherwise starts again. A `local` with no such
// part is never taken as the file's beginning: nothing says its bytes are this source's, and an
// older file joined to the new one's tail would pass for the file.
Result<std::uint64_t> resume_streams(const Streams& s, const std::string& remote, const std::filesystem::path& local,
                                     const Progress& progress, const StartsAt& starts_at = {});
Result<std::uint64_t> upload_streams(const Streams& s, const std::filesystem::path& local, const std::string& remote,
                                     const Progress& progress);

// The folder transfers with up to s.count files moving at once. Folders are made before their
// files and the overwrite rule is applied per file, as in upload_dir_opts and download_dir_opts;
// the first failure in the walk's order ends the job, and files already moved stay. Events carry
// the slot of the stream that moves the file.
Result<std::uint64_t> upload_dir_streams(const Streams& s, const std::filesystem::path& local,
                                         const std::string& remote, const Filter& filter, ConflictMode mode,
                                         const XferCallback& callback);
Result<std::uint64_t> download_dir_streams(const Streams& s, const std::string& remote,
                                           const std::filesystem::path& local, const Filter& filter, ConflictMode mode,
                                           const XferCallback& callback);

}  // namespace varnel_core::ops
