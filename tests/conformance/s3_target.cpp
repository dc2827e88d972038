// The S3 transport as a contract-suite target, on its own S3-compatible server.
#include <atomic>
#include <memory>

#include "conformance/target.hpp"
#include "s3/s3.hpp"
#include "support/s3_server.hpp"
#include "transport/connect.hpp"

namespace {

class S3Target : public varnel_test::Target {
 public:
  varnel_core::TransportPtr connect() override {
    auto t = varnel_core::transport::connect(server_.credentials());
    return t ? std::move(*t) : nullptr;
  }
  // A prefix that nothing uses yet: an empty folder of the bucket.
  std::string root() override {
    static std::atomic<int> counter{0};
    return "/root-" + std::to_string(counter++);
  }
  varnel_test::Capabilities caps() const override {
    varnel_test::Capabilities c;
    c.real_dirs = false;
    // One progress call per 8 MiB range or part, and one at the end of a single-request upload.
    c.piece_size = varnel_core::s3::S3_PART_SIZE;
    // Objects are written whole or not at all; there is no temporary name.
    c.atomic_uploads = false;
    return c;
  }

 private:
  varnel_test::S3Server server_;
};

const bool registered =
    varnel_test::register_target("s3", [] { return std::unique_ptr<varnel_test::Target>(new S3Target()); });

}  // namespace
