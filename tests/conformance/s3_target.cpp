// The S3 transport as a contract-suite target: on the S3 test server, and on a real object store
// (radosgw) shared by every test of the program, since it takes tens of seconds to start.
#include <atomic>
#include <memory>

#include "conformance/target.hpp"
#include "connect/connect.hpp"
#include "support/rgw_server.hpp"
#include "support/s3_server.hpp"

namespace {

// A prefix that nothing uses yet: an empty folder of the bucket.
std::string fresh_root() {
  static std::atomic<int> counter{0};
  return "/root-" + std::to_string(counter++);
}

class S3Target : public varnel_test::Target {
 public:
  varnel_core::TransportPtr connect() override {
    auto t = varnel_core::transport::connect(server_.credentials());
    return t ? std::move(*t) : nullptr;
  }
  std::string root() override { return fresh_root(); }
  varnel_core::Protocol protocol() const override { return varnel_core::Protocol::S3; }
  std::optional<varnel_core::Credentials> credentials() const override { return server_.credentials(); }
  // The service takes keys of 1,024 bytes, but this server keeps each object's data in files named
  // after its key with suffixes up to "._S3rver_metadata.json".
  std::size_t longest_name() const override { return varnel_core::MAX_NAME_BYTES - 22; }

 private:
  varnel_test::S3Server server_;
};

class RgwTarget : public varnel_test::Target {
 public:
  varnel_core::TransportPtr connect() override {
    auto t = varnel_core::transport::connect(varnel_test::RgwServer::shared().credentials());
    return t ? std::move(*t) : nullptr;
  }
  std::string root() override { return fresh_root(); }
  varnel_core::Protocol protocol() const override { return varnel_core::Protocol::S3; }
  std::optional<varnel_core::Credentials> credentials() const override {
    return varnel_test::RgwServer::shared().credentials();
  }
};

const bool registered =
    varnel_test::register_target("s3", [] { return std::unique_ptr<varnel_test::Target>(new S3Target()); });
// Its tests run as one program run (see tests/CMakeLists.txt), so the cluster starts once.
const bool registered_rgw =
    varnel_test::register_target("s3_radosgw", [] { return std::unique_ptr<varnel_test::Target>(new RgwTarget()); });

}  // namespace
