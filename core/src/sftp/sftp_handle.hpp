// The owned SFTP file handle of the transport's operations, shared by its source files.
#pragma once

#include <libssh2_sftp.h>

#include <utility>

#include "sftp/sftp_transport.hpp"

namespace varnel_core::sftp {

struct SftpTransport::Handle {
  LIBSSH2_SFTP_HANDLE* h = nullptr;
  explicit Handle(LIBSSH2_SFTP_HANDLE* handle) : h(handle) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Handle& operator=(Handle&&) = delete;
  ~Handle() { close(); }
  // Closes now; answers whether the server confirmed.
  bool close() {
    if (!h) return true;
    const int rc = libssh2_sftp_close_handle(h);
    h = nullptr;
    return rc == 0;
  }
};

}  // namespace varnel_core::sftp
