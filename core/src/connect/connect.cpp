#include "connect/connect.hpp"

#include "ftp/ftp.hpp"
#include "s3/s3.hpp"
#include "sftp/sftp_transport.hpp"

namespace varnel_core::transport {

Result<TransportPtr> connect_raw(const Credentials& creds) {
  switch (creds.protocol) {
    case Protocol::Ftp:
    case Protocol::Ftps: return ftp::connect(creds);
    case Protocol::S3: return s3::connect(creds);
    case Protocol::Sftp: break;
  }
  return sftp::connect(creds);
}

}  // namespace varnel_core::transport
