/*
 * Runs several requests of one Bucket side by side on its multi handle. A start call fills a free
 * slot and adds its curl handle; next() or next_within() takes one ended request, frees its slot
 * and turns the answer into a Finished. While report() runs the caller's callback, a second thread
 * may drive the transfers, and what ends meanwhile queues in ended_ until it is asked for. A
 * failure that belongs to no single slot stops the whole batch.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "s3/client.hpp"
#include "s3/http.hpp"
#include "transport/transport.hpp"

namespace varnel_core::s3::client {

// Reads with pread at explicit offsets, so the descriptor's own file position is neither used nor
// moved. A slice of 600 KiB takes at least three reads, of at most 256, 256 and 88 KiB.
Result<std::string> slice_sha256(const FileSlice& slice) {
  std::vector<char> buf(256 * 1024);
  sigv4::Sha256 hash;
  std::uint64_t pos = 0;
  while (pos < slice.length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), slice.length - pos));
    const ssize_t n = ::pread(slice.fd, buf.data(), want, static_cast<off_t>(slice.offset + pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::io_os(errno);
    // End of file before slice.length bytes means the file is shorter than when the slice was cut.
    if (n == 0) return transport::changed_locally("the file");
    hash.update(buf.data(), static_cast<std::size_t>(n));
    pos += static_cast<std::uint64_t>(n);
  }
  return hash.hex();
}

// call.sink and call.slice point at this slot's own members, and curl works on x while the request
// runs. The slot must therefore not move, which is why slots_ holds pointers.
struct Batch::Slot {
  CURL* easy = nullptr;
  bool busy = false;
  std::size_t tag = 0;
  int number = 0;  // a part's number; 0 for a range
  Sink sink;
  FileSlice slice;
  Bucket::Call call;
  http::Exchange x;
};

Batch::Batch(Bucket& bucket, std::size_t width) : bucket_(bucket) {
  // Handle 0 stays for single requests.
  for (std::size_t i = 1; i <= std::max<std::size_t>(width, 1); ++i) {
    CURL* easy = bucket_.multi_->handle(i);
    // The batch then just has fewer slots; with none at all, every start returns an error.
    if (!easy) break;
    auto slot = std::make_unique<Slot>();
    slot->easy = easy;
    slots_.push_back(std::move(slot));
  }
}

Batch::~Batch() { stop(); }

std::size_t Batch::running() const {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s->busy; }));
}

Batch::Slot* Batch::free_slot() {
  const auto it = std::find_if(slots_.begin(), slots_.end(), [](const auto& s) { return !s->busy; });
  return it == slots_.end() ? nullptr : it->get();
}

Status Batch::launch(Slot& s, std::size_t tag, int number) {
  s.x = http::Exchange{};
  bucket_.prepare(s.easy, s.call, s.x);
  VARNEL_TRY(bucket_.multi_->add(s.easy));
  // Set only after the add succeeded, so a failed start leaves the slot free.
  s.busy = true;
  s.tag = tag;
  s.number = number;
  return {};
}

Status Batch::start_range(std::size_t tag, const std::string& key, std::uint64_t first, std::uint64_t last, Sink sink,
                          const std::string& if_match) {
  Slot* free = free_slot();
  if (!free) return Error::protocol("could not create an HTTP handle");
  Slot& s = *free;
  s.call = Bucket::Call{};
  s.call.key = key;
  s.call.range = http::range_check(first, last);
  s.call.headers = {{"range", s.call.range->asked}};
  // If the object no longer has this ETag the server answers 412, which finish() reports as
  // other_version.
  if (!if_match.empty()) s.call.headers.emplace_back("if-match", if_match);
  s.sink = std::move(sink);
  s.call.sink = &s.sink;
  return launch(s, tag, 0);
}

Status Batch::start_part(std::size_t tag, const std::string& key, int number, const std::string& upload_id,
                         const FileSlice& body, std::string payload_hash, const std::string& content_type) {
  Slot* free = free_slot();
  if (!free) return Error::protocol("could not create an HTTP handle");
  Slot& s = *free;
  s.call = Bucket::Call{};
  s.call.method = "PUT";
  s.call.key = key;
  s.call.query = {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}};
  s.call.headers = {{"content-type", content_type}};
  s.slice = body;
  s.call.slice = &s.slice;
  s.call.payload_hash = std::move(payload_hash);
  return launch(s, tag, number);
}

// Queued ends go out before a stored drive error, so requests that finished before the failure
// still reach the caller.
Result<http::Done> Batch::ended() {
  if (!ended_.empty()) {
    const http::Done d = ended_.front();
    ended_.erase(ended_.begin());
    return d;
  }
  if (drive_error_) {
    Error e = std::move(*drive_error_);
    drive_error_.reset();
    return e;
  }
  return bucket_.multi_->wait();
}

bool Batch::report(const std::function<bool()>& report) {
  std::atomic<bool> stop{false};
  std::vector<http::Done> ended;
  Status driven;
  std::thread driver;
  // A queued request keeps its slot busy until finish(), so the difference is what still runs:
  // with 4 busy and 4 queued, no driver is needed.
  if (running() > ended_.size() && !drive_error_) {
    try {
      driver = std::thread([&] { driven = bucket_.multi_->drive(ended, stop); });
    } catch (const std::system_error&) {
      // Without a second thread nothing may run while the report sleeps: the requests end first.
      while (running() > ended_.size() && !drive_error_) {
        auto d = bucket_.multi_->wait();
        if (d)
          ended_.push_back(*d);
        else
          drive_error_ = std::move(d).error();
      }
    }
  }
  const bool go_on = report();
  if (driver.joinable()) {
    // The flag is set before the wakeup so that the woken driver finds it. Only after the join may
    // this thread read what the driver wrote to ended and driven.
    stop.store(true, std::memory_order_release);
    bucket_.multi_->wakeup();
    driver.join();
    ended_.insert(ended_.end(), ended.begin(), ended.end());
    if (!driven && !drive_error_) drive_error_ = std::move(driven).error();
  }
  return go_on;
}

Finished Batch::next() { return finish(ended()); }

// Gives nullopt when the time passes and no request ended.
std::optional<Finished> Batch::next_within(std::chrono::milliseconds most) {
  if (!ended_.empty() || drive_error_) return finish(ended());
  auto done = bucket_.multi_->wait_for(most);
  if (!done) return finish(std::move(done).error());
  if (!*done) return std::nullopt;
  return finish(**done);
}

Finished Batch::finish(Result<http::Done> done) {
  Finished f;
  const auto it = !done ? slots_.end() : std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) {
    return s->busy && s->easy == done->easy;
  });
  if (it == slots_.end()) {
    stop();
    f.status = done ? Error::protocol("a request ended that this transfer did not make") : std::move(done).error();
    return f;
  }
  Slot& s = **it;
  bucket_.multi_->remove(s.easy);
  s.busy = false;
  f.tag = s.tag;
  // For a part, only reading the file can have failed in a callback.
  const bool local_failure = s.x.error.has_value();
  auto out = http::outcome(done->code, s.x);
  // Must be read before checked() turns the 412 into a plain status error.
  f.other_version = s.number == 0 && out && out->status == 412;
  auto r = Bucket::checked(std::move(out));
  curl_easy_reset(s.easy);
  if (!r) {
    Error e = std::move(r).error();
    // A part that failed on the connection or at the server becomes a Protocol error; a failure to
    // read the local file keeps its own kind.
    if (s.number != 0 && !local_failure) e = std::move(e).as_kind(ErrorKind::Protocol);
    f.status = std::move(e);
    return f;
  }
  const auto etag = r->headers.find("etag");
  if (s.number == 0) {
    f.bytes = r->received;
    if (etag != r->headers.end()) f.etag = etag->second;
    return f;
  }
  // Completing the upload has to name each part's ETag, so a part without one counts as failed.
  if (etag == r->headers.end() || etag->second.empty()) {
    f.status = Error::protocol("no ETag for part " + std::to_string(s.number));
    return f;
  }
  f.etag = etag->second;
  return f;
}

void Batch::stop() {
  // Queued ends belong to slots that are still busy and are freed below; kept, they would later
  // match no slot or a new request.
  ended_.clear();
  drive_error_.reset();
  for (auto& s : slots_) {
    if (!s->busy) continue;
    bucket_.multi_->remove(s->easy);
    curl_easy_reset(s->easy);
    s->busy = false;
  }
}

}  // namespace varnel_core::s3::client
