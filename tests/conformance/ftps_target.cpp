// The FTPS transport (explicit TLS on control and data connections) in the contract suite: vsftpd
// with a certificate made for the test and trusted through the default trust-store lookup.
#include "conformance/target.hpp"

namespace varnel_test {

std::unique_ptr<Target> make_ftps_target();

namespace {
const bool registered = register_target("ftps", [] { return make_ftps_target(); });
}

}  // namespace varnel_test
