// Recursive folder upload and download through any Transport, file by file, with events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "ops/filter.hpp"
#include "ops/walk.hpp"
#include "ops/write_claims.hpp"
#include "transport/transport.hpp"

namespace varnel_core::ops {

// What a folder transfer tells its caller, file by file.
struct XferEvent {
  struct FileStart {
    bool is_download = false;
    std::uint64_t size = 0;  // the source's size as known before the transfer
    std::string remote;
    bool operator==(const FileStart&) const = default;
  };
  // Exactly what the transport's progress callback reports.
  struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const Progress&) const = default;
  };
  struct FileDone {
    bool operator==(const FileDone&) const = default;
  };
  // A file the walk found, before the overwrite rule decides; `skipped`: it will not be moved.
  // Told on the walk's thread before the file is handed to its copy, while the walk's own
  // connection is idle.
  struct Found {
    std::uint64_t size = 0;
    bool skipped = false;
    std::string rel;  // below the walk's start, "/"-separated
    std::filesystem::path local;
    std::string remote;
    bool operator==(const Found&) const = default;
  };
  // A folder below the walk's start that the walk read and entered, by its relative path.
  struct Folder {
    std::string rel;
    bool operator==(const Folder&) const = default;
  };
  // An entry the exclusion masks leave out, by its relative path.
  struct Masked {
    std::string rel;
    bool is_dir = false;
    bool operator==(const Masked&) const = default;
  };
  // An entry the walk passed over (walk_tree says which), by its local path, and why; the walk goes
  // on with the others.
  struct Skipped {
    std::filesystem::path local;
    std::string why;
    bool operator==(const Skipped&) const = default;
  };

  // The walk has found every file: the Found events so far are all there will be. Files may still
  // be moving on other streams.
  struct WalkDone {
    bool operator==(const WalkDone&) const = default;
  };
  // Something left undone on purpose that the user is told as it stands (mirror deletes held back).
  struct Note {
    std::string text;
    bool operator==(const Note&) const = default;
  };

  std::variant<FileStart, Progress, FileDone, Found, Skipped, Note, Folder, Masked, WalkDone> value;
  // Which of the job's streams moves the file; 0 when one stream moves them all.
  std::size_t slot = 0;

  XferEvent(FileStart e, std::size_t s = 0) : value(std::move(e)), slot(s) {}
  XferEvent(Progress e, std::size_t s = 0) : value(e), slot(s) {}
  XferEvent(FileDone e, std::size_t s = 0) : value(e), slot(s) {}
  XferEvent(Found e) : value(e) {}
  XferEvent(Skipped e) : value(std::move(e)) {}
  XferEvent(Note e) : value(std::move(e)) {}
  XferEvent(Folder e) : value(std::move(e)) {}
  XferEvent(Masked e) : value(std::move(e)) {}
  XferEvent(WalkDone e) : value(e) {}
  bool operator==(const XferEvent&) const = default;
};

// Answers whether to go on; false cancels.
using XferCallback = std::function<bool(const XferEvent&)>;

// One file with its FileStart, Progress and FileDone events; answers the transport's byte count.
// An upload first claims its target in `writes`.
Result<std::uint64_t> one_file(Transport& t, bool is_download, std::uint64_t size, const std::string& remote,
                               const std::filesystem::path& local, const XferCallback& callback, std::size_t slot = 0,
                               const FileHint& hint = {}, const Writes& writes = {});

// How a walk moves a file it decided to move: at once, or handed to another stream.
using FileRunner = std::function<Result<std::uint64_t>(bool is_download, std::uint64_t size, const std::string& remote,
                                                       const std::filesystem::path& local, const FileHint& hint)>;

// The walks behind the folder transfers; `t` lists and makes folders, `run` moves the files.
Result<std::uint64_t> upload_walk(Transport& t, const std::filesystem::path& local, const std::string& remote,
                                  const Filter& filter, ConflictMode mode, const XferCallback& callback,
                                  const FileRunner& run);
Result<std::uint64_t> download_walk(Transport& t, const std::string& remote, const std::filesystem::path& local,
                                    const Filter& filter, ConflictMode mode, const XferCallback& callback,
                                    const FileRunner& run);

// Copies the contents of `local` into `remote`; answers the bytes transferred.
Result<std::uint64_t> upload_dir_opts(Transport& t, const std::filesystem::path& local, const std::string& remote,
                                      const Filter& filter, ConflictMode mode, const XferCallback& callback,
                                      const Writes& writes = {});

// Copies the contents of `remote` into `local`; answers the bytes transferred.
Result<std::uint64_t> download_dir_opts(Transport& t, const std::string& remote, const std::filesystem::path& local,
                                        const Filter& filter, ConflictMode mode, const XferCallback& callback);

}  // namespace varnel_core::ops
