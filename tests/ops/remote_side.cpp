/*
 * Runs one SshServer per object, which supplies both the folders and the credentials each new
 * connection logs in with.
 */
#include "ops/remote_side.hpp"

#include <stdexcept>

#include "connect/connect.hpp"
#include "support/ssh_server.hpp"

namespace varnel_test {

struct RemoteSide::Impl {
  SshServer server;
};

RemoteSide::RemoteSide() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr can only delete Impl where its type is complete.
RemoteSide::~RemoteSide() = default;

std::filesystem::path RemoteSide::make_dir(const std::string& name) { return impl_->server.make_user_dir(name); }

void RemoteSide::hand_over(const std::filesystem::path& p) {
  SshServer::give_to_user(p);
  // symlink_status does not follow links, so a link to a folder stops here and its target's
  // contents keep their owner.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(p))) return;
  for (auto it = std::filesystem::recursive_directory_iterator(p);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    SshServer::give_to_user(it->path());
  }
}

varnel_core::TransportPtr RemoteSide::connect() {
  auto t = varnel_core::transport::connect(impl_->server.credentials());
  if (!t) throw std::runtime_error("sftp connect failed: " + t.error().display());
  return std::move(t).value();
}

}  // namespace varnel_test
