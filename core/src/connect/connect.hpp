// Opening connections: the protocol's own transport, wrapped in automatic reconnection.
#pragma once

#include "transport/transport.hpp"

namespace varnel_core::transport {

// An AutoReconnect around the protocol's transport.
Result<TransportPtr> connect(const Credentials& creds);
// The protocol's transport alone.
Result<TransportPtr> connect_raw(const Credentials& creds);

}  // namespace varnel_core::transport
