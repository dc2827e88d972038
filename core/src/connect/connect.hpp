// Opening connections: the protocol's own transport, wrapped in automatic reconnection.
#pragma once

#include "transport/transport.hpp"

namespace varnel_core::transport {

// An AutoReconnect around the protocol's transport.
Result<TransportPtr> connect(const Credentials& creds);
// The protocol's transport alone.
Result<TransportPtr> connect_raw(const Credentials& creds);

// Which server a connection reaches, to tell the files of two sites apart: the host without
// regard to case, the port, the bucket and a jump host. FTP and FTPS on one address are one server.
std::string server_key(const Credentials& creds);

}  // namespace varnel_core::transport
