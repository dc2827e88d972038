// The libcurl side of the S3 client: the state of one request while it runs, its callbacks, and
// the multi handle that runs the requests of one bucket (one or several at once) on the calling
// thread, over one shared connection cache.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "s3/client.hpp"

namespace varnel_core::s3::client::http {

// Bodies kept in memory (listings, error answers) are bounded.
inline constexpr std::uint64_t BODY_LIMIT = 64ull * 1024 * 1024;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The range a ranged answer must be: checked at its first body byte, before a sink sees any.
struct RangeCheck {
  std::string asked;  // "bytes=FIRST-LAST"
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> length;  // what the answer's Content-Range covers, once checked
};

RangeCheck range_check(std::uint64_t first, std::uint64_t last);

// Everything one request touches while it runs; it stays in place until the request ends.
// The sockets of the connections a Multi keeps open.
using Sockets = std::set<curl_socket_t>;

struct Exchange {
  Response response;
  const Sink* sink = nullptr;
  std::uint64_t sunk = 0;  // bytes the sink took
  std::optional<RangeCheck> range;
  // The first failure of a callback (sink, range check, reading the body); it wins over curl's.
  std::optional<Error> error;
  std::uint64_t limit = BODY_LIMIT;
  bool over_limit = false;
  const std::string* upload = nullptr;
  std::optional<FileSlice> slice;
  std::uint64_t upload_pos = 0;
  Slist headers;
  std::string url;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sockets* sockets = nullptr;  // of the Multi it runs on
};

}  // namespace varnel_core::s3::client::http

namespace varnel_core::s3::client {

// One request as the bucket makes it.
struct Bucket::Call {
  std::string method = "GET";
  std::string key;
  sigv4::Pairs query;
  sigv4::Pairs headers;
  const std::string* body = nullptr;
  const Sink* sink = nullptr;
  std::uint64_t limit = http::BODY_LIMIT;
  const FileSlice* slice = nullptr;
  std::string payload_hash;  // empty: the hash of `body`
  std::optional<http::RangeCheck> range;
};

}  // namespace varnel_core::s3::client

namespace varnel_core::s3::client::http {

// Points the handle's header, body and upload callbacks at the exchange, and its socket callbacks at
// `sockets`.
void attach(CURL* curl, Exchange& x, Sockets& sockets);
// What an ended request gave: the answer, or the first failure. A ranged answer that carried
// fewer bytes than its Content-Range covers fails.
Result<Response> outcome(CURLcode rc, Exchange& x);

std::optional<std::uint64_t> parse_u64(std::string_view s);
// What a whole-object answer says it carries: the object size of a Content-Range, else its Content-Length.
std::optional<std::uint64_t> announced_length(const std::map<std::string, std::string>& headers);

// A request that ended, with curl's outcome.
struct Done {
  CURL* easy = nullptr;
  CURLcode code = CURLE_OK;
};

// The multi handle of one bucket with its easy handles, made as they are first needed.
class Multi {
 public:
  static Result<std::unique_ptr<Multi>> create();
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  CURL* handle(std::size_t i);  // null when curl cannot make one
  Status add(CURL* easy);
  void remove(CURL* easy);

  // Runs the added requests until one of them ends.
  Result<Done> wait();
  // As wait, but no longer than `most`: none when nothing ended by then.
  Result<std::optional<Done>> wait_for(std::chrono::milliseconds most);
  // Runs the added requests until none is left or `stop` is set and `wakeup` called, keeping
  // those that ended. For another thread, while the owner touches no handle.
  Status drive(std::vector<Done>& ended, const std::atomic<bool>& stop);
  // Ends the wait of a `drive` at once; from any thread.
  void wakeup();
  Sockets& sockets() { return sockets_; }

 private:
  explicit Multi(CURLM* multi) : multi_(multi) {}
  CURLM* multi_;
  std::vector<CURL*> handles_;
  Sockets sockets_;  // kept up by the handles' socket callbacks; outlives the connections
};

}  // namespace varnel_core::s3::client::http
