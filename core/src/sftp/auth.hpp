// SSH user authentication by the method that fits the credentials' Auth.
#pragma once

#include <string>

#include "sftp/session.hpp"
#include "types.hpp"

namespace varnel_core::sftp {

// Runs the method for `auth`. Success means only that the method did not fail; the caller asks
// the session whether it is really authenticated.
Status authenticate(Session& s, const std::string& username, const Auth& auth);

// Whether an SSH agent can be reached: SSH_AUTH_SOCK names its socket.
bool agent_configured();
inline constexpr const char* NO_AGENT = "No SSH agent is running (SSH_AUTH_SOCK is not set)";

// A refusal of the credentials (Session -18, -19) is Error::Auth; anything else Error::Connection.
Error auth_or_connect(const LibError& e);

}  // namespace varnel_core::sftp
