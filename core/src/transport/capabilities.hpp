// What each protocol offers beyond the operations every transport has. Handlers and tests read
// this record instead of asking which protocol a connection speaks.
#pragma once

#include <cstdint>

#include "types.hpp"

namespace varnel_core::transport {

// The largest range an S3 download fetches and the largest part an upload sends in one request,
// and so the most an S3 transfer moves between two progress calls.
inline constexpr std::uint64_t S3_PART_SIZE = 8 * 1024 * 1024;

struct Capabilities {
  // Operations that answer NotImplemented where false, before any request.
  bool permissions = false;      // set_permissions; listings then carry perms, uid and gid
  bool download_resume = false;  // download_resume
  bool upload_resume = false;    // upload_resume
  bool exec = false;             // exec_command
  bool copy = false;             // copy_file

  // Folders exist on their own. Without them (an object store) a folder is a key prefix, shown
  // while an object lies under it or its empty marker object exists: mkdir succeeds on an
  // existing folder and without parents, remove_dir succeeds and keeps what lies under it,
  // removing a missing file succeeds, rename moves one object only, uploads need no folder, and
  // a missing folder lists as empty.
  bool real_folders = true;
  // Uploads honour ATOMIC_UPLOADS (temporary name beside the target, then a rename). Otherwise an
  // object appears whole at the end; a cancel before that leaves nothing, after it the new object.
  bool atomic_uploads = true;
  // The most bytes a transfer moves between two progress calls.
  std::uint64_t progress_piece = 512 * 1024;

  // What the connection form offers.
  bool ssh_auth = false;   // key-file and agent authentication
  bool jump_host = false;  // a tunnel through an intermediate SSH server
  bool bucket = false;     // a bucket and a region say where objects go

  // Names. Every protocol carries any UTF-8 name of up to 255 bytes without "/" or NUL, with
  // spaces inside, at the end and at the start, except as stated here.
  bool raw_byte_names = true;        // names that are not UTF-8 travel as their bytes
  bool line_breaks_in_names = true;  // CR and LF (FTP commands are lines)
};

Capabilities capabilities(Protocol protocol);

}  // namespace varnel_core::transport
