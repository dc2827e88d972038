// Downloads and uploads of the S3 transport. Big objects move as ranges or parts, several at once
// through one batch of requests; each range goes straight to its place in the file and each part is read
// from the file as it is sent, so memory stays small whatever the size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/file_io.hpp"
#include "lib/handles.hpp"
#include "s3/s3.hpp"
#include "s3/started_uploads.hpp"

namespace varnel_core::s3 {
namespace {

// Local write failures and cut-off answers stay input/output errors; every other client failure
// is the request's.
Error as_transfer_error(Error e) {
  if (e.kind != ErrorKind::Io) e = std::move(e).as_kind(ErrorKind::Protocol);
  return e;
}

// A part that found the local file shorter than when it was opened names the file.
Result<std::uint64_t> named_local(Result<std::uint64_t> r, const std::filesystem::path& local) {
  if (r || !transport::is_changed_locally(r.error())) return r;
  return transport::changed_locally(local.string());
}

// Closes a local file now, so that a late write failure is still seen.
Status close_file(UniqueFd& file) {
  if (const int err = file.close()) return Error::io_os(err);
  return {};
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

// How often a download's progress hears of the bytes that arrived while no range ended.
constexpr std::chrono::milliseconds PROGRESS_EVERY{250};

// Fetches every span into the file, several at once. A short answer is followed by a request
// for the rest of its span; progress hears of each answer as it ends, while the others go on
// (Batch::report), and a freed slot takes the next span once progress answered, so a pause or
// the speed limit holds back new requests and stalls none.
// Every range asks with If-Match for `etag`, the one the download began with, and every answer that
// names the object's ETag must name it, so that the ranges are all of one version of the object;
// `remote` names it when it changed. A copy so made is one whole version without a look at the
// object afterwards: a later version answers 412 or another ETag, never bytes taken as this one's.
Status fetch_spans(client::Bucket& bucket, const std::string& remote, const std::string& key, const std::string& etag,
                   int fd, std::vector<Span>& spans, std::uint64_t total, const Progress& progress) {
  client::Batch batch(bucket, std::min(S3_PARALLEL_REQUESTS, spans.size()));
  std::deque<std::size_t> waiting;
  for (std::size_t i = 0; i < spans.size(); ++i) waiting.push_back(i);
  // Bytes written so far; sinks run on the helper while a report runs.
  std::atomic<std::uint64_t> arrived{0};
  const auto report = [&] { return batch.report([&] { return progress(arrived.load(), total); }); };
  for (;;) {
    while (!waiting.empty() && (batch.running() == 0 || !batch.full())) {
      Span& s = spans[waiting.front()];
      const client::Sink sink = [fd, &s, &arrived](const char* data, std::size_t len) -> Status {
        VARNEL_TRY(pwrite_all(fd, data, len, s.next));
        s.next += len;
        arrived += len;
        return {};
      };
      VARNEL_TRY(batch.start_range(waiting.front(), key, s.next, s.last, sink, etag));
      waiting.pop_front();
    }
    if (batch.running() == 0) return {};
    // On a slow link a range takes long: progress hears of the bytes as they arrive too.
    std::optional<client::Finished> got = batch.next_within(PROGRESS_EVERY);
    if (!got) {
      if (!report()) return Error::cancelled();
      continue;
    }
    client::Finished& f = *got;
    if (f.other_version) return transport::changed_on_server(remote);
    if (!f.status) return as_transfer_error(std::move(f.status).error());
    if (!etag.empty() && !f.etag.empty() && f.etag != etag) return transport::changed_on_server(remote);
    if (f.bytes == 0) return Error::protocol("S3 returned an empty range");
    if (spans[f.tag].next <= spans[f.tag].last) waiting.push_front(f.tag);
    if (!report()) return Error::cancelled();
  }
}

// Cuts the written file to `length` and closes it.
Status cut(UniqueFd& file, std::uint64_t length) {
  Status s;
  if (::ftruncate(file.get(), static_cast<off_t>(length)) != 0) s = Error::io_os(errno);
  Status closed = close_file(file);
  if (s && !closed) s = std::move(closed);
  return s;
}

// Part i of a file of `size` bytes.
client::FileSlice part_slice(int fd, std::uint64_t size, std::size_t i) {
  const std::uint64_t at = i * S3_PART_SIZE;
  return client::FileSlice{fd, at, std::min(S3_PART_SIZE, size - at)};
}

std::size_t part_count(std::uint64_t size) {
  return static_cast<std::size_t>((size + S3_PART_SIZE - 1) / S3_PART_SIZE);
}

// The payload hashes of the parts to come, each worked out on a thread of its own a few parts
// ahead of the sending, so that no request waits while the calling thread reads a part twice.
// The first part's starts at once, so that it is ready when the upload has been initiated.
class PartHashes {
 public:
  PartHashes(int fd, std::uint64_t size, std::size_t ahead)
      : fd_(fd), size_(size), hashes_(part_count(size)), ahead_(ahead) {
    if (!hashes_.empty()) start(0);
  }

  // Whether part i's hash is known, or will be worked out on this thread by `take`.
  bool ready(std::size_t i) {
    start_from(i);
    return hashes_[i].wait_for(std::chrono::seconds(0)) != std::future_status::timeout;
  }
  void wait(std::size_t i) {
    start_from(i);
    hashes_[i].wait();
  }
  // Part i's hash, once it is known.
  Result<std::string> take(std::size_t i) {
    start_from(i);
    return hashes_[i].get();
  }

 private:
  void start_from(std::size_t i) {
    for (std::size_t j = i; j < std::min(hashes_.size(), i + ahead_ + 1); ++j) start(j);
  }
  void start(std::size_t i) {
    if (hashes_[i].valid()) return;
    const client::FileSlice part = part_slice(fd_, size_, i);
    try {
      hashes_[i] = std::async(std::launch::async, client::slice_sha256, part);
    } catch (const std::system_error&) {
      hashes_[i] = std::async(std::launch::deferred, client::slice_sha256, part);  // no thread: on `take`
    }
  }

  int fd_;
  std::uint64_t size_;
  std::vector<std::future<Result<std::string>>> hashes_;
  std::size_t ahead_;
};

// Sends the file as parts, several at once, each read from the file as it goes out; then
// completes the upload. As for downloads, progress hears of each part as it ends and a freed
// slot takes the next part once progress answered.
Result<std::uint64_t> send_parts(client::Bucket& bucket, const transport::LocalSource& src, const std::string& key,
                                 const std::string& upload_id, PartHashes& hashes, const Progress& progress) {
  const int fd = src.fd.get();
  const std::uint64_t size = src.version.size;
  const std::size_t count = part_count(size);
  std::vector<client::Part> parts(count);
  std::uint64_t done = 0;
  {
    client::Batch batch(bucket, std::min(S3_PARALLEL_REQUESTS, count));
    std::size_t next = 0;
    while (next < count || batch.running() > 0) {
      while (next < count && (batch.running() == 0 || !batch.full())) {
        // The parts under way go on while the next one's hash is still being worked out.
        if (batch.running() > 0 && !hashes.ready(next)) {
          (void)batch.report([&] {
            hashes.wait(next);
            return true;
          });
        }
        auto hash = hashes.take(next);
        if (!hash) return std::move(hash).error();
        VARNEL_TRY(batch.start_part(next, key, static_cast<int>(next + 1), upload_id, part_slice(fd, size, next),
                                    std::move(*hash), CONTENT_TYPE));
        ++next;
      }
      client::Finished f = batch.next();
      if (!f.status) return std::move(f.status).error();
      parts[f.tag] = {static_cast<int>(f.tag + 1), std::move(f.etag)};
      done += part_slice(fd, size, f.tag).length;
      if (!batch.report([&] { return progress(done, size); })) return Error::cancelled();
    }
  }
  // A file that changed since it was opened would arrive as a mix of versions, or cut short.
  VARNEL_TRY(transport::unchanged(src));
  auto completed = bucket.complete_multipart(key, upload_id, parts);
  if (!completed) return std::move(completed).error().as_kind(ErrorKind::Protocol);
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

Result<Entry> S3Transport::stat_file(const std::string& remote) {
  const std::string key = imp::to_key(remote);
  if (key.empty()) return imp::empty_key();
  auto head = bucket_->head(key);
  if (!head) return as_transfer_error(std::move(head).error());
  if (head->status != 200) return client::status_error(head->status, "");
  if (!head->length) return Error::protocol("the server did not tell the object's length");
  Entry e;
  const auto slash = key.rfind('/');
  e.name = slash == std::string::npos ? key : key.substr(slash + 1);
  e.size = *head->length;
  e.mtime = head->last_modified;
  return e;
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
  // An object listed as one piece is fetched in one request without a look first: a single answer
  // is of one version, and the look would double the requests of a folder of small files.
  if (listed && *listed <= transport::COPY_CHUNK) return download_whole(key, local, progress, listed);
  // A failed head is not reported: the whole-object download follows.
  auto head = bucket_->head(key);
  if (head && head->status == 200 && head->length)
    return download_ranged(remote, key, local, *head->length, head->etag, progress);
  return download_whole(key, local, progress, listed);
}

Result<std::uint64_t> S3Transport::download_ranged(const std::string& remote, const std::string& key,
                                                   const std::filesystem::path& local, std::uint64_t total,
                                                   const std::string& etag, const Progress& progress) {
  auto opened = open_emptied(local.c_str());
  if (!opened) return std::move(opened).error();
  UniqueFd file = std::move(*opened);
  if (total == 0) {
    VARNEL_TRY(close_file(file));
    return std::uint64_t{0};
  }
  std::vector<Span> spans = split(total);
  Status fetched = fetch_spans(*bucket_, remote, key, etag, file.get(), spans, total, progress);
  // After a failure or a cancel the file keeps what arrived in one piece from the start.
  Status placed = cut(file, fetched ? total : arrived_prefix(spans));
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
      auto fd = open_emptied(local.c_str());
      if (!fd) return std::move(fd).error();
      file = std::move(*fd);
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
    auto fd = open_emptied(local.c_str());
    if (!fd) return std::move(fd).error();
    file = std::move(*fd);
  }
  VARNEL_TRY(close_file(file));
  if (!progress(*length, *length)) return Error::cancelled();
  return *length;
}

Result<std::uint64_t> S3Transport::upload_progress(const std::filesystem::path& local, const std::string& remote,
                                                   const Progress& progress) {
  if (imp::to_key(remote).empty()) return imp::empty_key();
  auto src = transport::open_local(local);
  if (!src) return std::move(src).error();
  return upload_from(*src, remote, progress, {});
}

Result<std::uint64_t> S3Transport::upload_from(const transport::LocalSource& src, const std::string& remote,
                                               const Progress& progress, const UploadTarget&) {
  const std::string key = imp::to_key(remote);
  if (key.empty()) return imp::empty_key();
  const UniqueFd& file = src.fd;
  const std::uint64_t size = src.version.size;
  abort_abandoned(key);
  if (size > S3_PART_SIZE) return named_local(upload_multipart(src, key, progress), src.path);

  // One byte more than measured shows whether the file grew since.
  std::string body(size + 1, '\0');
  VARNEL_TRY(transport::read_from(src, 0));
  auto got = read_full(file.get(), body.data(), body.size());
  if (!got) return std::move(got).error();
  body.resize(*got);
  if (*got != size) return transport::changed_locally(src.path.string());
  VARNEL_TRY(transport::unchanged(src));
  auto put = bucket_->put(key, body, CONTENT_TYPE);
  if (!put) return std::move(put).error().as_kind(ErrorKind::Protocol);
  const std::uint64_t sent = body.size();
  if (!progress(sent, sent)) return Error::cancelled();
  return sent;
}

Result<std::uint64_t> S3Transport::upload_multipart(const transport::LocalSource& src, const std::string& key,
                                                    const Progress& progress) {
  PartHashes hashes(src.fd.get(), src.version.size, S3_PARALLEL_REQUESTS);
  auto id = bucket_->initiate_multipart(key, CONTENT_TYPE);
  if (!id) return std::move(id).error().as_kind(ErrorKind::Protocol);
  // Noted before a part goes out: a kill from here on leaves an upload that is known to be ours.
  (void)note_started(started_, key, *id);
  auto result = send_parts(*bucket_, src, key, *id, hashes, progress);
  // Any error after the upload began (read error, failed part, cancel, failed completion) aborts
  // it; the first error stands, and an abort that failed stays noted for the next upload.
  if (result || bucket_->abort_multipart(key, *id)) forget_started(started_, key, *id);
  return result;
}

void S3Transport::abort_abandoned(const std::string& key) {
  const auto ids = abandoned_uploads(started_, key);
  if (ids.empty()) return;
  // Where the server lists the key's uploads, one it does not list is gone already.
  auto listed = bucket_->unfinished_uploads(key);
  if (!listed) return;
  for (const std::string& id : ids) {
    const bool gone = *listed && std::find((*listed)->begin(), (*listed)->end(), id) == (*listed)->end();
    if (gone || bucket_->abort_multipart(key, id)) forget_started(started_, key, id);
  }
}

}  // namespace varnel_core::s3
