// A transport under test on its real server. Each protocol registers one; the contract
// tests in this folder run against every registered target.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "transport/capabilities.hpp"
#include "transport/transport.hpp"

namespace varnel_test {

class Target {
 public:
  virtual ~Target() = default;
  // A fresh connection to the server, through transport::connect like every caller's.
  virtual varnel_core::TransportPtr connect() = 0;
  // An empty remote folder that belongs to this test alone, without a trailing "/".
  virtual std::string root() = 0;
  virtual varnel_core::Protocol protocol() const = 0;
  // What connect() logs in with, where a test must reach the server beside the transport (S3).
  virtual std::optional<varnel_core::Credentials> credentials() const { return std::nullopt; }
  varnel_core::transport::Capabilities caps() const { return varnel_core::transport::capabilities(protocol()); }
  // The server answers a listing of a missing folder with an empty one (vsftpd), so the transport
  // cannot tell it from an empty folder.
  virtual bool lists_missing_folders_as_empty() const { return !caps().real_folders; }
  // The server keeps names that are not UTF-8 as their bytes; pyftpdlib repairs them instead.
  virtual bool keeps_byte_names() const { return caps().raw_byte_names; }
  // The server lists every name its disk holds; pure-ftpd leaves out names with TAB, CR or LF
  // without a word, so no client can tell its listing is incomplete.
  virtual bool lists_every_name() const { return true; }
  // The name the server stores for `name` (pure-ftpd writes trailing spaces as "_").
  virtual std::string stored_name(const std::string& name) const { return name; }
  // The transport refuses names holding byte 0xFF on this server: it does not tell how it reads them.
  virtual bool refuses_byte_ff() const { return false; }
  // The server writes a file being stored under a hidden name of its own and gives it its name
  // when it is closed (pure-ftpd), so no other client sees it while it fills.
  virtual bool hides_files_being_stored() const { return false; }
  // The longest name the server holds, in bytes.
  virtual std::size_t longest_name() const { return varnel_core::MAX_NAME_BYTES; }
  // Writes a file straight onto the server's disk under the remote path, owned by the server's
  // user; answers false when the server does not keep names as the disk's bytes.
  virtual bool put_on_disk(const std::string& remote, const std::string& content) {
    (void)remote;
    (void)content;
    return false;
  }
  // Where the server keeps the file of a remote path on this machine's disk, for tests that change
  // a file under the server's feet; empty where it keeps no such file (S3).
  virtual std::string on_disk(const std::string& remote) const {
    (void)remote;
    return {};
  }
  // Makes a symbolic link on the server's disk at the remote path, holding `target`; answers false
  // where the server keeps no such files.
  bool link_on_disk(const std::string& remote, const std::string& target) const {
    const std::string path = on_disk(remote);
    if (path.empty()) return false;
    std::filesystem::create_symlink(target, path);
    return true;
  }
};

using TargetFactory = std::function<std::unique_ptr<Target>()>;

// Called from a static initialiser in the protocol's own file in this folder.
bool register_target(const std::string& name, TargetFactory factory);
std::map<std::string, TargetFactory>& targets();

}  // namespace varnel_test
