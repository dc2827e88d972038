// Sending SFTP requests before the replies to earlier ones have come, through libssh2's
// non-blocking calls: a small file then costs one round trip for its data, time and close.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cstddef>
#include <functional>

namespace varnel_core::sftp::ahead {

// Whether the call of `send` left its request out whole with the reply still to come; calling the
// same libssh2 function again, blocking, with the same arguments then reads that reply.
inline bool pending(int rc) { return rc == LIBSSH2_ERROR_EAGAIN; }

// Runs one libssh2 SFTP call (answering an int) so that its request of at most `size` bytes goes
// out without waiting for the reply. When the channel lacks room for it, or the socket takes only
// part of it, the call is finished as a blocking one and its own answer returned.
int send(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, std::size_t size, const std::function<int()>& call);

// libssh2_sftp_write without waiting for an acknowledgement. Answers the bytes acknowledged (as
// libssh2_sftp_write does) or an error; `all_out` tells whether every byte of [p, p + n) is now on
// its way in whole requests, so that other requests may follow behind them. `first` says that no
// earlier write on this handle is unfinished.
long write(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* h, const char* p, std::size_t n, bool first,
           bool& all_out);

}  // namespace varnel_core::sftp::ahead
