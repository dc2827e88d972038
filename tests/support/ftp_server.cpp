/*
 * Runs a real FTP server process for each FtpServer object, with its files under one temporary
 * folder. start() settles the folder, port and account, the setup for the chosen kind turns them
 * into a command line, environment and output file, and launch() spawns the process and waits for
 * its port. Because launch() works from those stored members, restart() brings the same server
 * back on the same port. Three of the kinds log in through one system account shared by the whole
 * machine, so files the test makes are handed over to it; pyftpdlib runs as the test's own user.
 */
#include "support/ftp_server.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace varnel_test {
namespace {

const char* const VSFTPD_USER = "varnelftp";
// Pasted into shell commands and into a colon-separated line for chpasswd, so it must stay free of
// quotes, spaces and shell characters.
const char* const TEST_PASSWORD = "ftp-test-Pw1";

// The system account's home; each server starts its sessions in a folder of its own instead.
const char* const TEST_HOME = "/var/tmp/varnelftp-home";

// Can be run any number of times: the account is created only if id does not find it, and its home
// is corrected only if getent reports another. The flock makes test processes that start together
// take turns, so two of them never run useradd at once.
void ensure_system_user() {
  const std::string u = VSFTPD_USER, h = TEST_HOME;
  const std::string cmd = "flock /run/lock/varnel-test-ftpuser.lock sh -c '{ id -u " + u + " >/dev/null 2>&1 || " +
                          "{ useradd -M -d " + h + " -s /bin/bash " + u + " && echo " + u + ":" + TEST_PASSWORD +
                          " | chpasswd; }; } && mkdir -p " + h + " && chown " + u + " " + h +
                          " && { [ \"$(getent passwd " + u + " | cut -d: -f6)\" = " + h + " ] || usermod -d " + h +
                          " " + u + "; }'";
  std::string out;
  if (run_shell(cmd, &out) != 0) throw std::runtime_error("cannot create the FTP test user: " + out);
}

// Takes port, home, user, password and host in that order, which start() must match. Its debug log
// goes to standard error, and start() points that at the server's log file.
const char* const PYFTPD_SCRIPT = R"(
import logging, os, signal, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
port, home, user, password, host = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
auth = DummyAuthorizer()
auth.add_user(user, password, home, perm="elradfmwMT")
auth.add_anonymous(home)
FTPHandler.authorizer = auth
signal.signal(signal.SIGTERM, lambda *_: os._exit(0))  # stop at once, sessions included
logging.basicConfig(level=logging.DEBUG)
FTPServer((host, port), FTPHandler).serve_forever()
)";

// proftpd and pure-ftpd conflict with vsftpd as packages; scripts/unpack-ftpd.sh unpacks them here.
fs::path unpacked_ftpd() { return fs::path(VARNEL_DEPS_DIR) / "ftpd"; }

fs::path unpacked_binary(const std::string& name) {
  const fs::path bin = unpacked_ftpd() / "usr/sbin" / name;
  // Checked here because a failed exec in the child would show up only as a port that never opens.
  if (!fs::exists(bin)) throw std::runtime_error(bin.string() + " is missing: run scripts/setup.sh --test");
  return bin;
}

}  // namespace

const char* FtpServer::name(Kind kind) {
  switch (kind) {
    case Kind::Vsftpd: return "vsftpd";
    case Kind::Pyftpdlib: return "pyftpdlib";
    case Kind::Proftpd: return "proftpd";
    case Kind::PureFtpd: return "pure-ftpd";
  }
  return "?";
}

// The order matters: the configure functions use the port, folders and certificate settled before
// them, and the clock shift and the vsftpd addition build on what they wrote. If a step throws,
// the unique_ptr stops any process and removes the folder.
std::unique_ptr<FtpServer> FtpServer::start(Kind kind, bool tls, bool ipv6, int per_address, bool tls12,
                                            long clock_shift, bool takes_times) {
  // make_unique cannot reach the private constructor.
  std::unique_ptr<FtpServer> s(new FtpServer);
  s->kind_ = kind;
  s->tls_ = tls;
  s->ipv6_ = ipv6;
  s->dir_ = std::make_unique<TempDir>("varnel-ftpd-");
  const fs::path& d = s->dir_->path();
  // mkdtemp makes the folder for its owner alone; the FTP account has to pass through it to reach
  // files().
  fs::permissions(d, fs::perms(0755));
  s->files_ = d / "files";
  fs::create_directory(s->files_);
  s->log_ = d / "server.log";
  s->port_ = free_port();
  s->password_ = TEST_PASSWORD;
  if (ipv6 && (kind == Kind::Proftpd || kind == Kind::PureFtpd))
    throw std::runtime_error("proftpd and pure-ftpd listen on 127.0.0.1 only here");

  if (kind == Kind::Pyftpdlib) {
    if (tls) throw std::runtime_error("pyftpdlib serves plain FTP only here");
    s->user_ = "tester";
    write_file(d / "server.py", PYFTPD_SCRIPT);
    s->argv_ = {"/usr/bin/python3", (d / "server.py").string(), std::to_string(s->port_), s->files_.string(), s->user_,
                s->password_,       ipv6 ? "::1" : "127.0.0.1"};
    // Output and log are one file here, which launch() checks so as not to report it twice.
    s->out_ = s->log_;
  } else {
    // The others log in real system users: one shared test account, made once per machine.
    ensure_system_user();
    s->user_ = VSFTPD_USER;
    s->chown_to_user(s->files_);
    // Must come before the configure functions: they write the certificate's path into the
    // configuration, and pure-ftpd's reads the file itself.
    if (tls) s->make_certificate();
    if (kind == Kind::Vsftpd) s->configure_vsftpd(per_address);
    if (kind == Kind::Proftpd) s->configure_proftpd(per_address, tls12);
    if (kind == Kind::PureFtpd) s->configure_pureftpd(per_address);
  }
  // Comes after the configure functions because proftpd's assigns env_ as a whole and would drop
  // the preload set here.
  if (clock_shift != 0) s->shift_clock(clock_shift);
  // The configure function writes the file from scratch, so the extra line can only be added
  // afterwards. Other kinds ignore takes_times.
  if (!takes_times && kind == Kind::Vsftpd) {
    const fs::path conf = s->dir_->path() / "vsftpd.conf";
    write_file(conf, read_file(conf) + "mdtm_write=NO\n");
  }
  s->launch();
  return s;
}

void FtpServer::make_certificate() {
  const fs::path& d = dir_->path();
  cert_ = d / "cert.pem";
  const std::string req =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      (d / "key.pem").string() + "' -out '" + cert_.string() + "'";
  std::string out;
  if (run_shell(req, &out) != 0) throw std::runtime_error("openssl req failed: " + out);
}

void FtpServer::configure_vsftpd(int per_address) {
  const fs::path& d = dir_->path();
  fs::create_directory(d / "empty");
  // background=NO keeps vsftpd in the foreground, so the spawned process is the listener that
  // stop() ends. local_root puts sessions into this server's own folder instead of the shared
  // account's home. A per_address of 0 is written as it is, since vsftpd takes 0 as no limit.
  std::string conf =
      std::string(ipv6_ ? "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1"
                        : "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1") +
      "\nlisten_port=" + std::to_string(port_) +
      "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
      "chroot_local_user=NO\nlocal_root=" +
      files_.string() + "\nsecure_chroot_dir=" + (d / "empty").string() +
      "\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\npam_service_name=vsftpd\nuserlist_enable=NO\n"
      "connect_from_port_20=NO\nsyslog_enable=NO\nxferlog_enable=YES\nlog_ftp_protocol=YES\n"
      "vsftpd_log_file=" +
      log_.string() + "\nmax_per_ip=" + std::to_string(per_address) +
      "\nmax_clients=0\nftpd_banner=varnel test server\n";
  if (tls_) {
    conf += "ssl_enable=YES\nrsa_cert_file=" + cert_.string() + "\nrsa_private_key_file=" + (d / "key.pem").string() +
            "\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\nrequire_ssl_reuse=YES\n"
            "ssl_sslv2=NO\nssl_sslv3=NO\nssl_tlsv1=NO\n";
  }
  write_file(d / "vsftpd.conf", conf);
  argv_ = {"/usr/sbin/vsftpd", (d / "vsftpd.conf").string()};
  // vsftpd writes its log file itself; this catches what it prints when it cannot start.
  out_ = d / "vsftpd.out";
}

// The server's defaults otherwise stand, TLS's session-reuse rule for data connections among them.
void FtpServer::configure_proftpd(int per_address, bool tls12) {
  const fs::path& d = dir_->path();
  const fs::path root = unpacked_ftpd();
  std::string conf =
      "ServerType standalone\nServerName \"varnel test server\"\nDefaultServer on\n"
      "DefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\nPort " +
      std::to_string(port_) +
      "\nUser nobody\nGroup nogroup\nUmask 022\nAllowOverwrite on\nAllowStoreRestart on\nRequireValidShell off\n"
      "UseReverseDNS off\nDelayTable none\nWtmpLog off\nTransferLog none\nMaxInstances 200\n"
      "PidFile " +
      (d / "proftpd.pid").string() + "\nScoreboardFile " + (d / "proftpd.scoreboard").string() + "\nSystemLog " +
      log_.string() + "\nDefaultChdir " + files_.string() + "\n";
  // Left out for 0, so that no limit is set.
  if (per_address > 0) conf += "MaxClientsPerHost " + std::to_string(per_address) + "\n";
  if (tls_) {
    tls_log_ = d / "tls.log";
    // ModulePath has to stand before LoadModule, because mod_tls comes from the unpacked folder.
    // TLS messages go to a file of their own, which log() appends.
    conf += "ModulePath " + (root / "usr/lib/proftpd").string() + "\nLoadModule mod_tls.c\nTLSEngine on\nTLSLog " +
            tls_log_.string() + "\nTLSProtocol " + (tls12 ? "TLSv1.2" : "TLSv1.2 TLSv1.3") + "\nTLSECCertificateFile " +
            cert_.string() + "\nTLSECCertificateKeyFile " + (d / "key.pem").string() + "\nTLSRequired on\n";
  }
  write_file(d / "proftpd.conf", conf);
  argv_ = {unpacked_binary("proftpd").string(), "--nodaemon", "--config", (d / "proftpd.conf").string()};
  // The binary runs from an unpacked folder, so the loader has to be told where its libraries are.
  env_ = {{"LD_LIBRARY_PATH", (root / "usr/lib/x86_64-linux-gnu").string()}};
  out_ = d / "proftpd.out";
}

// pure-ftpd logs to syslog only; what it prints on its own goes to the output file. The test
// account logs in as a virtual user of the same system id whose home is a folder of this server's
// own (files(), as with the other servers), so what a session leaves in its home is seen by no other.
void FtpServer::configure_pureftpd(int per_address) {
  const fs::path& d = dir_->path();
  const passwd* pw = ::getpwnam(VSFTPD_USER);
  if (!pw) throw std::runtime_error("the FTP test user is missing");
  std::string hash;
  if (run_shell(std::string("openssl passwd -6 '") + TEST_PASSWORD + "'", &hash) != 0)
    throw std::runtime_error("openssl passwd failed: " + hash);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  // One passwd-style record: name, hash, uid, gid, an empty field, then the home. The hash's line
  // end was stripped above because it would split the record in two.
  write_file(d / "pure-ftpd.passwd", std::string(VSFTPD_USER) + ":" + hash + ":" + std::to_string(pw->pw_uid) + ":" +
                                         std::to_string(pw->pw_gid) + "::" + files_.string() + "::::::::::::\n");
  std::string out;
  const fs::path root = unpacked_ftpd();
  // The server reads the compiled database and not the text file, so this must succeed before the
  // launch.
  if (run_shell("LD_LIBRARY_PATH='" + (root / "usr/lib/x86_64-linux-gnu").string() + "' '" +
                    (root / "usr/bin/pure-pw").string() + "' mkdb '" + (d / "pure-ftpd.pdb").string() + "' -f '" +
                    (d / "pure-ftpd.passwd").string() + "'",
                &out) != 0)
    throw std::runtime_error("pure-pw mkdb failed: " + out);
  // Its passive ports come from the kernel's ephemeral range, as the other servers' do: left to
  // itself it may take a port the harness just handed to a server that is starting.
  argv_ = {unpacked_binary("pure-ftpd").string(),
           "--bind",
           "127.0.0.1," + std::to_string(port_),
           "--login",
           "puredb:" + (d / "pure-ftpd.pdb").string(),
           "--noanonymous",
           "--dontresolve",
           "--pidfile",
           (d / "pure-ftpd.pid").string(),
           "--syslogfacility",
           "none",
           "--passiveportrange",
           "32768:60999"};
  if (per_address > 0) argv_.insert(argv_.end(), {"--maxclientsperip", std::to_string(per_address)});
  if (tls_) {
    // One file with the key and the certificate; TLS required on control and data connections.
    const fs::path pem = d / "pure-ftpd.pem";
    // read_file gives an empty string for a missing file, so make_certificate() must have run by
    // now.
    write_file(pem, read_file(d / "key.pem") + read_file(cert_));
    argv_.insert(argv_.end(), {"--tls", "3", "--certfile", pem.string()});
  }
  out_ = log_;
}

// libfaketime (scripts/packages-test.txt) shifts what the server's clock says; the shift library
// after it stamps the server's writes with that clock, which the kernel would not.
void FtpServer::shift_clock(long seconds) {
  const char* const FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (!fs::exists(FAKETIME_LIB)) throw std::runtime_error("libfaketime is missing: run scripts/setup.sh --test");
  // libfaketime comes first so that the clock_gettime call in the second library finds the shifted
  // version.
  const std::string preload = std::string(FAKETIME_LIB) + ":" + VARNEL_CLOCK_SHIFT_LIB;
  env_["LD_PRELOAD"] = env_.count("LD_PRELOAD") ? env_["LD_PRELOAD"] + ":" + preload : preload;
  // to_string gives only a minus sign, so a plus is added: 3600 becomes +3600 and -3600 stays as
  // it is.
  env_["FAKETIME"] = (seconds > 0 ? "+" : "") + std::to_string(seconds);
  // The files already carry the shifted time; shifting what stat reports as well would count the
  // offset twice.
  env_["NO_FAKE_STAT"] = "1";
  env_["FAKETIME_DONT_RESET"] = "1";
}

void FtpServer::launch() {
  // A copy, so that a restart does not append the midway library to LD_PRELOAD a second time.
  std::map<std::string, std::string> env = env_;
  add_midway_preload(env);
  process_ = Process::spawn(argv_, env, out_);
  if (!wait_for_port(port_, std::chrono::seconds(15), ipv6_)) {
    std::string why = log();
    // A server that fails early may have written nothing to its log, so its raw output is added
    // when that is a separate file.
    if (out_ != log_ && fs::exists(out_)) why += read_file(out_);
    throw std::runtime_error("FTP server did not start: " + why);
  }
}

void FtpServer::restart() {
  // The old process has to give up the port first, or the new one could not bind it.
  process_.stop();
  launch();
}

// The process ends before the members are destroyed, so the server is no longer running when dir_
// deletes its folder.
FtpServer::~FtpServer() { process_.stop(); }

std::string FtpServer::remote(const std::string& relative) const {
  // The system-user servers name real paths; pyftpdlib names paths inside its home.
  const std::string base = kind_ != Kind::Pyftpdlib ? files_.string() : std::string();
  // For pyftpdlib an empty name gives "/" and "a.txt" gives "/a.txt"; for the others both start
  // with the full path of files().
  if (relative.empty()) return base.empty() ? "/" : base;
  return base + "/" + relative;
}

std::string FtpServer::make_folder(const std::string& name) const {
  fs::create_directories(files_ / name);
  chown_to_user(files_ / name);
  return remote(name);
}

void FtpServer::put_file(const std::string& relative, const std::string& content) const {
  write_file(files_ / relative, content);
  chown_to_user(files_ / relative);
}

void FtpServer::chown_to_user(const fs::path& p) const {
  // pyftpdlib runs under the test's own user, which owns the files already.
  if (kind_ == Kind::Pyftpdlib) return;
  const passwd* pw = ::getpwnam(VSFTPD_USER);
  if (!pw || ::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
}

// Changes the environment of the whole test process and replaces an earlier value, so the last
// server to call it is the one trusted.
void FtpServer::trust_certificate() const { ::setenv("SSL_CERT_FILE", cert_.c_str(), 1); }

varnel_core::Credentials FtpServer::credentials() const {
  varnel_core::Credentials c;
  c.protocol = tls_ ? varnel_core::Protocol::Ftps : varnel_core::Protocol::Ftp;
  c.host = ipv6_ ? "::1" : "127.0.0.1";
  c.port = port_;
  c.username = user_;
  c.auth = varnel_core::auth::Password{password_};
  return c;
}

std::string FtpServer::log() const {
  std::string all = fs::exists(log_) ? read_file(log_) : std::string();
  // tls_log_ is set only for proftpd with TLS and stays empty otherwise.
  if (!tls_log_.empty() && fs::exists(tls_log_)) all += read_file(tls_log_);
  return all;
}

}  // namespace varnel_test
