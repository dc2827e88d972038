// The FTP transport in the contract suite: vsftpd in plain FTP and pyftpdlib (which starts in
// ASCII mode and refuses "LIST -a").
#include <stdexcept>

#include "conformance/target.hpp"
#include "connect/connect.hpp"
#include "support/ftp_server.hpp"

namespace varnel_test {
namespace {

class FtpTarget : public Target {
 public:
  FtpTarget(FtpServer::Kind kind, bool tls) : server_(FtpServer::start(kind, tls)) {
    if (tls) server_->trust_certificate();
  }

  varnel_core::TransportPtr connect() override {
    auto t = varnel_core::transport::connect(server_->credentials());
    if (!t) throw std::runtime_error(t.error().display() + "\n" + server_->log());
    return std::move(*t);
  }

  std::string root() override { return server_->make_folder("root" + std::to_string(++roots_)); }

  varnel_core::Protocol protocol() const override {
    return server_->tls() ? varnel_core::Protocol::Ftps : varnel_core::Protocol::Ftp;
  }
  bool lists_missing_folders_as_empty() const override { return server_->kind() == FtpServer::Kind::Vsftpd; }
  bool keeps_byte_names() const override { return server_->kind() == FtpServer::Kind::Vsftpd; }

  // vsftpd serves the disk's bytes under their real paths.
  bool put_on_disk(const std::string& remote, const std::string& content) override {
    const std::string base = server_->remote() + "/";
    if (server_->kind() != FtpServer::Kind::Vsftpd || remote.rfind(base, 0) != 0) return false;
    server_->put_file(remote.substr(base.size()), content);
    return true;
  }

  // Both servers serve files() under remote().
  bool link_on_disk(const std::string& remote, const std::string& target) override {
    std::string base = server_->remote();
    if (base.back() != '/') base += '/';
    if (remote.rfind(base, 0) != 0) return false;
    std::filesystem::create_symlink(target, server_->files() / remote.substr(base.size()));
    return true;
  }

 private:
  std::unique_ptr<FtpServer> server_;
  int roots_ = 0;
};

const bool registered_ftp =
    register_target("ftp", [] { return std::make_unique<FtpTarget>(FtpServer::Kind::Vsftpd, false); });
const bool registered_pyftpdlib =
    register_target("ftp_pyftpdlib", [] { return std::make_unique<FtpTarget>(FtpServer::Kind::Pyftpdlib, false); });

}  // namespace

// FTPS lives in its own file; this makes it reachable from here.
std::unique_ptr<Target> make_ftps_target() { return std::make_unique<FtpTarget>(FtpServer::Kind::Vsftpd, true); }

}  // namespace varnel_test
