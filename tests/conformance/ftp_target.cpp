// The FTP transport in the contract suite: vsftpd, pyftpdlib (which starts in ASCII mode and
// refuses "LIST -a"), proftpd and pure-ftpd in plain FTP.
#include <stdexcept>

#include "conformance/target.hpp"
#include "connect/connect.hpp"
#include "support/ftp_server.hpp"

namespace varnel_test {
namespace {

class FtpTarget : public Target {
 public:
  FtpTarget(FtpServer::Kind kind, bool tls, bool tls12 = false)
      : server_(FtpServer::start(kind, tls, false, 0, tls12)) {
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
  bool lists_missing_folders_as_empty() const override {
    return kind() == FtpServer::Kind::Vsftpd || kind() == FtpServer::Kind::PureFtpd;
  }
  bool keeps_byte_names() const override { return kind() != FtpServer::Kind::Pyftpdlib; }
  // Its replies echo a name's 0xFF bytes as a server that reads them as Telnet's IAC could, and
  // its listings show the repaired name.
  bool refuses_byte_ff() const override { return kind() == FtpServer::Kind::Pyftpdlib; }
  // pure-ftpd stores control characters and trailing spaces as "_".
  std::string stored_name(const std::string& name) const override {
    if (kind() != FtpServer::Kind::PureFtpd) return name;
    std::string stored = name;
    for (char& c : stored)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    for (auto c = stored.rbegin(); c != stored.rend() && *c == ' '; ++c) *c = '_';
    return stored;
  }
  bool lists_every_name() const override { return kind() != FtpServer::Kind::PureFtpd; }
  bool hides_files_being_stored() const override { return kind() == FtpServer::Kind::PureFtpd; }

  // The servers that log in system users serve the disk's bytes under their real paths.
  bool put_on_disk(const std::string& remote, const std::string& content) override {
    const std::string base = server_->remote() + "/";
    if (server_->kind() == FtpServer::Kind::Pyftpdlib || remote.rfind(base, 0) != 0) return false;
    server_->put_file(remote.substr(base.size()), content);
    return true;
  }
  std::string on_disk(const std::string& remote) const override {
    const std::string base = server_->remote();
    if (remote.rfind(base, 0) != 0) return {};
    return (server_->files() / remote.substr(base.size() + (base == "/" ? 0 : 1))).string();
  }

 private:
  FtpServer::Kind kind() const { return server_->kind(); }
  std::unique_ptr<FtpServer> server_;
  int roots_ = 0;
};

const bool registered_ftp =
    register_target("ftp", [] { return std::make_unique<FtpTarget>(FtpServer::Kind::Vsftpd, false); });
const bool registered_pyftpdlib =
    register_target("ftp_pyftpdlib", [] { return std::make_unique<FtpTarget>(FtpServer::Kind::Pyftpdlib, false); });
const bool registered_proftpd =
    register_target("ftp_proftpd", [] { return std::make_unique<FtpTarget>(FtpServer::Kind::Proftpd, false); });
const bool registered_pureftpd =
    register_target("ftp_pureftpd", [] { return std::make_unique<FtpTarget>(FtpServer::Kind::PureFtpd, false); });

}  // namespace

// FTPS lives in its own file; this makes it reachable from here.
std::unique_ptr<Target> make_ftps_target(FtpServer::Kind kind, bool tls12) {
  return std::make_unique<FtpTarget>(kind, true, tls12);
}

}  // namespace varnel_test
