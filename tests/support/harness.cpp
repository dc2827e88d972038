/*
 * Gives tests their shared tools: temporary folders, child processes, ports, shell and file
 * helpers, a capability guard and the plans that change a file during a server's read. Folders,
 * processes and the guard undo their effect in their destructors, so a test that leaves early
 * still cleans up. A server is started by taking free_port(), spawning it with a log, then polling
 * wait_for_port(). For a midway change, add_midway_preload() must prepare the environment before
 * the spawn; change_midway() then leaves the plan, and changed_midway() tells whether it was used
 * and clears it.
 */
#include "support/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "transport/transport.hpp"

extern char** environ;

namespace varnel_test {

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the real
  // path.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Process Process::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const fs::path& log) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    // Inherited variables that the caller overrides are left out, so no name appears twice.
    if (eq != std::string::npos && env.count(kv.substr(0, eq))) continue;
    envs.push_back(std::move(kv));
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  // These pointers refer to the strings in argv and envs, so neither vector may change from here
  // on.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child leads a process group of its own, so stop() can signal its descendants through the
  // negative pid. If exec fails the child exits with 127; spawn() itself does not report it.
  if (pid == 0) {
    ::setpgid(0, 0);
    // A test process killed by its time limit takes its servers with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (!log.empty()) {
      // Opened for appending, so a restarted server keeps its earlier log.
      FILE* f = std::fopen(log.c_str(), "a");
      if (f) {
        ::dup2(fileno(f), 1);
        ::dup2(fileno(f), 2);
      }
    }
    environ = cenv.data();
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  Process p;
  p.pid_ = pid;
  return p;
}

Process::Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The process held so far is ended before its pid is overwritten, or it would be left without
    // an owner.
    stop();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}
Process::~Process() { stop(); }

bool Process::running() {
  if (pid_ < 0) return false;
  int st;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // The child is reaped here and its status dropped, so a later wait() returns -1.
    pid_ = -1;
    return false;
  }
  return true;
}

int Process::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (pid_ >= 0 && std::chrono::steady_clock::now() < end) {
    int st;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A death by signal is given as 128 plus its number, as shells do: SIGTERM, 15, becomes 143.
      // The -1 below means that the limit passed or there was no process.
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Signals both the group and the pid, because a child just forked may not have formed its group
// yet. After three seconds without an exit both get SIGKILL, and the last waitpid leaves no
// zombie.
void Process::stop() {
  if (pid_ < 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  if (wait(std::chrono::seconds(3)) == -1 && pid_ >= 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  pid_ = -1;
}

namespace {

// A port no other test process was handed: a lock file per port, held until this process ends.
bool reserve_port(std::uint16_t port) {
  const fs::path dir = fs::temp_directory_path() / "varnel-test-ports";
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::all, ec);
  const int fd = ::open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // flock belongs to the open file, not the process, so a second request for the same port fails
  // even within one process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open on purpose: the lock lasts as long as the process
}

bool bindable(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

// Ports come from below the kernel's ephemeral range, so neither an outgoing connection nor a
// server's passive data port can take one between this answer and the server's bind; the lock
// keeps two test processes running at once from being handed the same one.
std::uint16_t free_port() {
  // Gives ports 12000 to 31999.
  constexpr std::uint16_t first = 12000, count = 20000;
  // Starts at a place that depends on the pid, so parallel processes seldom compete. Pid 1000
  // gives 7919000, which is 19000 modulo 20000, so port 31000 is tried first and 31001 next.
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
  for (unsigned tries = 0; tries < count; ++tries) {
    const auto port = static_cast<std::uint16_t>(first + next++ % count);
    // The lock is taken before the bind test. A port that is locked but in use stays locked and is
    // passed over.
    if (reserve_port(port) && bindable(port)) return port;
  }
  throw std::runtime_error("no free port for a test server");
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit, bool ipv6) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // A new socket for each try, since one whose connect failed should not be used again.
    const int s = ::socket(addr.ss_family, SOCK_STREAM, 0);
    const int r = ::connect(s, reinterpret_cast<sockaddr*>(&addr), len);
    ::close(s);
    if (r == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int run_shell(const std::string& command, std::string* out) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::size_t n;
  // Read to the end even when out is null, so the command does not block on a full pipe. Output is
  // appended to what out already holds.
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  const int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A file that cannot be opened gives an empty string and no error.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string next_upload_temp(const std::string& target) { return varnel_core::upload_temp_name(target); }

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  // The standard fixes this generator's output, so a seed gives the same bytes on every run.
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g() & 0xff);
  return s;
}

std::string sha256_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    // High half first: 0xaf becomes "af".
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string sha256_file(const fs::path& p) { return sha256_hex(read_file(p)); }

fs::path test_home() {
  const char* h = std::getenv("HOME");
  return h ? fs::path(h) : fs::path();
}

namespace {

// Sets or clears the two read-override capabilities in this thread's effective set (the permitted
// set keeps them, so they can come back).
bool set_read_override(bool on) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface passes two 32-bit halves. Both capabilities have numbers below 32,
  // so only the first half changes.
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const __u32 bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  // Switching on is limited to what the permitted set holds, so a process without these
  // capabilities gains nothing.
  data[0].effective = on ? (data[0].effective | (data[0].permitted & bits)) : (data[0].effective & ~bits);
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

// Lets a privileged test meet real permission errors. It affects only the calling thread, so the
// guard must live and die on the thread that does the reading.
WithoutReadOverride::WithoutReadOverride() {
  if (!set_read_override(false)) throw std::runtime_error("cannot drop the read-override capabilities");
}
WithoutReadOverride::~WithoutReadOverride() { (void)set_read_override(true); }

namespace {
// Where plans go: a folder every server user may rename in.
const fs::path& midway_dir() {
  // Made at first use and shared by every server of this process, so one plan can be pending at a
  // time.
  static const TempDir dir("varnel-midway-");
  static const bool open = [] {
    fs::permissions(dir.path(), fs::perms::all);
    return true;
  }();
  (void)open;
  return dir.path();
}
fs::path midway_plan() { return midway_dir() / "plan"; }
}  // namespace

void add_midway_preload(std::map<std::string, std::string>& env) {
  const std::string lib = VARNEL_CHANGE_AT_LIB;
  // Added after libraries already listed, so that libfaketime keeps its place at the front.
  env["LD_PRELOAD"] = env.count("LD_PRELOAD") ? env["LD_PRELOAD"] + ":" + lib : lib;
  env["VARNEL_CHANGE_NAME"] = MIDWAY_NAME;
  env["VARNEL_CHANGE_PLAN"] = midway_plan().string();
}

void change_midway(const fs::path& disk, std::uint64_t at, const std::string& content) {
  std::error_code ec;
  // A mark left by an earlier plan would make changed_midway() report a change that did not
  // happen.
  fs::remove(midway_plan().string() + ".done", ec);
  const fs::path draft = midway_dir() / "plan.draft";
  write_file(draft, disk.string() + "\n" + std::to_string(at) + "\n" + content);
  fs::permissions(draft, fs::perms::all);
  // The plan appears under its real name only once it is complete and readable by the server's
  // user, so no read can meet half of it.
  fs::rename(draft, midway_plan());
}

bool changed_midway() {
  std::error_code ec;
  // Withdraws a plan that was never used, so it cannot strike a later transfer. The return value
  // is true only if the server had renamed it to .done.
  fs::remove(midway_plan(), ec);
  return fs::remove(midway_plan().string() + ".done", ec);
}

}  // namespace varnel_test
