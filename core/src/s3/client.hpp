// A small S3 REST client over libcurl: one bucket, one reused easy handle, signed requests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
};

struct Part {
  int number = 0;
  std::string etag;
};

// Receives body bytes of a successful answer; an error stops the request and is returned.
using Sink = std::function<Status(const char* data, std::size_t len)>;

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;                            // unless a sink took it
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
  // (Content-Length, or the object size of a Content-Range) fail.
  Result<std::uint64_t> get(const std::string& key, const Sink& sink);
  // Bytes first..last (both included); the answer must be that range or a shorter start of it.
  Result<std::string> get_range(const std::string& key, std::uint64_t first, std::uint64_t last);
  Status put(const std::string& key, const std::string& body, const std::string& content_type);
  Result<std::string> initiate_multipart(const std::string& key, const std::string& content_type);
  Result<std::string> upload_part(const std::string& key, int number, const std::string& upload_id,
                                  const std::string& body, const std::string& content_type);
  Status complete_multipart(const std::string& key, const std::string& upload_id, const std::vector<Part>& parts);
  Status abort_multipart(const std::string& key, const std::string& upload_id);
  Status copy(const std::string& from, const std::string& to);
  Status remove(const std::string& key);

 private:
  struct Call;
  explicit Bucket(Config config, std::string scheme, std::string authority, void* curl);
  Result<Response> perform(Call& call);
  Result<Response> perform_ok(Call& call);

  Config config_;
  std::string scheme_;
  std::string host_;       // Host header value
  std::string base_;       // scheme://host
  std::string path_base_;  // "/bucket" in path style, else ""
  void* curl_;
};

}  // namespace varnel_core::s3::client
