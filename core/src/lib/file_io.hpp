// Whole reads and writes on a local file descriptor, retried on EINTR; failures as "(os error N)".
#pragma once

#include <cstddef>
#include <cstdint>

#include "types.hpp"

namespace varnel_core {

// Writes all `len` bytes.
Status write_all(int fd, const char* data, std::size_t len);
// Writes all `len` bytes at `offset`, leaving the file position alone.
Status pwrite_all(int fd, const char* data, std::size_t len, std::uint64_t offset);
// One read(2): what is there, 0 at the end.
Result<std::size_t> read_some(int fd, char* buf, std::size_t cap);
// One pread(2) at `offset`: what is there, 0 at the end.
Result<std::size_t> pread_some(int fd, char* buf, std::size_t cap, std::uint64_t offset);
// Reads until `buf` is full or the file ends; answers the bytes read.
Result<std::size_t> read_full(int fd, char* buf, std::size_t cap);

}  // namespace varnel_core
