// Placeholder until the s3 transport lands; replaced (and this file deleted) by it.
#include "transport/connect.hpp"

namespace varnel_core::s3 {
Result<TransportPtr> connect(const Credentials&) { return Error::not_implemented("s3 is not built yet"); }
}  // namespace varnel_core::s3
