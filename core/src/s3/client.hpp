// A small S3 REST client over libcurl: one bucket, signed requests, one request at a time or a
// batch of them at once, driven by the calling thread (a batch's by a helper while it reports)
// over one cache of connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/sigv4.hpp"
#include "types.hpp"

namespace varnel_core::s3::client {

struct Config {
  std::string bucket;
  std::string region;
  // "scheme://authority" of a custom service; empty: the region's own endpoint.
  std::string endpoint;
  bool path_style = false;
  std::optional<sigv4::Keys> keys;  // none: unsigned requests
  // A request fails after this long without any data moving.
  long stall_seconds = 60;
};

// The endpoint that a region name stands for; a name outside the table is the endpoint itself.
std::string region_endpoint(const std::string& region);

// Keys that cannot travel in a request header are refused with a text.
Status check_keys(const sigv4::Keys& keys);

struct Object {
  std::string key;
  std::uint64_t size = 0;
  std::string last_modified;
};

struct Page {
  std::vector<std::string> prefixes;
  std::vector<Object> objects;
};

struct Head {
  long status = 0;
  std::optional<std::uint64_t> length;
  std::string etag;                           // empty when the answer had none
  std::optional<std::int64_t> last_modified;  // whole seconds since the epoch
};

// The failure of an answer with an error status.
Error status_error(long status, const std::string& body);

// The most keys one multi-object delete may name.
inline constexpr std::size_t MAX_DELETE_KEYS = 1000;

// A key a multi-object delete could not delete, with the server's code and text.
struct NotDeleted {
  std::string key;
  std::string reason;
};

// What a multi-object delete answered: whether the server offers the request at all (when not,
// nothing was deleted), and the keys it did not delete.
struct DeleteOutcome {
  bool offered = true;
  std::vector<NotDeleted> failed;
};

// Whether a key can travel in a request's XML body: XML 1.0 carries no control characters, and
// the text must be UTF-8.
bool xml_safe_key(std::string_view key);

struct Part {
  int number = 0;
  std::string etag;
};

// Receives body bytes of a successful answer; an error stops the request and is returned.
using Sink = std::function<Status(const char* data, std::size_t len)>;

// A stretch of a local file sent as a request body, read from the file as it goes out.
struct FileSlice {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The hex SHA-256 of a slice (read once, for the signature). A file that ends early fails.
Result<std::string> slice_sha256(const FileSlice& slice);

namespace http {
struct Exchange;
struct Done;
class Multi;
}  // namespace http

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;                            // unless a sink took it
  std::uint64_t received = 0;                  // bytes a sink took
};

// Every failure is an Error::protocol with the client's text, except what a sink returns and an
// answer shorter than it announced, which is an Error::io.
class Bucket {
 public:
  static Result<std::unique_ptr<Bucket>> create(Config config);
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  const Config& config() const { return config_; }
  // The address of an object, as requests use it.
  std::string url(const std::string& key) const;

  Result<std::vector<Page>> list_all(const std::string& prefix, const std::string& delimiter);
  // Never fails for an error status: the caller reads it.
  Result<Head> head(const std::string& key);
  // The whole object into the sink; answers its length. Fewer bytes than the answer announced
  // (Content-Length, or the object size of a Content-Range) fail. `announced` (when given) tells
  // whether the answer announced a length at all.
  Result<std::uint64_t> get(const std::string& key, const Sink& sink, bool* announced = nullptr);
  // Bytes first..last (both included) into the sink; the answer must be that range or a shorter
  // start of it, checked before the sink sees a byte. Answers the bytes received (0: none).
  Result<std::uint64_t> get_range(const std::string& key, std::uint64_t first, std::uint64_t last, const Sink& sink);
  Status put(const std::string& key, const std::string& body, const std::string& content_type);
  Result<std::string> initiate_multipart(const std::string& key, const std::string& content_type);
  Status complete_multipart(const std::string& key, const std::string& upload_id, const std::vector<Part>& parts);
  // Succeeds also where nothing is left to abort: the upload is gone (404) or the server offers
  // no abort.
  Status abort_multipart(const std::string& key, const std::string& upload_id);
  // The ids of the unfinished multipart uploads of exactly `key` (ListMultipartUploads); none
  // when the server does not offer the request.
  Result<std::optional<std::vector<std::string>>> unfinished_uploads(const std::string& key);
  Status copy(const std::string& from, const std::string& to);
  Status remove(const std::string& key);
  // Deletes up to MAX_DELETE_KEYS keys, each xml_safe_key, in one request. A server that does not
  // offer the request (501, 405, NotImplemented) answers offered = false, not a failure.
  Result<DeleteOutcome> remove_many(const std::vector<std::string>& keys);

 private:
  friend class Batch;
  struct Call;
  Bucket(Config config, std::string scheme, std::string authority, std::unique_ptr<http::Multi> multi);
  // Sets the handle up for the call; the exchange must stay in place until the request ends.
  void prepare(void* curl, const Call& call, http::Exchange& x) const;
  Result<Response> perform(Call& call);
  Result<Response> perform_ok(Call& call);
  // An error status as a failure.
  static Result<Response> checked(Result<Response> r);

  Config config_;
  std::string scheme_;
  std::string host_;       // Host header value
  std::string base_;       // scheme://host
  std::string path_base_;  // "/bucket" in path style, else ""
  // Handle 0 makes single requests; a batch uses handles 1 to its width.
  std::unique_ptr<http::Multi> multi_;
};

// What one request of a batch gave.
struct Finished {
  std::size_t tag = 0;
  Status status;
  std::uint64_t bytes = 0;     // a range: the bytes its sink took
  std::string etag;            // a part: its ETag; a range: the object's, when the answer names it
  bool other_version = false;  // a range refused for its If-Match: the object is another version now
};

// Up to `width` requests of one operation at once, each on a handle of its own. Sinks run inside
// `next` on the calling thread, or inside `report` on its helper. Dropping the batch ends
// whatever still runs.
class Batch {
 public:
  Batch(Bucket& bucket, std::size_t width);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  std::size_t running() const;
  bool full() const { return running() == slots_.size(); }
  // As Bucket::get_range; only while not full. With `if_match`, the server answers only while the
  // object still has that ETag.
  Status start_range(std::size_t tag, const std::string& key, std::uint64_t first, std::uint64_t last, Sink sink,
                     const std::string& if_match);
  // Sends one part of a multipart upload from the file; only while not full. Its failures are
  // protocol errors, except reading the file.
  Status start_part(std::size_t tag, const std::string& key, int number, const std::string& upload_id,
                    const FileSlice& body, std::string payload_hash, const std::string& content_type);
  // Waits until one running request ends; only while one runs.
  Finished next();
  // As next, but no longer than `most`: none when no request ended by then.
  std::optional<Finished> next_within(std::chrono::milliseconds most);
  // Calls `report` on this thread while another thread keeps the running requests moving and
  // starts none, so a report that sleeps or waits (speed limit, pause) stalls no connection;
  // the requests that ended meanwhile come from `next`. Answers what `report` answered.
  bool report(const std::function<bool()>& report);
  void stop();

 private:
  struct Slot;
  Slot* free_slot();
  Status launch(Slot& slot, std::size_t tag, int number);
  Result<http::Done> ended();
  Finished finish(Result<http::Done> done);

  Bucket& bucket_;
  std::vector<std::unique_ptr<Slot>> slots_;
  // Requests that ended while a report ran, oldest first, and the failure that stopped the driving.
  std::vector<http::Done> ended_;
  std::optional<Error> drive_error_;
};

}  // namespace varnel_core::s3::client
