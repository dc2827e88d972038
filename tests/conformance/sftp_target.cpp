// The SFTP transport on the harness's OpenSSH server.
#include <memory>

#include "conformance/target.hpp"
#include "connect/connect.hpp"
#include "support/harness.hpp"
#include "support/ssh_server.hpp"

namespace varnel_test {
namespace {

class SftpTarget final : public Target {
 public:
  varnel_core::TransportPtr connect() override {
    auto t = varnel_core::transport::connect(server().credentials());
    // A failure is thrown with the error's own text, since a null TransportPtr could not tell the
    // test why it failed.
    if (!t) throw std::runtime_error("sftp connect failed: " + t.error().display());
    return std::move(t).value();
  }
  std::string root() override { return server().make_user_dir("root").string(); }
  varnel_core::Protocol protocol() const override { return varnel_core::Protocol::Sftp; }
  bool put_on_disk(const std::string& remote, const std::string& content) override {
    write_file(remote, content);
    // The test process wrote the file, so it is handed to the server's user before the transport
    // works on it.
    SshServer::give_to_user(remote);
    return true;
  }
  // This server's remote paths are paths of the local disk, so the path comes back unchanged.
  std::string on_disk(const std::string& remote) const override { return remote; }

 private:
  // One server per test process, started on first use.
  static SshServer& server() {
    // Built on the first call, so registering the target starts no server.
    static SshServer s;
    return s;
  }
};

const bool registered = register_target("sftp", [] { return std::make_unique<SftpTarget>(); });

}  // namespace
}  // namespace varnel_test
