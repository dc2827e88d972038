// The FTP transport in the contract suite: vsftpd in plain FTP and pyftpdlib (which starts in
// ASCII mode and refuses "LIST -a").
#include <stdexcept>

#include "conformance/target.hpp"
#include "ftp/ftp.hpp"
#include "support/ftp_server.hpp"

namespace varnel_test {
namespace {

class FtpTarget : public Target {
 public:
  FtpTarget(FtpServer::Kind kind, bool tls) : server_(FtpServer::start(kind, tls)) {
    if (tls) server_->trust_certificate();
  }

  varnel_core::TransportPtr connect() override {
    auto t = varnel_core::ftp::connect(server_->credentials());
    if (!t) throw std::runtime_error(t.error().display() + "\n" + server_->log());
    return std::move(*t);
  }

  std::string root() override { return server_->make_folder("root" + std::to_string(++roots_)); }

  Capabilities caps() const override {
    Capabilities c;
    c.permissions = true;
    c.resume = true;
    // vsftpd answers LIST of a missing folder with an empty listing, so the suite's real-folder checks
    // would fail on the server, not on the transport; tests/ftp covers the folder rules on vsftpd.
    c.real_dirs = server_->kind() == FtpServer::Kind::Pyftpdlib;
    return c;
  }

  // vsftpd serves the disk's bytes under their real paths.
  bool put_on_disk(const std::string& remote, const std::string& content) override {
    const std::string base = server_->remote() + "/";
    if (server_->kind() != FtpServer::Kind::Vsftpd || remote.rfind(base, 0) != 0) return false;
    server_->put_file(remote.substr(base.size()), content);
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
