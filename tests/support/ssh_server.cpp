/*
 * Provides the SSH side of the tests: local accounts, an sshd with its own keys and config, an
 * ssh-agent, and a TCP proxy that can disturb connections. SshServer keeps its files in a
 * temporary folder, and each start writes the config anew, runs sshd in the foreground and waits
 * for its pid file. TcpProxy has one thread that owns all relayed connections; callers steer it
 * through shared members and wake it through a pipe. Creating accounts and changing file owners
 * needs root.
 */
#include "support/ssh_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <sstream>
#include <stdexcept>

namespace varnel_test {
namespace {

// Inside single quotes the shell treats nothing as special, so just the quote itself needs care:
// close, escaped quote, reopen. it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

void must(const std::string& command) {
  std::string out;
  if (run_shell(command, &out) != 0) throw std::runtime_error("harness command failed: " + command + "\n" + out);
}

// Many test processes start at the same moment: user accounts are checked and changed under one
// file lock.
template <class F>
void under_user_lock(F&& fn) {
  // O_CLOEXEC keeps the descriptor out of the commands run under the lock, so a lingering child
  // cannot hold it. Closing it releases the lock, hence the close on both ways out.
  const int fd = ::open("/run/lock/varnel-test-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open the test-user lock");
  // A signal can interrupt the wait, in which case the lock is asked for again.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  try {
    fn();
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

void set_password(const std::string& user, const std::string& password) {
  must("echo " + shell_quote(user + ":" + password) + " | chpasswd");
}

// Creates the test user once per machine.
void ensure_test_user() {
  // call_once covers the threads of this process; the file lock and the lookup inside it cover
  // other processes. If creation throws, the next call tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    under_user_lock([] {
      // An existing account is taken as it is, password included.
      if (::getpwnam(SSH_TEST_USER)) return;
      must(std::string("useradd -m -s /bin/sh ") + SSH_TEST_USER);
      set_password(SSH_TEST_USER, SSH_TEST_PASSWORD);
    });
  });
}

// The comment field that marks an account as the harness's own.
constexpr const char* SCENE_MARK = "varnel test harness";

std::string random_password() {
  std::ifstream in("/dev/urandom", std::ios::binary);
  unsigned char raw[12];
  if (!in.read(reinterpret_cast<char*>(raw), sizeof raw)) throw std::runtime_error("cannot read /dev/urandom");
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Each byte gives two hex digits, high half first (0xA7 gives "a7"), so 12 bytes make 24
  // characters that need no quoting.
  for (unsigned char c : raw) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

}  // namespace

// Hands out an account with a fresh password. The per-user lock travels in the returned login, so
// another process asking for the same user waits while it is held. This lock is taken first and
// the machine-wide one inside it; keep that order, or two processes could block each other.
SceneLogin scene_login(const std::string& user, const std::string& shell) {
  SceneLogin login{user, random_password(), fs::path("/home") / user, {}};
  const std::string lock = "/run/lock/varnel-scene-" + user + ".lock";
  login.held = varnel_core::UniqueFd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!login.held.valid()) throw std::runtime_error("cannot open " + lock);
  while (::flock(login.held.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  under_user_lock([&] {
    const passwd* pw = ::getpwnam(user.c_str());
    if (!pw) {
      must("useradd -m -d " + shell_quote(login.home.string()) + " -s " + shell_quote(shell) + " -c " +
           shell_quote(SCENE_MARK) + " " + shell_quote(user));
      // Looked up again, since the first answer was null; the check below catches an account that
      // still cannot be found.
      pw = ::getpwnam(user.c_str());
    } else if (std::string(pw->pw_gecos) != SCENE_MARK || fs::path(pw->pw_dir) != login.home) {
      // Without the mark and the expected home the account may belong to a real person, so neither
      // its shell nor its password is touched.
      throw std::runtime_error("the account " + user + " exists and is not the test harness's: left alone");
    } else if (std::string(pw->pw_shell) != shell) {
      must("usermod -s " + shell_quote(shell) + " " + shell_quote(user));
    }
    if (!pw) throw std::runtime_error("useradd made no account " + user);
    // Set on each call, so the password of an earlier login stops working.
    set_password(user, login.password);
  });
  return login;
}

namespace {

struct UserIds {
  uid_t uid;
  gid_t gid;
};

UserIds user_ids() {
  ensure_test_user();
  const passwd* pw = ::getpwnam(SSH_TEST_USER);
  if (!pw) throw std::runtime_error("test user missing");
  return {pw->pw_uid, pw->pw_gid};
}

void keygen(const fs::path& key, const std::string& type, const std::string& passphrase = "") {
  std::error_code ec;
  // ssh-keygen asks before overwriting a key, so the old pair is removed first; this is what lets
  // make_host_key replace keys on a restart.
  fs::remove(key, ec);
  fs::remove(key.string() + ".pub", ec);
  std::string bits = type == "rsa" ? " -b 2048" : "";
  must("ssh-keygen -q -t " + type + bits + " -N " + shell_quote(passphrase) + " -C varnel-test -f " +
       shell_quote(key.string()));
}

}  // namespace

SshServer::SshServer(SshServerOptions options) : options_(std::move(options)), dir_("varnel-sshd-") {
  ensure_test_user();
  std::error_code ec;
  fs::create_directories("/run/sshd", ec);
  // The test user reads authorized_keys here and works below data/.
  fs::permissions(dir_.path(), fs::perms(0755), ec);
  data_dir_ = dir_ / "data";
  fs::create_directories(data_dir_);
  give_to_user(data_dir_);
  // Starts empty with its mode set, and user_key appends to it. sshd reads the file at each login,
  // so new keys work without a restart.
  write_file(dir_ / "authorized_keys", "");
  fs::permissions(dir_ / "authorized_keys", fs::perms(0644), ec);
  make_host_key();
  // Up to five tries, each with a new port that start() writes into the config. The fifth failure
  // is passed on.
  for (int attempt = 0;; ++attempt) {
    port_ = free_port();
    try {
      start();
      break;
    } catch (const std::exception&) {
      // Another process may have taken the port between free_port and sshd's bind.
      if (attempt == 4) throw;
    }
  }
}

SshServer::~SshServer() { stop(); }

void SshServer::give_to_user(const fs::path& p) {
  const UserIds ids = user_ids();
  // lchown changes a symbolic link itself, not the file it points to.
  if (::lchown(p.c_str(), ids.uid, ids.gid) != 0) throw std::runtime_error("chown failed: " + p.string());
}

// One counter serves all names, so folders never collide: "a" then "b" then "a" give a-1, b-2,
// a-3.
fs::path SshServer::make_user_dir(const std::string& name) {
  const fs::path p = data_dir_ / (name + "-" + std::to_string(++user_dirs_));
  fs::create_directories(p);
  give_to_user(p);
  return p;
}

void SshServer::make_host_key() {
  keygen(dir_ / "host_key", options_.host_key_type);
  if (!options_.second_host_key_type.empty()) keygen(dir_ / "host_key2", options_.second_host_key_type);
}

// A key is made on first request and then reused, so its public half is appended just once.
// "unauthorised" is a normal key left out of authorized_keys, for logins that must be turned down.
fs::path SshServer::user_key(const std::string& kind) {
  const fs::path key = dir_ / ("user_" + kind);
  if (fs::exists(key)) return key;
  if (kind == "ed25519" || kind == "unauthorised")
    keygen(key, "ed25519");
  else if (kind == "rsa")
    keygen(key, "rsa");
  else if (kind == "ed25519-encrypted")
    keygen(key, "ed25519", SSH_TEST_PASSPHRASE);
  else
    throw std::runtime_error("unknown key kind " + kind);
  if (kind != "unauthorised") {
    std::ofstream f(dir_ / "authorized_keys", std::ios::app);
    f << read_file(key.string() + ".pub");
  }
  return key;
}

std::string new_public_key(const std::string& type) {
  TempDir dir;
  const fs::path key = dir / "k";
  std::string out;
  if (run_shell("ssh-keygen -q -t " + type + " -N '' -f " + key.string(), &out) != 0)
    throw std::runtime_error("ssh-keygen failed: " + out);
  const std::string pub = read_file(key.string() + ".pub");
  // Cuts at the second space, which drops the comment; the private key goes away with the
  // temporary folder.
  return pub.substr(0, pub.find(' ', pub.find(' ') + 1));
}

std::string SshServer::host_public_key(bool second) const {
  std::string line = read_file(dir_ / (second ? "host_key2.pub" : "host_key.pub"));
  // "type base64 comment": keep the first two fields.
  const auto first = line.find(' ');
  // For "ssh-rsa KEY varnel-test" the spaces are at 7 and 11, so the first 11 characters, "ssh-rsa
  // KEY", remain.
  const auto cut = line.find(' ', first + 1);
  return line.substr(0, cut);
}

std::string SshServer::host_fingerprint(bool second) const {
  std::string out;
  const fs::path pub = dir_ / (second ? "host_key2.pub" : "host_key.pub");
  if (run_shell("ssh-keygen -l -E sha256 -f " + shell_quote(pub.string()), &out) != 0)
    throw std::runtime_error("ssh-keygen -l failed: " + out);
  // From "256 SHA256:abc varnel-test (ED25519)" this keeps "SHA256:abc", prefix included.
  const auto at = out.find("SHA256:");
  return out.substr(at, out.find(' ', at) - at);
}

varnel_core::Credentials SshServer::credentials(varnel_core::Auth auth, varnel_core::HostKeyCheck check) const {
  varnel_core::Credentials c;
  c.protocol = varnel_core::Protocol::Sftp;
  c.host = "127.0.0.1";
  c.port = port_;
  c.username = SSH_TEST_USER;
  c.auth = std::move(auth);
  c.host_key = std::move(check);
  return c;
}

void SshServer::write_config() {
  auto yes = [](bool b) { return b ? "yes" : "no"; };
  std::string c;
  c += "Port " + std::to_string(port_) + "\n";
  c += "ListenAddress 127.0.0.1\n";
  c += "HostKey " + (dir_ / "host_key").string() + "\n";
  if (!options_.second_host_key_type.empty()) c += "HostKey " + (dir_ / "host_key2").string() + "\n";
  c += "PidFile " + (dir_ / "sshd.pid").string() + "\n";
  c += "AuthorizedKeysFile " + (dir_ / "authorized_keys").string() + "\n";
  // StrictModes would check owners and modes along the path to authorized_keys, which lies in a
  // temporary folder and not in the user's home.
  c += "StrictModes no\nUsePAM yes\nUseDNS no\nPermitRootLogin no\nPrintMotd no\n";
  c += "AllowUsers " + options_.login + "\n";
  c += std::string("PasswordAuthentication ") + yes(options_.password) + "\n";
  c += std::string("KbdInteractiveAuthentication ") + yes(options_.keyboard_interactive) + "\n";
  c += std::string("PubkeyAuthentication ") + yes(options_.public_key) + "\n";
  c += std::string("AllowTcpForwarding ") + yes(options_.tcp_forwarding) + "\n";
  if (options_.sftp_log_level.empty()) {
    c += "Subsystem sftp internal-sftp\n";
  } else {
    // The separate server, run by the user's shell, logs each request to a file the user may write.
    const fs::path logs = dir_ / "sftp-log";
    fs::create_directories(logs);
    give_to_user(logs);
    c += "Subsystem sftp /usr/lib/openssh/sftp-server -e -l " + options_.sftp_log_level + " 2>>" +
         (logs / "sftp.log").string() + "\n";
  }
  if (!options_.ciphers.empty()) c += "Ciphers " + options_.ciphers + "\n";
  if (!options_.set_env.empty()) c += "SetEnv " + options_.set_env + "\n";
  if (!options_.macs.empty()) c += "MACs " + options_.macs + "\n";
  if (!options_.rekey_limit.empty()) c += "RekeyLimit " + options_.rekey_limit + "\n";
  // sshd's default limits are much lower, and tests that open many connections or sessions at once
  // could run into them.
  c += "MaxStartups 100\nMaxSessions 50\nLoginGraceTime 30\n";
  c += options_.ciphers.empty() ? "LogLevel VERBOSE\n" : "LogLevel DEBUG1\n";
  write_file(dir_ / "sshd_config", c);
}

// Empty when request logging is off or no session has written yet.
std::string SshServer::sftp_log() const {
  std::error_code ec;
  if (!fs::exists(dir_ / "sftp-log" / "sftp.log", ec)) return {};
  return read_file(dir_ / "sftp-log" / "sftp.log");
}

std::string SshServer::server_log() const { return read_file(dir_ / "sshd.log"); }

void SshServer::start() {
  write_config();
  std::error_code ec;
  const fs::path pidfile = dir_ / "sshd.pid";
  // A pid file left from the previous run would end the wait below before the new sshd listens.
  fs::remove(pidfile, ec);
  std::map<std::string, std::string> env;
  add_midway_preload(env);
  // -D keeps sshd in the foreground, so proc_ is the listener that stop() searches from; -e sends
  // its log to stderr and so to sshd.log.
  proc_ = Process::spawn({"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()}, env, dir_ / "sshd.log");
  // sshd writes its pid file once it listens.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    // The file exists for a moment before the pid is in it, so its size is checked too.
    if (fs::exists(pidfile) && fs::file_size(pidfile, ec) > 0) return;
    if (!proc_.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string log = read_file(dir_ / "sshd.log");
  proc_.stop();
  throw std::runtime_error("sshd did not start:\n" + log);
}

namespace {

// Every process below `root`: sshd serves each connection from a child in a session of its own,
// which survives the listener unless it is ended too.
std::vector<pid_t> descendants(pid_t root) {
  // One pass over /proc records each process under its parent, then a walk from root collects
  // children, grandchildren and so on. The root itself is not in the result.
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(e.path() / "stat");
    // The command name stands in parentheses and may itself contain spaces or ")", so the last one
    // counts: "12 (a) b) S 1" leaves "S 1", parent 1.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // ") S ppid ..."
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid) children[ppid].push_back(static_cast<pid_t>(std::stoi(name)));
  }
  std::vector<pid_t> out, todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

}  // namespace

void SshServer::stop() {
  if (proc_.pid() > 0) {
    // Must come before the listener ends: its children would then get another parent and could no
    // longer be found from its pid.
    for (pid_t p : descendants(proc_.pid())) ::kill(p, SIGKILL);
  }
  proc_.stop();
}

// Port, folder and user keys stay the same, so clients can reconnect to the same address. A new
// host key makes the server look like a different one.
void SshServer::restart(bool new_host_key) {
  stop();
  if (new_host_key) make_host_key();
  start();
}

// The socket's appearance is the sign that the agent is ready. SSH_AUTH_SOCK is then set for the
// whole process, so one agent is in effect at a time.
SshAgent::SshAgent() : dir_("varnel-agent-") {
  socket_ = dir_ / "agent.sock";
  proc_ = Process::spawn({"ssh-agent", "-D", "-a", socket_.string()}, {}, dir_ / "agent.log");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(socket_)) {
    if (std::chrono::steady_clock::now() > end || !proc_.running())
      throw std::runtime_error("ssh-agent did not start: " + read_file(dir_ / "agent.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::setenv("SSH_AUTH_SOCK", socket_.c_str(), 1);
}

SshAgent::~SshAgent() {
  ::unsetenv("SSH_AUTH_SOCK");
  proc_.stop();
}

void SshAgent::add(const fs::path& key) {
  // The variable in front points ssh-add at this agent whatever the environment says, and stdin is
  // empty so nothing is read from the test's own input.
  must("SSH_AUTH_SOCK=" + shell_quote(socket_.string()) + " ssh-add -q " + shell_quote(key.string()) + " </dev/null");
}

// ---- TCP proxy ----

namespace {

using Clock = std::chrono::steady_clock;

// A piece of data as it was read, with the earliest time it may be sent on; off counts the bytes
// already sent.
struct Chunk {
  Clock::time_point ready;
  std::string data;
  std::size_t off = 0;
};

// One direction of a relayed connection.
struct Pipe {
  std::deque<Chunk> queue;
  // Unsent bytes over all chunks; pump_in adds to it, pump_out takes away, and it decides when
  // reading pauses.
  std::size_t queued = 0;
  bool eof = false;   // the reading side has ended
  bool shut = false;  // the end was passed on
  Clock::time_point next_send{};
};

constexpr std::size_t MAX_QUEUED = 1 << 20;
// A delayed pipe holds what a link of this many bytes a millisecond holds over the delay, so
// the delay line, not its queue, sets the round trip: what each end keeps in flight then decides
// how fast a connection goes, as on a real long link.
constexpr std::size_t LINK_BYTES_PER_MS = 1 << 20;

// With no delay the limit is 1 MiB; 50 ms gives 50 MiB. A negative delay counts as none.
std::size_t queue_limit(std::int64_t delay_ms) {
  return std::max<std::size_t>(MAX_QUEUED,
                               static_cast<std::size_t>(std::max<std::int64_t>(delay_ms, 0)) * LINK_BYTES_PER_MS);
}

// When the first queued piece of `p` may go: its delay over and the rate's pause done.
Clock::time_point due(const Pipe& p) { return std::max(p.queue.front().ready, p.next_send); }

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// Owns both sockets, so taking it out of the list closes the connection on both sides. The passed
// count covers both directions together, and a limit of 0 means no cut.
struct TcpProxy::Conn {
  int client = -1;
  int server = -1;
  Pipe up;    // client to server
  Pipe down;  // server to client
  std::uint64_t passed = 0;
  std::uint64_t limit = 0;
  bool dead = false;
  ~Conn() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

TcpProxy::TcpProxy(std::uint16_t target, std::uint16_t listen_port) : target_(target) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(listen_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("proxy cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  // With listen_port 0 the kernel picks the port, so the real one is read back from the socket.
  port_ = ntohs(a.sin_port);
  // Lets the accept loop in run() end when no more clients are waiting.
  set_nonblocking(listen_fd_);
  // Non-blocking at both ends: a caller never hangs on a full pipe, and draining it ends once it
  // is empty.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
  // Started last, because the thread uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  // The flag is set before the byte is written, so the woken loop sees it. The descriptors are
  // closed after the join, as the thread polls them until then.
  quit_ = true;
  (void)!::write(wake_[1], "q", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpProxy::cut_all() {
  // The proxy thread resets this flag after closing the connections, and the loop below waits for
  // that for about a second at most (500 times 2 ms).
  cut_now_ = true;
  (void)!::write(wake_[1], "c", 1);
  // Wait until the proxy thread has closed them, so the caller sees the cut at once.
  for (int i = 0; i < 500 && cut_now_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}
// Copied into a connection when it is accepted, so those already open keep their old limit.
void TcpProxy::cut_after(std::uint64_t bytes) { cut_after_ = bytes; }
void TcpProxy::stall(bool on) {
  stalled_ = on;
  (void)!::write(wake_[1], "s", 1);
}
// Bytes per second for each direction of each connection; 0 means no limit.
void TcpProxy::throttle(std::uint64_t bps) { rate_ = bps; }
// Applies to data read from now on; pieces already queued keep their time.
void TcpProxy::delay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }
// The client's connect still succeeds; its socket is closed right after being accepted.
void TcpProxy::refuse(bool on) { refuse_ = on; }
void TcpProxy::open_limit(int most) { open_limit_ = most; }

// Each round handles a pending cut, builds the poll list, sleeps until something is ready or due,
// accepts clients, moves data and drops finished connections. Connections are touched by this
// thread alone and so need no lock.
void TcpProxy::run() {
  // A list builds each Conn in place and never moves it; a copy would close the same sockets
  // twice.
  std::list<Conn> conns;
  char buf[64 * 1024];

  auto connect_target = [this]() -> int {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(target_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set after connecting, so connect itself can wait for its result.
    set_nonblocking(s);
    return s;
  };

  // Reads what `from` has into `p`.
  auto pump_in = [&](Conn& c, int from, Pipe& p) {
    // A full queue stops the reading, and TCP then slows the sender. A single read may pass the
    // limit by up to one buffer, 64 KiB.
    if (p.eof || p.queued >= queue_limit(delay_ms_.load())) return;
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n > 0) {
      Chunk ch;
      ch.ready = Clock::now() + std::chrono::milliseconds(delay_ms_.load());
      ch.data.assign(buf, static_cast<std::size_t>(n));
      p.queued += ch.data.size();
      p.queue.push_back(std::move(ch));
    } else if (n == 0) {
      // Remembered for now: pump_out passes the end on once the queue is empty, so no data is
      // lost.
      p.eof = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      c.dead = true;
    }
  };

  // Sends what is due from `p` to `to`.
  auto pump_out = [&](Conn& c, int to, Pipe& p) {
    const auto now = Clock::now();
    while (!p.queue.empty() && !c.dead) {
      Chunk& ch = p.queue.front();
      // Only the front piece is looked at, which keeps the byte order even when the delay was
      // lowered in between.
      if (ch.ready > now || p.next_send > now) return;
      std::size_t len = ch.data.size() - ch.off;
      const std::uint64_t rate = rate_.load();
      // Sends about 10 ms worth at a time, so the flow is even: at 1000000 bytes a second 10000
      // bytes go, then next_send waits 10000 microseconds. Rates under 100 still send one byte.
      if (rate > 0) len = std::min<std::size_t>(len, std::max<std::uint64_t>(1, rate / 100));
      // Ends the connection at the exact byte: with a limit of 1000 and 900 passed, at most 100
      // go. A connection that reached its limit is dead and sends no more, so the difference stays
      // above zero.
      if (c.limit > 0) len = std::min<std::size_t>(len, c.limit - c.passed);
      const ssize_t n = ::send(to, ch.data.data() + ch.off, len, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.dead = true;
        return;
      }
      ch.off += static_cast<std::size_t>(n);
      p.queued -= static_cast<std::size_t>(n);
      c.passed += static_cast<std::uint64_t>(n);
      if (rate > 0) p.next_send = now + std::chrono::microseconds(static_cast<std::uint64_t>(n) * 1000000 / rate);
      if (ch.off == ch.data.size()) p.queue.pop_front();
      if (c.limit > 0 && c.passed >= c.limit) {
        c.dead = true;
        return;
      }
    }
    // Closes just the writing side, so the other direction can still finish.
    if (p.queue.empty() && p.eof && !p.shut) {
      ::shutdown(to, SHUT_WR);
      p.shut = true;
    }
  };

  while (!quit_) {
    if (cut_now_) {
      // Closed before the flag is reset, because cut_all returns when it sees the reset.
      conns.clear();
      cut_now_ = false;
    }
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    // Read once per round, so the poll list and the data step below agree on whether the proxy is
    // stalled.
    const bool stalled = stalled_;
    const std::size_t limit = queue_limit(delay_ms_.load());
    const auto now = Clock::now();
    // Asking to write only what is due, and sleeping until the next piece is: a writable socket
    // would otherwise wake the loop at once, and its spinning held every connection back.
    auto wake = now + std::chrono::milliseconds(200);
    // Also moves the wake time forward: a piece due in 30 ms shortens the 200 ms sleep to 30.
    const auto wants_out = [&](const Pipe& p) {
      if (p.queue.empty()) return false;
      const auto at = due(p);
      if (at <= now) return true;
      wake = std::min(wake, at);
      return false;
    };
    for (auto& c : conns) {
      short cev = 0, sev = 0;
      if (!stalled) {
        if (!c.up.eof && c.up.queued < limit) cev |= POLLIN;
        if (!c.down.eof && c.down.queued < limit) sev |= POLLIN;
        if (wants_out(c.up)) sev |= POLLOUT;
        if (wants_out(c.down)) cev |= POLLOUT;
      }
      // Two entries per connection in list order, client then server, starting at index 2. The
      // loop after the poll relies on this layout.
      fds.push_back({c.client, cev, 0});
      fds.push_back({c.server, sev, 0});
    }
    const auto wait_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now).count();
    // ppoll takes nanoseconds, so a wait under a millisecond is not rounded: 200 ms becomes 0 s
    // and 200000000 ns.
    const timespec timeout{static_cast<time_t>(wait_ns / 1000000000), static_cast<long>(wait_ns % 1000000000)};
    ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int cl = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cl < 0) break;
        // Counts clients that are then turned away, too.
        ++accepted_;
        const int most = open_limit_.load();
        const bool full = most > 0 && conns.size() >= static_cast<std::size_t>(most);
        const int sv = refuse_ || full ? -1 : connect_target();
        if (sv < 0) {
          ::close(cl);
          continue;
        }
        int one = 1;
        ::setsockopt(cl, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns.emplace_back();
        conns.back().client = cl;
        conns.back().server = sv;
        conns.back().limit = cut_after_;
      }
    }
    if (stalled) continue;
    std::size_t i = 2;
    for (auto& c : conns) {
      // Connections accepted in this round sit at the end of the list without poll entries, so
      // they count as having no events.
      const short cre = fds.size() > i ? fds[i].revents : 0;
      const short sre = fds.size() > i + 1 ? fds[i + 1].revents : 0;
      i += 2;
      // A hangup or error also leads to a read, which then reports the end or the failure.
      if (cre & (POLLIN | POLLHUP | POLLERR)) pump_in(c, c.client, c.up);
      if (sre & (POLLIN | POLLHUP | POLLERR)) pump_in(c, c.server, c.down);
      // Tried whatever the poll said, so data read just now goes out in the same round when
      // nothing delays it.
      pump_out(c, c.server, c.up);
      pump_out(c, c.client, c.down);
    }
    // A connection goes when it failed or was cut, or when both directions have passed on their
    // end.
    conns.remove_if([](const Conn& c) { return c.dead || (c.up.shut && c.down.shut); });
  }
}

}  // namespace varnel_test
