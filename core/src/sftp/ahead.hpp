// Sending an SFTP request before the replies to earlier ones have come, through libssh2's
// non-blocking calls: what follows a file's last byte then costs no round trip of its own.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cstddef>
#include <functional>

namespace varnel_core::sftp::ahead {

// Whether `send` left its request out whole with the reply still to come. Calling the same
// libssh2 function again, blocking, with the same arguments then reads that reply; until then no
// other call may use what the request names.
inline bool pending(int rc) { return rc == LIBSSH2_ERROR_EAGAIN; }

// Runs one libssh2 SFTP call of a request of at most `size` bytes so that it goes out without
// waiting for its reply, as `push` does. Where the channel lacks room for the whole request the
// call is finished blocking and its own answer returned: nothing else may be sent into the middle
// of a request.
int send(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, int fd, std::size_t size, const std::function<int()>& call);

// Whether the channel has room for requests of `size` bytes in all, with the slack `send` keeps.
bool room(LIBSSH2_SFTP* sftp, std::size_t size);

// Sends the request of `call` whole and reads nothing, so the call cannot complete: pending, it
// is left for the same call, blocking, to read the reply. Waits while the socket takes part of it,
// since nothing else may go out in its middle. A request that could not go out at all (a key
// exchange holds the session) is finished blocking, and its own answer returned. Check `room`
// first: a channel short of room would keep the request back, and nothing may be sent ahead of it.
int push(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, int fd, const std::function<int()>& call);

// Calls again, without waiting, a request that is already out: its reply is taken if it has come.
int poll(LIBSSH2_SESSION* s, const std::function<int()>& call);

}  // namespace varnel_core::sftp::ahead
