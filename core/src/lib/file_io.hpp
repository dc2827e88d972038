// Whole reads and writes on a local file descriptor, retried on EINTR; failures as "(os error N)".
// Also splice(2) through a pipe, which moves bytes between descriptors inside the kernel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/handles.hpp"
#include "types.hpp"

namespace varnel_core {

// Files are written at most this much per call, as the common clients write them. A bigger
// write makes the kernel take a bigger page-cache folio; on a virtual machine whose host takes
// free memory back, that folio comes from a long-free block and every page of it faults in
// anew: measured here, 1 GiB in 256 KiB writes took up to 14 s of system time where 32 KiB writes
// took 0.3 s, and 64 KiB writes could not reuse what 32 KiB writers had freed.
inline constexpr std::size_t FILE_WRITE_MOST = 32 * 1024;

// Writes all `len` bytes, at most FILE_WRITE_MOST per call.
Status write_all(int fd, const char* data, std::size_t len);
// Writes all `len` bytes at `offset`, leaving the file position alone; as write_all.
Status pwrite_all(int fd, const char* data, std::size_t len, std::uint64_t offset);
// One read(2): what is there, 0 at the end.
Result<std::size_t> read_some(int fd, char* buf, std::size_t cap);
// One pread(2) at `offset`: what is there, 0 at the end.
Result<std::size_t> pread_some(int fd, char* buf, std::size_t cap, std::uint64_t offset);
// Reads until `buf` is full or the file ends; answers the bytes read.
Result<std::size_t> read_full(int fd, char* buf, std::size_t cap);
// Opens `path` to be written from its start: created (0666 before the umask) when missing, emptied
// when it holds bytes. An empty file is not truncated again: on ext4 a truncation to zero makes
// the next close write the whole new content out (its guard for files rewritten in place), which
// held a 1 GiB download 0.1-0.3 s in that close, for a file that is renamed into place anyway.
Result<UniqueFd> open_emptied(const char* path);

// One version of a local file, as the system tells it apart: a file replaced by rename has another
// inode, one rewritten in place another change time, even within one second of modification time.
struct LocalVersion {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(const LocalVersion&) const = default;
};
// The version of the open file `fd`.
Result<LocalVersion> local_version(int fd);
// The version of the entry at `path`, not following a final link.
Result<LocalVersion> local_version_at(const char* path);
// The version of the file `path` leads to, through links.
Result<LocalVersion> local_version_through(const char* path);

// Both ends of a pipe for splice(2), and how many bytes it holds.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
  std::size_t capacity = 0;
};
// A pipe grown towards `want` bytes as far as the system allows; the default size otherwise.
Result<Pipe> open_pipe(std::size_t want);

// One splice(2) of up to `len` bytes from `from` to `to`, one of them a pipe, retried on EINTR.
// Answers the errno as it is, so that callers can tell a descriptor that refuses splice.
struct Spliced {
  std::size_t moved = 0;  // 0 at the end of the source
  int err = 0;
};
Spliced splice_some(int from, int to, std::size_t len);

}  // namespace varnel_core
