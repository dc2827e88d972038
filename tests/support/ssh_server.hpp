// OpenSSH servers on loopback for the tests: an sshd with its own host keys, the sftp
// subsystem and a test user who can log in by password, keyboard-interactive, key or agent;
// an ssh-agent; and a TCP proxy that counts, cuts, stalls, throttles and delays connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/handles.hpp"
#include "support/harness.hpp"
#include "types.hpp"

namespace varnel_test {

// The login every harness sshd accepts. The user is created when missing (tests run as root).
inline constexpr const char* SSH_TEST_USER = "varnel-test";
inline constexpr const char* SSH_TEST_PASSWORD = "varnel-test-pw";
// The passphrase of the encrypted user key.
inline constexpr const char* SSH_TEST_PASSPHRASE = "open sesame";

// A login of a name that pictures show, such as "alex", with a home below /home: created when
// missing under the test user's lock, marked as the harness's own, and given a new random password
// each time, with `shell` as its login shell. A real account of that name is never used or changed:
// that throws. While the record lives, no other test process gets the same login (and so cannot
// change its password under this one).
struct SceneLogin {
  std::string user;
  std::string password;
  fs::path home;
  varnel_core::UniqueFd held;
};
SceneLogin scene_login(const std::string& user, const std::string& shell = "/bin/sh");

struct SshServerOptions {
  std::string login = SSH_TEST_USER;  // the one user the server lets in
  bool password = true;               // "password" method
  bool keyboard_interactive = true;   // "keyboard-interactive" through PAM
  bool public_key = true;
  bool tcp_forwarding = true;
  std::string host_key_type = "ed25519";  // ssh-keygen -t: ed25519, rsa, ecdsa
  std::string second_host_key_type;       // a second host key of another type, or none
  // When set (e.g. "DEBUG3"), the separate sftp-server binary serves SFTP and logs at that level.
  std::string sftp_log_level;
  // The server's "Ciphers" list, or its default; with one set, the log tells what was agreed.
  std::string ciphers;
  // The server's "MACs" list, or its default.
  std::string macs;
  // The server's "RekeyLimit" (e.g. "32K"): it renews the session keys after that much data.
  std::string rekey_limit;
  // The server's "SetEnv" for every session (e.g. "LANG=C.UTF-8", as servers commonly give), or none.
  std::string set_env;
};

// A newly made public key of an ssh-keygen type ("ed25519", "ecdsa", "rsa"): "type base64".
std::string new_public_key(const std::string& type);

// One sshd on 127.0.0.1, stopped when dropped.
class SshServer {
 public:
  explicit SshServer(SshServerOptions options = {});
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  std::uint16_t port() const { return port_; }
  // A folder owned by the test user, empty and private to this server object.
  const fs::path& data_dir() const { return data_dir_; }
  // A new empty folder below data_dir(), owned by the test user.
  fs::path make_user_dir(const std::string& name);
  // Gives a path made by the test process (root) to the test user.
  static void give_to_user(const fs::path& p);

  // The private key of the given kind, authorised for the test user: "ed25519", "rsa",
  // "ed25519-encrypted" (passphrase SSH_TEST_PASSPHRASE) or "unauthorised" (valid, not authorised).
  fs::path user_key(const std::string& kind);

  // The host's public key line ("type base64") and its "SHA256:..." fingerprint; `second`
  // names the second host key.
  std::string host_public_key(bool second = false) const;
  std::string host_fingerprint(bool second = false) const;

  // Credentials for this server: SFTP on 127.0.0.1:port() as the test user.
  varnel_core::Credentials credentials(varnel_core::Auth auth = varnel_core::auth::Password{SSH_TEST_PASSWORD},
                                       varnel_core::HostKeyCheck check = varnel_core::host_key::AcceptNew{}) const;

  void stop();
  // Starts again on the same port, with the same host key or a newly made one.
  void restart(bool new_host_key = false);
  bool running() const { return proc_.pid() > 0; }
  // What the sftp server has logged so far (with sftp_log_level set).
  std::string sftp_log() const;
  // What sshd itself logged so far.
  std::string server_log() const;

 private:
  void make_host_key();
  void write_config();
  void start();

  SshServerOptions options_;
  TempDir dir_;
  fs::path data_dir_;
  std::uint16_t port_ = 0;
  Process proc_;
  int user_dirs_ = 0;
};

// An ssh-agent on a socket of its own; SSH_AUTH_SOCK is set while it lives.
class SshAgent {
 public:
  SshAgent();
  ~SshAgent();
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;
  void add(const fs::path& key);
  const fs::path& socket() const { return socket_; }

 private:
  TempDir dir_;
  fs::path socket_;
  Process proc_;
};

// A TCP relay from 127.0.0.1:port() to 127.0.0.1:target. One thread serves every connection.
// `listen_port` 0 lets the system pick the port.
class TcpProxy {
 public:
  explicit TcpProxy(std::uint16_t target, std::uint16_t listen_port = 0);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return accepted_.load(); }
  // Closes every open connection now.
  void cut_all();
  // Closes each connection once this many bytes have passed through it (both directions
  // counted), starting with connections accepted after the call; 0 switches it off.
  void cut_after(std::uint64_t bytes);
  // Stalled connections keep their sockets open but pass nothing on.
  void stall(bool on);
  // Bytes per second in each direction of each connection; 0 is unlimited.
  void throttle(std::uint64_t bytes_per_second);
  // Extra delay for every piece of data, in each direction.
  void delay(std::chrono::milliseconds d);
  // Refuses (closes at once) new connections while on.
  void refuse(bool on);
  // Refuses new connections while this many are open, as servers with a per-user limit do; 0: no limit.
  void open_limit(int most);

 private:
  struct Conn;
  void run();

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::atomic<bool> quit_{false};
  std::atomic<bool> cut_now_{false};
  std::atomic<std::uint64_t> cut_after_{0};
  std::atomic<bool> stalled_{false};
  std::atomic<std::uint64_t> rate_{0};
  std::atomic<std::int64_t> delay_ms_{0};
  std::atomic<bool> refuse_{false};
  std::atomic<int> open_limit_{0};
  std::thread thread_;
};

}  // namespace varnel_test
