/*
 * Supplies what the transports share: default answers for operations a protocol leaves out, and
 * the helpers that name temporary files, notice a source that changed and move the bytes. The
 * defaults build on the virtual operations, so an override of one changes what the others do. For
 * a copy, a reader and a writer are joined into a step, copy_steps repeats it and consults the
 * progress callback between pieces. A local source is opened once together with its version, and
 * comparing that version is only conclusive after the last byte was read. Apart from
 * ATOMIC_UPLOADS, nothing here keeps state between calls; positions live in the closures or in the
 * open file.
 */
#include "transport/transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/file_io.hpp"

namespace varnel_core {

std::atomic<bool> ATOMIC_UPLOADS{true};

// The root survives the stripping because one character is always left: "/" gives "/" and an empty
// name, while "/srv/a/" gives "/srv" and "a".
RemoteName split_remote(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

Error already_exists(const std::string& path) { return Error::protocol(path + " already exists"); }

std::string upload_temp_name(const std::string& target) {
  const auto slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  // With these 12 bytes and the leading dot, names of up to 242 bytes are kept whole; from 243 on
  // they are shortened.
  constexpr std::string_view TAIL = ".varnel-part";
  // A name near the file systems' 255-byte limit would make the temporary name too long to
  // create; the name part gives way (at a character boundary) and a hash of the whole name keeps
  // two such targets apart, so the name still follows from the target alone.
  if (1 + name.size() + TAIL.size() > MAX_NAME_BYTES) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    char mark[18];
    std::snprintf(mark, sizeof mark, "~%016llx", static_cast<unsigned long long>(h));
    // The terminating NUL in `mark` does not count, so this is 255 - 1 - 12 - 17 = 225, and the
    // finished name is at most 255 bytes. The name has at least 243 bytes here, so name[keep]
    // below is in range.
    std::size_t keep = MAX_NAME_BYTES - 1 - TAIL.size() - (sizeof mark - 1);
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
    name += mark;
  }
  return folder + "." + name + std::string(TAIL);
}

Result<std::uint64_t> Transport::download_hinted(const std::string& remote, const std::filesystem::path& local,
                                                 const Progress& progress, const DownloadSource& source) {
  auto n = download_progress(remote, local, progress);
  if (!n) return n;
  // The look has to follow the copy: only then can it show a change made while the bytes were
  // arriving. It also means that a transport which keeps the default stat_file must override this
  // method, or each finished download would end in NotImplemented.
  auto now = stat_file(remote);
  if (!now) return std::move(now).error();
  if (!transport::whole_copy(source, *now, *n)) return transport::changed_on_server(remote);
  return n;
}

Result<std::uint64_t> Transport::upload_hinted(const std::filesystem::path& local, const std::string& remote,
                                               const Progress& progress, const UploadTarget&) {
  return upload_progress(local, remote, progress);
}

Result<std::uint64_t> Transport::upload_from(const transport::LocalSource& local, const std::string& remote,
                                             const Progress& progress, const UploadTarget& target) {
  return upload_hinted(local.path, remote, progress, target);
}

// Paths before the failing one stay deleted, since nothing is rolled back.
Status Transport::remove_files(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) VARNEL_TRY(remove_file(p));
  return {};
}

Status Transport::set_permissions(const std::string&, std::uint32_t) {
  return Error::not_implemented("permissions are not supported on this protocol");
}

Result<std::uint64_t> Transport::download_resume(const std::string&, const std::filesystem::path&, std::uint64_t,
                                                 const Progress&) {
  return Error::not_implemented("resume is not supported on this protocol");
}

Result<std::uint64_t> Transport::upload_resume(const std::filesystem::path&, const std::string&, const Progress&) {
  return Error::not_implemented("upload resume is not supported on this protocol");
}

Result<std::uint64_t> Transport::upload_resume_from(const transport::LocalSource&, const std::string&,
                                                    const Progress&) {
  return Error::not_implemented("upload resume is not supported on this protocol");
}

// A transport that keeps this default passes every probe, so a failure never leads to a new
// connection.
Status Transport::keepalive() { return {}; }

Result<std::string> Transport::home_folder() { return std::string("/"); }

Result<std::uint64_t> Transport::download(const std::string& remote, const std::filesystem::path& local) {
  const Progress always = [](std::uint64_t, std::uint64_t) { return true; };
  return download_progress(remote, local, always);
}

Result<std::uint64_t> Transport::upload(const std::filesystem::path& local, const std::string& remote) {
  const Progress always = [](std::uint64_t, std::uint64_t) { return true; };
  return upload_progress(local, remote, always);
}

Result<ExecResult> Transport::exec_command(const std::string&, const std::string&) {
  return Error::not_implemented("exec is not supported on this protocol");
}

Result<std::uint64_t> Transport::copy_file(const std::string&, const std::string&) {
  return Error::not_implemented("copy is not supported on this protocol");
}

Status Transport::disconnect() { return {}; }

// A transport whose list_dir can leave entries out has to override this, because callers take true
// to mean that a name not listed does not exist.
bool Transport::last_listing_complete() const { return true; }

std::vector<std::string> Transport::upload_leftovers() const { return {}; }

bool Transport::ranged_reads() const { return false; }
bool Transport::ranged_writes() const { return false; }
void Transport::learn_ranged_writes(bool) {}

Result<std::vector<std::string>> Transport::links_in(const std::string& dir) {
  auto listing = list_dir(dir);
  if (!listing) return std::move(listing).error();
  std::vector<std::string> out;
  for (const auto& e : *listing)
    if (e.is_symlink) out.push_back(e.name);
  return out;
}

Result<Entry> Transport::stat_file(const std::string&) {
  return Error::not_implemented("ranged transfers are not supported on this protocol");
}

Result<std::uint64_t> Transport::read_range(const std::string&, std::uint64_t, std::uint64_t, const RangeSink&,
                                            const Progress&, const DownloadSource&) {
  return Error::not_implemented("ranged transfers are not supported on this protocol");
}

Result<std::uint64_t> Transport::write_range(int, const std::string&, std::uint64_t, std::uint64_t, const Progress&) {
  return Error::not_implemented("ranged transfers are not supported on this protocol");
}

Status Transport::finish_upload(const std::string&, const std::string&, const std::filesystem::path&) {
  return Error::not_implemented("ranged transfers are not supported on this protocol");
}

namespace transport {

// Exact on both size and time, for two looks of the same precision; an unknown time equals only
// another unknown one. whole_copy is the tolerant counterpart for times out of a listing.
bool same_source(const DownloadSource& was, const Entry& now) {
  return !now.is_dir && now.size == was.size && now.mtime == was.mtime;
}

namespace {
// Whether a look's time `now` falls within the listed time `was`, taken at its precision.
bool within_listed_time(std::optional<std::int64_t> was, std::optional<std::int64_t> now) {
  if (!was || !now) return true;  // nothing to compare: the size decides
  constexpr std::int64_t MINUTE = 60, DAY = 86400;
  // The precision is read off the value itself: 120 is a whole minute and accepts 120 to 179,
  // 86400 is a whole day and accepts 86400 to 172799, and 125 accepts only 125.
  const std::int64_t step = *was % DAY == 0 ? DAY : *was % MINUTE == 0 ? MINUTE : 1;
  return *now >= *was && *now < *was + step;
}
}  // namespace

// Both sizes must agree with the bytes copied: a file listed at 100 that grew to 120 fails even if
// all 120 bytes arrived.
bool whole_copy(const DownloadSource& was, const Entry& now, std::uint64_t bytes) {
  return !now.is_dir && now.size == was.size && bytes == now.size && within_listed_time(was.mtime, now.mtime);
}

namespace {
// The kind stays Io; the cause alone sets these failures apart, so the predicates below do not
// depend on the wording of the text.
Error with_cause(Error e, Cause cause) {
  e.cause = cause;
  return e;
}
}  // namespace

Error changed_on_server(const std::string& remote) {
  return with_cause(Error::io(remote + " changed on the server during the transfer"), Cause::ChangedOnServer);
}

Error changed_locally(const std::string& local) {
  return with_cause(Error::io(local + " changed on this computer during the transfer"), Cause::ChangedLocally);
}

bool is_changed_on_server(const Error& e) { return e.cause == Cause::ChangedOnServer; }

bool is_changed_locally(const Error& e) { return e.cause == Cause::ChangedLocally; }

Status make_way_for_temp(Transport& t, const std::string& temp, const std::string& remote) {
  auto seen = t.stat_file(temp);
  if (!seen) return {};
  // Watched in steps: one that a dying transfer still fills settles within a step, one put in
  // place meanwhile is gone, one that keeps growing through them all has a writer.
  constexpr int STEPS = 4;
  // Each look is compared with the one before it, not with the first. Sizes of 10, 20, 30 and 30
  // at 500 ms intervals therefore count as settled after the third wait, and the file is removed.
  for (int i = 0; i < STEPS; ++i) {
    std::this_thread::sleep_for(STALE_TEMP_WATCH / STEPS);
    auto again = t.stat_file(temp);
    if (!again) return {};
    if (again->size == seen->size && again->mtime == seen->mtime) {
      (void)t.remove_file(temp);
      return {};
    }
    seen = std::move(again);
  }
  return Error::io(remote + " is being written by another transfer");
}

Result<LocalSource> open_local(const std::filesystem::path& local) {
  UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::io_os(errno);
  // Taken from the descriptor rather than the path, so the version belongs to the very file that
  // will be read, even if the name is replaced right after the open.
  auto version = local_version(fd.get());
  if (!version) return std::move(version).error();
  return LocalSource{std::move(fd), *version, local};
}

// The position belongs to the open file and is moved by every sequential read, so it must be set
// before each attempt. Readers made by range_reader neither use nor disturb it.
Status read_from(const LocalSource& source, std::uint64_t offset) {
  if (::lseek(source.fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return Error::io_os(errno);
  return {};
}

Status unchanged(const LocalSource& source) {
  const auto now = local_version(source.fd.get());
  const auto named = local_version_through(source.path.c_str());
  // Two looks are needed: the descriptor shows writes into the open file, the path shows another
  // file renamed over it. A look that fails, as when the name was deleted, counts as a change.
  if (now && named && *now == source.version && *named == source.version) return {};
  return changed_locally(source.path.string());
}

Status unchanged_in_place(const LocalSource& source, const std::string& remote) {
  Status same = unchanged(source);
  if (same) return same;
  Error e = std::move(same).error();
  // Only the text grows; the cause is kept, so is_changed_locally still recognises the failure.
  e.text += "; the copy of it on the server, " + remote + ", is incomplete";
  return e;
}

// The buffer belongs to the returned step and is reused by each call, so one step must not run on
// two threads at once.
Step buffered_step(Reader reader, Writer writer) {
  // Steps small enough to stay in the processor's cache, and the source is not left waiting while
  // a whole piece is written.
  return [reader = std::move(reader), writer = std::move(writer),
          buf = std::vector<char>(COPY_STEP)](std::size_t cap) mutable -> Result<std::size_t> {
    auto n = reader(buf.data(), std::min(COPY_STEP, cap));
    if (!n || *n == 0) return n;
    VARNEL_TRY(writer(buf.data(), *n));
    return n;
  };
}

Result<std::uint64_t> copy_steps(const Step& step, std::uint64_t total, const Progress& progress,
                                 std::uint64_t offset) {
  std::uint64_t count = 0;
  for (bool end = false; !end;) {
    std::size_t piece = 0;
    // Short reads are gathered until the piece is full, and the shrinking cap keeps it from
    // exceeding COPY_CHUNK. A source of 1200 KiB reports 512, 1024 and 1200 KiB.
    while (piece < COPY_CHUNK) {
      auto n = step(COPY_CHUNK - piece);
      if (!n) return std::move(n).error();
      if (*n == 0) {
        end = true;
        break;
      }
      piece += *n;
    }
    count += piece;
    // The test on `piece` avoids a repeated report when the source ends exactly at a piece
    // boundary, and means an empty source gets no call. An answer of false after the last piece
    // still cancels, although all bytes were moved.
    if (piece > 0 && !progress(offset + count, total)) return Error::cancelled();
  }
  return count;
}

// The descriptor is borrowed and must stay open as long as the reader is used.
Reader range_reader(int fd, std::uint64_t offset, std::uint64_t length) {
  return [fd, at = offset, left = length](char* p, std::size_t cap) mutable -> Result<std::size_t> {
    auto n = pread_some(fd, p, static_cast<std::size_t>(std::min<std::uint64_t>(cap, left)), at);
    // Only a successful read advances the range, and by what was really read. Once `left` is 0 the
    // request is for no bytes, which gives the 0 that ends the copy.
    if (n) at += *n, left -= *n;
    return n;
  };
}

Result<std::uint64_t> copy_with_progress(const Reader& reader, const Writer& writer, std::uint64_t total,
                                         const Progress& progress, std::uint64_t offset) {
  // Reader and writer are copied into the step, so a range_reader passed in is not advanced itself
  // and would start at its old position if used again.
  return copy_steps(buffered_step(reader, writer), total, progress, offset);
}

Error no_space(Error e) {
  e.text = "the server refused the write: disk full or quota? (" + e.text + ")";
  e.cause = Cause::NoSpace;
  return e;
}

}  // namespace transport
}  // namespace varnel_core
