// Real FTP servers on 127.0.0.1 for tests: vsftpd (plain or explicit TLS with a certificate made
// for the test), pyftpdlib (plain; starts in ASCII mode and refuses "LIST -a"), and proftpd and
// pure-ftpd (plain or TLS) run from the folder scripts/unpack-ftpd.sh fills.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "types.hpp"

namespace varnel_test {

class FtpServer {
 public:
  enum class Kind { Vsftpd, Pyftpdlib, Proftpd, PureFtpd };

  // Starts the server on a free port and waits until it accepts; throws when it does not start.
  // With `ipv6` it listens on ::1 only (vsftpd and pyftpdlib). vsftpd, proftpd and pure-ftpd let in
  // at most `per_address` sessions from one address when that is not 0. With `tls12` the server
  // speaks TLS 1.2 at most (proftpd). With `clock_shift` (seconds) the server's clock runs that far
  // ahead (or behind), libfaketime preloaded, and the files it writes carry that clock. Without
  // `takes_times` vsftpd refuses to set a file's time (mdtm_write=NO).
  static std::unique_ptr<FtpServer> start(Kind kind, bool tls = false, bool ipv6 = false, int per_address = 0,
                                          bool tls12 = false, long clock_shift = 0, bool takes_times = true);
  static const char* name(Kind kind);
  ~FtpServer();
  // Stops the server and starts it again on the same port. pyftpdlib's sessions end with it;
  // vsftpd's session processes outlive their listener.
  void restart();

  std::uint16_t port() const { return port_; }
  Kind kind() const { return kind_; }
  bool tls() const { return tls_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  // The folder the test user starts in and may write to, as a local path and as the server names it.
  const fs::path& files() const { return files_; }
  std::string remote(const std::string& relative = "") const;
  // A new empty folder under files(), writable by the FTP user; answers its remote path.
  std::string make_folder(const std::string& name) const;
  // Makes a local file under files() that the FTP user owns.
  void put_file(const std::string& relative, const std::string& content) const;

  // The certificate of the TLS server, and making this test process trust it (SSL_CERT_FILE,
  // which OpenSSL's default trust-store lookup honours).
  const fs::path& certificate() const { return cert_; }
  void trust_certificate() const;

  // Credentials with the test user's password for this server.
  varnel_core::Credentials credentials() const;
  std::string log() const;

 private:
  FtpServer() = default;
  void chown_to_user(const fs::path& p) const;
  void make_certificate();
  void configure_vsftpd(int per_address);
  void configure_proftpd(int per_address, bool tls12);
  void configure_pureftpd(int per_address);
  void shift_clock(long seconds);
  void launch();

  Kind kind_ = Kind::Vsftpd;
  bool tls_ = false;
  bool ipv6_ = false;
  std::unique_ptr<TempDir> dir_;
  fs::path files_;
  fs::path cert_;
  fs::path log_;
  fs::path tls_log_;
  std::uint16_t port_ = 0;
  std::string user_;
  std::string password_;
  std::vector<std::string> argv_;
  std::map<std::string, std::string> env_;
  fs::path out_;
  Process process_;
};

}  // namespace varnel_test
