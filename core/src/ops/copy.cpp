/*
 * Carries an upload from opening the local file to putting the copy in place, and compares bytes
 * where pieces of a copy join. upload_through_source supplies the attempt and
 * copy_once_more_if_changed decides from its error whether to run it again.
 */
#include "ops/copy.hpp"

#include <algorithm>
#include <utility>

#include "lib/file_io.hpp"

namespace varnel_core::ops {

bool holds_at(int fd, std::uint64_t offset, std::string_view bytes) {
  std::string have(bytes.size(), '\0');
  std::size_t got = 0;
  // pread may hand over less than asked, so it goes on until all bytes are there; no bytes to
  // compare counts as a match.
  while (got < have.size()) {
    auto n = pread_some(fd, have.data() + got, have.size() - got, offset + got);
    if (!n || *n == 0) return false;
    got += *n;
  }
  return have == bytes;
}

Result<std::string> read_remote(Transport& t, const std::string& remote, std::uint64_t offset, std::uint64_t length,
                                const DownloadSource& source) {
  std::string out;
  // By position: a range read again after a reconnect hands the same bytes again.
  const RangeSink sink = [&](std::uint64_t at, const char* data, std::size_t n) -> Status {
    // With `offset` 4096, a chunk at 5000 lands at index 904; `at` must not lie below `offset`, or
    // the subtraction wraps.
    const std::size_t pos = static_cast<std::size_t>(at - offset);
    if (out.size() < pos + n) out.resize(pos + n);
    std::copy(data, data + n, out.begin() + static_cast<std::ptrdiff_t>(pos));
    return {};
  };
  const Progress always = [](std::uint64_t, std::uint64_t) { return true; };
  auto n = t.read_range(remote, offset, length, sink, always, source);
  if (!n) return std::move(n).error();
  out.resize(static_cast<std::size_t>(*n));
  return out;
}

Result<bool> seam_holds(Transport& t, const std::string& remote, const DownloadSource& source, int fd,
                        std::uint64_t at) {
  // The min keeps this from wrapping near the start: `at` 1000 gives 0. With `at` 10000 and a size
  // of 12000 the range is 5904 to 12000.
  const std::uint64_t from = at - std::min(at, SEAM_BYTES);
  const std::uint64_t to = std::min(source.size, at + SEAM_BYTES);
  if (from >= to) return true;
  auto there = read_remote(t, remote, from, to - from, source);
  if (!there) return std::move(there).error();
  // A short remote read is a mismatch, not an error.
  return there->size() == to - from && holds_at(fd, from, *there);
}

bool source_changed(const Error& e) { return transport::is_changed_locally(e) || transport::is_changed_on_server(e); }

Result<std::uint64_t> copy_once_more_if_changed(const std::function<Result<std::uint64_t>()>& copy) {
  auto n = copy();
  if (n || !source_changed(n.error())) return n;
  return copy();
}

Result<std::uint64_t> upload_through_source(Transport& t, const std::filesystem::path& local, const std::string& remote,
                                            const UploadCopy& copy) {
  bool first = true;
  return copy_once_more_if_changed([&]() -> Result<std::uint64_t> {
    // Opened anew for each attempt, so the repeat reads the changed file and is checked against
    // that version.
    auto src = transport::open_local(local);
    if (!src) return std::move(src).error();
    std::optional<std::string> temp;
    auto n = copy(*src, temp, std::exchange(first, false));
    // Without a temporary name there is nothing here to put in place or remove.
    if (!temp) return n;
    // A changed source replaces the copy's own error, which is what earns the repeat; a cancelled
    // copy keeps its error and so is not run again.
    if (n || n.error().kind != ErrorKind::Cancelled) {
      if (Status same = transport::unchanged(*src); !same) n = std::move(same).error();
    }
    if (!n) {
      (void)t.remove_file(*temp);
      return n;
    }
    VARNEL_TRY(t.finish_upload(*temp, remote, local));
    return n;
  });
}

Result<std::uint64_t> upload_file(Transport& t, const std::filesystem::path& local, const std::string& remote,
                                  const Progress& progress, const UploadTarget& target) {
  // Leaves `temp` unset, so only the opening and the repeat come from upload_through_source.
  return upload_through_source(t, local, remote,
                               [&](const transport::LocalSource& src, std::optional<std::string>&, bool) {
                                 return t.upload_from(src, remote, progress, target);
                               });
}

}  // namespace varnel_core::ops
