// Placeholder until the ftp transport lands; replaced (and this file deleted) by it.
#include "transport/connect.hpp"

namespace varnel_core::ftp {
Result<TransportPtr> connect(const Credentials&) { return Error::not_implemented("ftp is not built yet"); }
}  // namespace varnel_core::ftp
