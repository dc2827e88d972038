// The remote file-system interface every protocol implements.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "types.hpp"

namespace varnel_core {

// progress(done, total) -> keep going? total is 0 when unknown; done counts from the start of the file.
using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// When on, SFTP and FTP uploads go to a temporary name beside the target first.
extern std::atomic<bool> ATOMIC_UPLOADS;

// The hidden name beside `target` that an atomic upload writes to before the final rename.
std::string upload_temp_name(const std::string& target);

namespace upload_temp_name_state {
extern std::atomic<std::uint64_t> COUNTER;
}

class Transport {
 public:
  virtual ~Transport() = default;

  virtual Result<std::vector<Entry>> list_dir(const std::string& path) = 0;
  virtual Result<std::uint64_t> download_progress(const std::string& remote, const std::filesystem::path& local,
                                                  const Progress& progress) = 0;
  virtual Result<std::uint64_t> upload_progress(const std::filesystem::path& local, const std::string& remote,
                                                const Progress& progress) = 0;
  virtual Status mkdir(const std::string& path) = 0;
  virtual Status remove_file(const std::string& path) = 0;
  virtual Status remove_dir(const std::string& path) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual Status set_permissions(const std::string& path, std::uint32_t mode);
  virtual Result<std::uint64_t> download_resume(const std::string& remote, const std::filesystem::path& local,
                                                std::uint64_t offset, const Progress& progress);
  virtual Result<std::uint64_t> upload_resume(const std::filesystem::path& local, const std::string& remote,
                                              const Progress& progress);
  virtual Status keepalive();
  virtual Result<std::uint64_t> download(const std::string& remote, const std::filesystem::path& local);
  virtual Result<std::uint64_t> upload(const std::filesystem::path& local, const std::string& remote);
  virtual Result<ExecResult> exec_command(const std::string& command);
  virtual Result<std::uint64_t> copy_file(const std::string& from, const std::string& to);
  virtual Status disconnect();

  // Temporary upload names that the last upload on this connection made and could not remove,
  // typically because the connection died under it.
  virtual std::vector<std::string> upload_leftovers() const;

  // Ranged transfers move one file over several connections at once. Each copies the bytes
  // [offset, offset + length) between the same offsets of both files; nothing is truncated,
  // renamed or time-stamped, and progress(done, length) counts this range's bytes. Only where
  // ranges() is true; elsewhere they are not implemented.
  virtual bool ranges() const;
  // The size and modification time of one remote file, without listing its folder.
  virtual Result<Entry> stat_file(const std::string& remote);
  // Into the existing local file. Answers the bytes moved: fewer than `length` only where the
  // remote file ends first.
  virtual Result<std::uint64_t> read_range(const std::string& remote, const std::filesystem::path& local,
                                           std::uint64_t offset, std::uint64_t length, const Progress& progress);
  // Into the remote file, created private (0600) when missing. Answers the bytes moved: fewer than
  // `length` only where the local file ends first.
  virtual Result<std::uint64_t> write_range(const std::filesystem::path& local, const std::string& remote,
                                            std::uint64_t offset, std::uint64_t length, const Progress& progress);
  // Ends an atomic upload that ranges wrote into `temp`: gives it the target's mode (that of a new
  // file when there is none), puts it in the target's place as upload_progress does and stamps the
  // local file's modification time. On failure `temp` is removed and the target is unchanged.
  virtual Status finish_upload(const std::string& temp, const std::string& remote, const std::filesystem::path& local);
};

using TransportPtr = std::unique_ptr<Transport>;

namespace transport {

// Reads up to `cap` bytes into `buf`; 0 means the end.
using Reader = std::function<Result<std::size_t>(char* buf, std::size_t cap)>;
// Writes all `len` bytes.
using Writer = std::function<Status(const char* buf, std::size_t len)>;

inline constexpr std::size_t COPY_CHUNK = 512 * 1024;

// Copies reader to writer in 512 KiB pieces, calling progress(offset + count, total) after each.
// Answers the bytes copied by this call, without the offset.
Result<std::uint64_t> copy_with_progress(const Reader& reader, const Writer& writer, std::uint64_t total,
                                         const Progress& progress, std::uint64_t offset);

}  // namespace transport
}  // namespace varnel_core
