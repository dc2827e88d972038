// One job over several connections to the same server: a big file in ranges, a folder several
// files at a time. Every callback of a job is called from one thread at a time, so what it counts
// needs no lock, and a callback that sleeps (pause, speed limit) holds back every stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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
// An upload starts slots 1 to `at_once` with the job (their connections are open already); it asks
// for the others only once its first stream shows the file would take it longer than
// SPREAD_AFTER_SECONDS on its own, since opening a connection costs a login.
struct Streams {
  Transport& first;
  std::function<Transport*(std::size_t slot)> extra;
  std::size_t count = 1;
  Writes writes = {};
  std::size_t at_once = 0;
};

// An upload whose first stream would take longer than this on its own is spread over further
// connections. A login on a busy server that checks a slow password hash takes the better part
// of a second, and over a short round trip more streams into one file rarely move it faster.
inline constexpr double SPREAD_AFTER_SECONDS = 1.0;
// How long the first stream moves data before its speed is judged.
inline constexpr double SPREAD_JUDGED_AFTER_SECONDS = 0.1;

// Whether a job that has `left` bytes to move at `rate` bytes a second is worth more connections.
bool worth_spreading(std::uint64_t left, double rate);

// How many streams a file of `size` bytes is worth, at most `most`.
std::size_t streams_for_size(std::uint64_t size, std::size_t most);

// One file, in ranges over several streams where the transport offers ranges and the file is big
// enough; otherwise download_progress or upload_progress on the first stream. progress counts the
// whole file's bytes over all streams and never goes back.
// A download fills the part file beside `local` (PartFile) and puts it in the target's place only
// when complete and still of the source it began with (a file that changed meanwhile, or whose
// ranges disagree where they meet, is copied again once, then fails); after a failure or cancel
// `local` is as it was and the part keeps the complete prefix, marked with its source, for
// resume_streams.
// A ranged upload writes into one temporary name and ends with the atomic upload's rename; with
// atomic uploads off it is never split.
Result<std::uint64_t> download_streams(const Streams& s, const std::string& remote, const std::filesystem::path& local,
                                       const Progress& progress);
// Told where a transfer's count starts, before its first report: a resume begins after the bytes
// already there, and again at 0 when it has to start over.
using StartsAt = std::function<void(std::uint64_t offset)>;

// download_streams that goes on from the part a failed or cancelled one left when it was written
// for the same source (size and modification time), otherwise starts again. Where it went on, the
// bytes on both sides of the join must be the source's: a file replaced by another of the same
// size and time is copied again from the start. A `local` with no such part is never taken as the
// file's beginning: nothing says its bytes are this source's, and an older file joined to the new
// one's tail would pass for the file.
Result<std::uint64_t> resume_streams(const Streams& s, const std::string& remote, const std::filesystem::path& local,
                                     const Progress& progress, const StartsAt& starts_at = {});
// An upload that reads the local file once opened, every stream the one open file, and puts the
// copy in place only while the file is still the version it was at the open; a file that changed
// meanwhile is copied once more, then the upload fails with changed_locally.
Result<std::uint64_t> upload_streams(const Streams& s, const std::filesystem::path& local, const std::string& remote,
                                     const Progress& progress);

// What a failed upload in place left on the server: the version of the local file it read, which
// had not changed when it failed, and the server's file as it was left.
struct UploadLeft {
  LocalVersion local;
  DownloadSource remote;
};

// After an upload in place of `local` to `remote` failed: what it left, when the local file is still
// `version`, the version the upload began with, so that the server's file holds only its first
// bytes; none otherwise.
std::optional<UploadLeft> upload_left(Transport& t, const std::filesystem::path& local, const LocalVersion& version,
                                      const std::string& remote);

// The retry of an upload in place: goes on from the server's file (upload_resume) only where `left`
// is what this job's own earlier upload recorded, the local file is still that version and the
// server's file still has the size and time it left; otherwise it starts over with upload_streams.
Result<std::uint64_t> resume_upload_streams(const Streams& s, const std::filesystem::path& local,
                                            const std::string& remote, const Progress& progress,
                                            const std::optional<UploadLeft>& left, const StartsAt& starts_at = {});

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
