/*
 * Runs a Node S3 server as a child process and reads back what it logged. The constructor hands it
 * a data folder, the bucket and a working folder, then waits for the port file that appears there.
 * The request and answer logs in that folder are read anew for each query, so a count shows what
 * was written by that moment.
 */
#include "support/s3_server.hpp"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace varnel_test {

S3Server::S3Server(const std::string& bucket) : bucket_(bucket) {
  const fs::path servers = fs::path(VARNEL_SOURCE_DIR) / "tests" / "servers";
  // Checked first, so a missing install is reported as such and not as a server that did not
  // start.
  if (!fs::exists(servers / "node_modules" / "@20minutes" / "s3rver")) {
    throw std::runtime_error("the S3 test server is not installed: run (cd tests/servers && npm ci)");
  }
  fs::create_directories(dir_ / "data");
  // The server's continuation tokens use a cipher that OpenSSL 3 keeps in its legacy provider.
  process_ =
      Process::spawn({"node", (servers / "s3.js").string(), (dir_ / "data").string(), bucket_, dir_.path().string()},
                     {{"NODE_OPTIONS", "--openssl-legacy-provider"}}, dir_ / "server.log");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(dir_ / "port")) {
      port_ = static_cast<std::uint16_t>(std::stoi(read_file(dir_ / "port")));
      return;
    }
    // An early exit goes straight to the error with the server's log, without waiting out the 20
    // seconds.
    if (!process_.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the S3 test server did not start: " + read_file(dir_ / "server.log"));
}

S3Server::~S3Server() { process_.stop(); }

varnel_core::Credentials loopback_s3_credentials(std::uint16_t port, const std::string& access_key,
                                                 const std::string& secret_key, const std::string& bucket) {
  varnel_core::Credentials c;
  c.protocol = varnel_core::Protocol::S3;
  c.host = "http://127.0.0.1:" + std::to_string(port);
  c.port = port;
  c.username = access_key;
  c.auth = varnel_core::auth::Password{secret_key};
  c.bucket = bucket;
  return c;
}

varnel_core::Credentials S3Server::credentials() const {
  return loopback_s3_credentials(port_, ACCESS_KEY, SECRET_KEY, bucket_);
}

namespace {

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  // A log not written yet means no lines, not an error.
  if (!fs::exists(p)) return out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A line counts once when it holds all parts, in whatever order: {"/a", "GET"} matches "GET /a/b".
// With no parts, each line counts.
std::size_t count_lines(const fs::path& p, const std::vector<std::string>& parts) {
  std::size_t n = 0;
  for (const std::string& line : lines_of(p)) {
    bool all = true;
    for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
    n += all;
  }
  return n;
}

}  // namespace

std::vector<std::string> S3Server::requests() const { return lines_of(dir_ / "requests.log"); }

std::size_t S3Server::count_requests(const std::vector<std::string>& parts) const {
  return count_lines(dir_ / "requests.log", parts);
}

std::size_t S3Server::count_answers(const std::vector<std::string>& parts) const {
  return count_lines(dir_ / "answers.log", parts);
}

}  // namespace varnel_test
