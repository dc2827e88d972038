// Placeholder until automatic reconnection lands; replaced (and this file deleted) by it.
#include "transport/connect.hpp"

namespace varnel_core::transport {
Result<TransportPtr> connect(const Credentials& creds) { return connect_raw(creds); }
}  // namespace varnel_core::transport
