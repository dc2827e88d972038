// A transport under test on its real server. Each protocol registers one; the contract
// tests in this folder run against every registered target.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "transport/transport.hpp"

namespace varnel_test {

struct Capabilities {
  bool permissions = false;  // set_permissions
  bool resume = false;       // download_resume and upload_resume
  bool exec = false;         // exec_command
  bool copy = false;         // copy_file
  bool real_dirs = true;     // remove_dir refuses a folder that is not empty
  // Progress comes at least once per this many bytes, one call per full piece of an upload;
  // 0 when the protocol's pieces vary.
  std::uint64_t piece_size = 512 * 1024;
  // With ATOMIC_UPLOADS on, a cancelled upload leaves the target as it was and no temporary file.
  bool atomic_uploads = true;
};

class Target {
 public:
  virtual ~Target() = default;
  // A fresh connection to the server.
  virtual varnel_core::TransportPtr connect() = 0;
  // An empty remote folder that belongs to this test alone, without a trailing "/".
  virtual std::string root() = 0;
  virtual Capabilities caps() const = 0;
  // Writes a file straight onto the server's disk under the remote path, owned by the server's
  // user; answers false when the server does not keep names as the disk's bytes.
  virtual bool put_on_disk(const std::string& remote, const std::string& content) {
    (void)remote;
    (void)content;
    return false;
  }
};

using TargetFactory = std::function<std::unique_ptr<Target>()>;

// Called from a static initialiser in the protocol's own file in this folder.
bool register_target(const std::string& name, TargetFactory factory);
std::map<std::string, TargetFactory>& targets();

}  // namespace varnel_test
