// Placeholder until the sftp transport lands; replaced (and this file deleted) by it.
#include "transport/connect.hpp"

namespace varnel_core::sftp {
Result<TransportPtr> connect(const Credentials&) { return Error::not_implemented("sftp is not built yet"); }
}  // namespace varnel_core::sftp
