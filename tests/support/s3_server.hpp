// An S3-compatible server (checks Signature V4) on 127.0.0.1 with one bucket, for one test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "types.hpp"

namespace varnel_test {

// Path-style S3 credentials for a service on 127.0.0.1:port.
varnel_core::Credentials loopback_s3_credentials(std::uint16_t port, const std::string& access_key,
                                                 const std::string& secret_key, const std::string& bucket);

class S3Server {
 public:
  static constexpr const char* ACCESS_KEY = "S3RVER";
  static constexpr const char* SECRET_KEY = "S3RVER";

  // Starts the server on a free port with a fresh data folder and the bucket; throws when it
  // does not come up within the time limit.
  explicit S3Server(const std::string& bucket = "varnel-test");
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  std::uint16_t port() const { return port_; }
  // The server's data folder on this machine: its objects are files under it.
  const fs::path& data() const { return dir_.path(); }
  const std::string& bucket() const { return bucket_; }
  // S3 credentials for this server: host "http://127.0.0.1:PORT", the bucket, the right keys.
  varnel_core::Credentials credentials() const;
  // The requests answered so far, one "METHOD URL RANGE" line each, oldest first.
  std::vector<std::string> requests() const;
  // Requests whose line contains every one of the given texts.
  std::size_t count_requests(const std::vector<std::string>& parts) const;
  // Answers sent so far whose "STATUS METHOD URL" line contains every one of the given texts.
  std::size_t count_answers(const std::vector<std::string>& parts) const;

 private:
  std::string bucket_;
  TempDir dir_{"varnel-s3-"};
  Process process_;
  std::uint16_t port_ = 0;
};

}  // namespace varnel_test
