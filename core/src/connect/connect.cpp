/*
 * Picks the protocol's own connect function for the credentials, and builds the key that tells
 * servers apart.
 */
#include "connect/connect.hpp"

#include "ftp/ftp.hpp"
#include "lib/text.hpp"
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

std::string server_key(const Credentials& creds) {
  // Host "Files.Example" with port 21 gives "files.example:21"; the port keeps two servers on one
  // host apart.
  std::string key = ascii_lower(creds.host) + ":" + std::to_string(creds.port);
  if (creds.protocol == Protocol::S3) key += "/" + creds.bucket.value_or("") + "@" + creds.region.value_or("");
  if (creds.jump) key += " via " + ascii_lower(creds.jump->host) + ":" + std::to_string(creds.jump->port);
  return key;
}

}  // namespace varnel_core::transport
