#include "transport/capabilities.hpp"

namespace varnel_core::transport {

Capabilities capabilities(Protocol protocol) {
  Capabilities c;
  switch (protocol) {
    case Protocol::Sftp:
      c.permissions = c.download_resume = c.upload_resume = c.exec = c.copy = true;
      c.ssh_auth = c.jump_host = true;
      break;
    case Protocol::Ftp:
    case Protocol::Ftps:
      c.permissions = c.download_resume = c.upload_resume = true;
      c.line_breaks_in_names = false;
      break;
    case Protocol::S3:
      c.real_folders = false;
      c.atomic_uploads = false;
      // One call per range or part.
      c.progress_piece = S3_PART_SIZE;
      c.bucket = true;
      // Keys are UTF-8 by the service's rules.
      c.raw_byte_names = false;
      break;
  }
  return c;
}

}  // namespace varnel_core::transport
