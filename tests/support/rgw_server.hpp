// A real object store for tests and benchmarks: a single-node Ceph cluster (one monitor, one
// manager, one OSD on a file-backed store in a temporary folder) with radosgw on 127.0.0.1, one
// user with fixed keys and one bucket. Starting it takes tens of seconds: a test program starts
// one and shares it (see shared()).
#pragma once

#include <cstdint>
#include <string>

#include "support/harness.hpp"
#include "types.hpp"

namespace varnel_test {

class RgwServer {
 public:
  static constexpr const char* ACCESS_KEY = "VARNELRGWACCESS0";
  static constexpr const char* SECRET_KEY = "varnel-rgw-secret-key-for-tests-only";

  // Starts the cluster and radosgw and makes the bucket; throws when a step fails or a bounded
  // wait runs out.
  explicit RgwServer(const std::string& bucket = "varnel-test");
  ~RgwServer();
  RgwServer(const RgwServer&) = delete;
  RgwServer& operator=(const RgwServer&) = delete;

  // One cluster for the whole program, started on first use and stopped at its exit.
  static RgwServer& shared();

  std::uint16_t port() const { return port_; }
  const std::string& bucket() const { return bucket_; }
  // host "http://127.0.0.1:PORT", the bucket, the user's keys.
  varnel_core::Credentials credentials() const;
  // How long the start took, in seconds.
  double startup_seconds() const { return startup_seconds_; }

 private:
  // Runs a ceph tool against this cluster with the admin key; throws on failure.
  std::string admin(const std::string& tool_and_args) const;
  void start_monitor();
  void start_manager();
  void start_osd();
  void start_gateway();
  void make_bucket() const;
  [[noreturn]] void fail(const std::string& what) const;

  std::string bucket_;
  TempDir dir_{"varnel-rgw-"};
  std::uint16_t mon_port_ = 0;
  std::uint16_t port_ = 0;
  // Stopped in reverse order: the gateway before the store under it.
  Process mon_, mgr_, osd_, rgw_;
  double startup_seconds_ = 0;
};

}  // namespace varnel_test
