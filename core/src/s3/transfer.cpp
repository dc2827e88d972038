// Downloads and uploads of the S3 transport. Big objects move as ranges or parts, several at once
// through one batch of requests; each range goes straight to its place in the file and each part is read
// from the file as it is sent, so memory stays small whatever the size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/file_io.hpp"
#include "lib/handles.hpp"
#include "s3/s3.hpp"

namespace varnel_core::s3 {
namespace {

// Local write failures and cut-off answers stay input/output errors; every other client failure
// is the request's.
Error as_transfer_error(Error e) {
  if (e.kind != ErrorKind::Io) e = Error::protocol(std::move(e.text));
  return e;
}

// Closes a local file now, so that a late write failure is still seen.
Status close_file(UniqueFd& file) {
  if (const int err = file.close()) return Error::io_os(err);
  return {};
}

Result<int> create_file(const std::filesystem::path& p, int extra = 0) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra, 0666);
  if (fd < 0) return Error::io_os(errno);
  return fd;
}

// One range of a download: bytes first..last, of which those before `next` are in the file.
struct Span {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t next = 0;
};

std::vector<Span> split(std::uint64_t total) {
  std::vector<Span> spans;
  for (std::uint64_t at = 0; at < total; at += S3_PART_SIZE) {
    spans.push_back({at, std::min(at + S3_PART_SIZE, total) - 1, at});
  }
  return spans;
}

// Where the bytes that arrived in one piece from the start of the object end.
std::uint64_t arrived_prefix(const std::vector<Span>& spans) {
  for (const Span& s : spans) {
    if (s.next <= s.last) return s.next;
  }
  return spans.empty() ? 0 : spans.back().last + 1;
}

// Fetches every span into the file, several at once. A short answer is followed by a request
// for the rest of its span; progress hears of each answer as it ends, while the others go on
// (Batch::report), and a freed slot takes the next span once progress answered, so a pause or
// the speed limit holds back new requests and stalls none.
Status fetch_spans(client::Bucket& bucket, const std::string& key, int fd, std::vector<Span>& spans,
                   std::uint64_t total, const Progress& progress) {
  client::Batch batch(bucket, std::min(S3_PARALLEL_REQUESTS, spans.size()));
  std::deque<std::size_t> waiting;
  for (std::size_t i = 0; i < spans.size(); ++i) waiting.push_back(i);
  std::uint64_t done = 0;
  for (;;) {
    while (!waiting.empty() && (batch.running() == 0 || !batch.full())) {
      Span& s = spans[waiting.front()];
      const client::Sink sink = [fd, &s](const char* data, std::size_t len) -> Status {
        VARNEL_TRY(pwrite_all(fd, data, len, s.next));
        s.next += len;
        return {};
      };
      VARNEL_TRY(batch.start_range(waiting.front(), key, s.next, s.last, sink));
      waiting.pop_front();
    }
    if (batch.running() == 0) return {};
    client::Finished f = batch.next();
    if (!f.status) return as_transfer_error(std::move(f.status).error());
    if (f.bytes == 0) return Error::protocol("S3 returned an empty range");
    if (spans[f.tag].next <= spans[f.tag].last) waiting.push_front(f.tag);
    done += f.bytes;
    if (!batch.report([&] { return progress(done, total); })) return Error::cancelled();
  }
}

// The file a download to `local` replaces: a link's destination, as writing through it would.
std::filesystem::path replaced_file(const std::filesystem::path& local) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(local, ec)) return local;
  std::filesystem::path real = std::filesystem::canonical(local, ec);
  return ec ? local : real;
}

// Gives the written file the target's name, cut to `length`; on failure it goes away.
Status place(UniqueFd& file, const std::filesystem::path& temp, const std::filesystem::path& target,
             std::uint64_t length) {
  Status s;
  if (::ftruncate(file.get(), static_cast<off_t>(length)) != 0) s = Error::io_os(errno);
  Status closed = close_file(file);
  if (s && !closed) s = std::move(closed);
  if (s && ::rename(temp.c_str(), target.c_str()) != 0) s = Error::io_os(errno);
  if (!s) ::unlink(temp.c_str());
  return s;
}

// The payload hashes of the parts to come, each worked out on a thread of its own a few parts
// ahead of the sending, so that no request waits while the calling thread reads a part twice.
class PartHashes {
 public:
  PartHashes(std::function<client::FileSlice(std::size_t)> slice, std::size_t count, std::size_t ahead)
      : slice_(std::move(slice)), hashes_(count), ahead_(ahead) {}

  // Part i's hash, once it is known.
  Result<std::string> take(std::size_t i) {
    for (std::size_t j = i; j < std::min(hashes_.size(), i + ahead_ + 1); ++j) start(j);
    return hashes_[i].get();
  }

 private:
  void start(std::size_t i) {
    if (hashes_[i].valid()) return;
    const client::FileSlice part = slice_(i);
    try {
      hashes_[i] = std::async(std::launch::async, client::slice_sha256, part);
    } catch (const std::system_error&) {
      hashes_[i] = std::async(std::launch::deferred, client::slice_sha256, part);  // no thread: on `take`
    }
  }

  std::function<client::FileSlice(std::size_t)> slice_;
  std::vector<std::future<Result<std::string>>> hashes_;
  std::size_t ahead_;
};

// Sends the file as parts, several at once, each read from the file as it goes out; then
// completes the upload. As for downloads, progress hears of each part as it ends and a freed
// slot takes the next part once progress answered.
Result<std::uint64_t> send_parts(client::Bucket& bucket, int fd, std::uint64_t size, const std::string& key,
                                 const std::string& upload_id, const Progress& progress) {
  const std::size_t count = static_cast<std::size_t>((size + S3_PART_SIZE - 1) / S3_PART_SIZE);
  const auto slice = [fd, size](std::size_t i) {
    const std::uint64_t at = i * S3_PART_SIZE;
    return client::FileSlice{fd, at, std::min(S3_PART_SIZE, size - at)};
  };
  std::vector<client::Part> parts(count);
  std::uint64_t done = 0;
  {
    client::Batch batch(bucket, std::min(S3_PARALLEL_REQUESTS, count));
    PartHashes hashes(slice, count, S3_PARALLEL_REQUESTS);
    std::size_t next = 0;
    while (next < count || batch.running() > 0) {
      while (next < count && (batch.running() == 0 || !batch.full())) {
        auto hash = hashes.take(next);
        if (!hash) return std::move(hash).error();
        VARNEL_TRY(batch.start_part(next, key, static_cast<int>(next + 1), upload_id, slice(next), std::move(*hash),
                                    CONTENT_TYPE));
        ++next;
      }
      client::Finished f = batch.next();
      if (!f.status) return std::move(f.status).error();
      parts[f.tag] = {static_cast<int>(f.tag + 1), std::move(f.etag)};
      done += slice(f.tag).length;
      if (!batch.report([&] { return progress(done, size); })) return Error::cancelled();
    }
  }
  // A file that grew since it was measured would otherwise arrive cut short, as if whole.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) != size) {
    return Error::io("the file changed while it was being read");
  }
  auto completed = bucket.complete_multipart(key, upload_id, parts);
  if (!completed) return Error::protocol(std::move(completed).error().text);
  return done;
}

}  // namespace

Status S3Transport::check_unannounced(const std::string& key, std::uint64_t got, std::optional<std::uint64_t> listed) {
  std::optional<std::uint64_t> want = listed;
  if (auto head = bucket_->head(key); head && head->status == 200 && head->length) want = head->length;
  if (!want) return Error::io("the server sent the object without its length, and no other answer gives it");
  if (got != *want)
    return Error::io("the object ended after " + std::to_string(got) + " of " + std::to_string(*want) + " bytes");
  return {};
}

Result<std::uint64_t> S3Transport::download_progress(const std::string& remote, const std::filesystem::path& local,
                                                     const Progress& progress) {
  return download_listed(remote, local, progress, std::nullopt);
}

Result<std::uint64_t> S3Transport::download_hinted(const std::string& remote, const std::filesystem::path& local,
                                                   const Progress& progress, const DownloadSource& source) {
  return download_listed(remote, local, progress, source.size);
}

Result<std::uint64_t> S3Transport::download_listed(const std::string& remote, const std::filesystem::path& local,
                                                   const Progress& progress, std::optional<std::uint64_t> listed) {
  const std::string key = imp::to_key(remote);
  if (key.empty()) return imp::empty_key();
  // A failed head is not reported: the whole-object download follows.
  auto head = bucket_->head(key);
  if (head && head->status == 200 && head->length) return download_ranged(key, local, *head->length, progress);
  return download_whole(key, local, progress, listed);
}

Result<std::uint64_t> S3Transport::download_ranged(const std::string& key, const std::filesystem::path& local,
                                                   std::uint64_t total, const Progress& progress) {
  if (total == 0) {
    auto fd = create_file(local);
    if (!fd) return std::move(fd).error();
    UniqueFd file(*fd);
    VARNEL_TRY(close_file(file));
    return std::uint64_t{0};
  }
  // The ranges land in a hidden file beside the target, which takes the target's name at the end:
  // the target never covers bytes that have not arrived, and a killed download leaves it as it was.
  const std::filesystem::path target = replaced_file(local);
  const std::filesystem::path temp = upload_temp_name(target.string());
  auto fd = create_file(temp, O_EXCL);
  if (!fd) return std::move(fd).error();
  UniqueFd file(*fd);
  // An existing target keeps its permissions, as when it was written over in place.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(file.get(), st.st_mode & 07777);
  std::vector<Span> spans = split(total);
  Status fetched = fetch_spans(*bucket_, key, file.get(), spans, total, progress);
  // After a failure or a cancel the target keeps what arrived in one piece from the start.
  Status placed = place(file, temp, target, fetched ? total : arrived_prefix(spans));
  if (!fetched) return std::move(fetched).error();
  VARNEL_TRY(placed);
  return total;
}

Result<std::uint64_t> S3Transport::download_whole(const std::string& key, const std::filesystem::path& local,
                                                  const Progress& progress, std::optional<std::uint64_t> listed) {
  // The file is created with the first byte of a successful answer, so a refused request leaves it alone.
  UniqueFd file;
  const client::Sink sink = [&](const char* data, std::size_t len) -> Status {
    if (!file.valid()) {
      auto fd = create_file(local);
      if (!fd) return std::move(fd).error();
      file.reset(*fd);
    }
    return write_all(file.get(), data, len);
  };
  bool announced = false;
  auto length = bucket_->get(key, sink, &announced);
  if (!length) return as_transfer_error(std::move(length).error());
  // An answer without a length that the server cut short ends like a whole one: what arrived is
  // checked against a length from elsewhere, and without one the download is not taken as done.
  if (!announced) VARNEL_TRY(check_unannounced(key, *length, listed));
  if (!file.valid()) {
    auto fd = create_file(local);
    if (!fd) return std::move(fd).error();
    file.reset(*fd);
  }
  VARNEL_TRY(close_file(file));
  if (!progress(*length, *length)) return Error::cancelled();
  return *length;
}

Result<std::uint64_t> S3Transport::upload_progress(const std::filesystem::path& local, const std::string& remote,
                                                   const Progress& progress) {
  const std::string key = imp::to_key(remote);
  if (key.empty()) return imp::empty_key();
  UniqueFd file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Error::io_os(errno);
  struct stat st {};
  const std::uint64_t size = ::fstat(file.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (size > S3_PART_SIZE) return upload_multipart(file.get(), size, key, progress);

  // One byte more than measured shows whether the file grew since.
  std::string body(size + 1, '\0');
  auto got = read_full(file.get(), body.data(), body.size());
  if (!got) return std::move(got).error();
  std::size_t n = *got;
  if (n == body.size()) {
    body.resize(S3_PART_SIZE + 1);
    auto more = read_full(file.get(), body.data() + n, body.size() - n);
    if (!more) return std::move(more).error();
    n += *more;
  }
  body.resize(n);
  if (body.size() > S3_PART_SIZE) return Error::io("the file changed while it was being read");
  auto put = bucket_->put(key, body, CONTENT_TYPE);
  if (!put) return Error::protocol(std::move(put).error().text);
  const std::uint64_t sent = body.size();
  if (!progress(sent, sent)) return Error::cancelled();
  return sent;
}

Result<std::uint64_t> S3Transport::upload_multipart(int fd, std::uint64_t size, const std::string& key,
                                                    const Progress& progress) {
  auto id = bucket_->initiate_multipart(key, CONTENT_TYPE);
  if (!id) return Error::protocol(std::move(id).error().text);
  auto result = send_parts(*bucket_, fd, size, key, *id, progress);
  // Any error after the upload began (read error, failed part, cancel, failed completion) aborts
  // it; the abort's own outcome is ignored and the first error stands.
  if (!result) (void)bucket_->abort_multipart(key, *id);
  return result;
}

}  // namespace varnel_core::s3
