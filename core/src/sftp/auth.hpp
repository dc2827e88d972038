// SSH user authentication by the method that fits the credentials' Auth.
#pragma once

#include <string>

#include "sftp/session.hpp"
#include "types.hpp"

namespace varnel_core::sftp {

// Runs the method for `auth`. Success means only that the method did not fail; the caller asks
// the session whether it is really authenticated.
Status authenticate(Session& s, const std::string& username, const Auth& auth);

// A refusal of the credentials (Session -18, -19) is Error::Auth; anything else Error::Connection.
Error auth_or_connect(const LibError& e);

}  // namespace varnel_core::sftp
