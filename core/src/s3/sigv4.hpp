// AWS Signature Version 4 for S3 requests (header form, signed payload hash).
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel_core::s3::sigv4 {

struct Keys {
  std::string access_key;
  std::string secret_key;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One request as the signer sees it. The path is already URI-encoded (the exact path sent);
// query parameters and header values are raw.
struct Request {
  std::string method;
  std::string path;
  Pairs query;
  Pairs headers;  // must include host, x-amz-date and x-amz-content-sha256
  std::string payload_hash;
};

// The SHA-256 of an empty body, for requests without one.
inline constexpr std::string_view EMPTY_PAYLOAD_HASH =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string sha256_hex(std::string_view data);

// A SHA-256 fed in pieces, for bodies that are never whole in memory.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const char* data, std::size_t len);
  // The digest in hex; ends the hash.
  std::string hex();

 private:
  void* ctx_;
};
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string to_hex(std::string_view bytes);

// RFC 3986 percent-encoding of every byte except A-Z a-z 0-9 - . _ ~ (and "/" when kept).
std::string uri_encode(std::string_view s, bool keep_slash);

// The query string sent and signed: encoded names and values, sorted, "name=value" joined by "&".
std::string canonical_query(const Pairs& query);

// "YYYYMMDD'T'HHMMSS'Z'" in UTC.
std::string amz_date(std::time_t t);

std::string canonical_request(const Request& req);
std::string string_to_sign(const Request& req, const std::string& region, const std::string& date);
std::string signature(const Request& req, const Keys& keys, const std::string& region, const std::string& date);

// The value of the Authorization header.
std::string authorization(const Request& req, const Keys& keys, const std::string& region, const std::string& date);

}  // namespace varnel_core::s3::sigv4
