/*
 * Builds the benchmark cases and runs each client as a child process, so that Varnel and its peers
 * are timed in the same way. The Bench constructor makes the data, starts the servers and fills
 * the list of cases; each runner in it holds a finished command line that measure() forks and
 * waits for. Varnel's own command lines start this program again, and run_varnel_child does a
 * single operation there. Data, servers and targets sit in one State that the cases refer to, so
 * it must outlive them. pin_servers has to be called before the Bench is made, since processes
 * inherit their cores when they start.
 */
#include "bench/runners.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>

#include "connect/connect.hpp"
#include "lib/file_io.hpp"
#include "ops/ops.hpp"
#include "ops/remote_tree.hpp"
#include "support/ftp_server.hpp"
#include "support/harness.hpp"
#include "support/rgw_server.hpp"
#include "support/s3_server.hpp"
#include "support/ssh_server.hpp"

namespace fs = std::filesystem;
using namespace varnel_core;
using varnel_test::SshServer;
using varnel_test::TcpProxy;

namespace varnel_bench {
namespace {

using Args = std::map<std::string, std::string>;

// ---- child side -------------------------------------------------------------------------

Credentials child_credentials(const Args& a) {
  // Turns the key=value arguments into credentials. host, port and user have to be there, as at()
  // throws without them; the rest is optional.
  Credentials c;
  const std::string proto = a.count("proto") ? a.at("proto") : "sftp";
  // Any other protocol name, and none at all, means SFTP.
  c.protocol = proto == "ftp"    ? Protocol::Ftp
               : proto == "ftps" ? Protocol::Ftps
               : proto == "s3"   ? Protocol::S3
                                 : Protocol::Sftp;
  c.host = a.at("host");
  c.port = static_cast<std::uint16_t>(std::stoi(a.at("port")));
  c.username = a.at("user");
  if (a.count("key"))
    c.auth = auth::Key{a.at("key"), std::nullopt};
  else
    c.auth = auth::Password{a.count("password") ? a.at("password") : ""};
  if (a.count("bucket")) c.bucket = a.at("bucket");
  if (a.count("region")) c.region = a.at("region");
  // The benchmark servers' host keys are not known beforehand, and a child with no terminal can't
  // ask about them.
  c.host_key = host_key::AcceptNew{};
  // The jump host shares the address and user of the target and differs in port and key.
  if (a.count("jump-port")) {
    c.jump = JumpHost{c.host, static_cast<std::uint16_t>(std::stoi(a.at("jump-port"))), c.username,
                      auth::Key{a.at("jump-key"), std::nullopt}, host_key::AcceptNew{}};
  }
  return c;
}

// The message goes to standard error, which measure() has sent to a file, and from there into the
// case's report. The 1 is the child's exit status.
int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

// The child side: the first argument is the operation, the rest are key=value pairs. It connects,
// does that one thing and exits, so the time and memory the parent sees belong to one transfer,
// with connecting included.
int run_varnel_child(int argc, char** argv) {
  if (argc < 1) return fail("no operation");
  const std::string op = argv[0];
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string kv = argv[i];
    // Split at the first equals sign, so a value such as a password may hold more of them. An
    // argument without one is ignored.
    const auto eq = kv.find('=');
    if (eq != std::string::npos) a[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  const Credentials creds = child_credentials(a);
  auto t = transport::connect(creds);
  if (!t) return fail(t.error().display());
  Transport& tr = **t;
  // Like a queued job: further connections opened as the job finds work for them.
  // streams=N (for profiling by hand) caps the job's connections below the usual number.
  const std::size_t most =
      a.count("streams") ? std::clamp<std::size_t>(std::stoul(a.at("streams")), 1, ops::MAX_STREAMS) : ops::MAX_STREAMS;
  // Owns the further connections, one place per slot. It has its full size from the start, also
  // when streams=N asks for fewer, so it never grows and the pointers handed out below stay valid
  // until the child ends.
  std::vector<TransportPtr> extra(ops::MAX_STREAMS);
  const ops::Streams streams{tr,
                             [&](std::size_t slot) -> Transport* {
                               auto c = transport::connect(creds);
                               if (c) extra[slot] = std::move(c).value();
                               // Null if the connection could not be made.
                               return extra[slot].get();
                             },
                             most};
  // Both callbacks ignore what they are told and return true each time, so no run is cut short
  // from here.
  const ops::XferCallback go = [](const ops::XferEvent&) { return true; };
  const Progress always = [](std::uint64_t, std::uint64_t) { return true; };
  const ops::Filter none;
  if (op == "download") {
    auto r = ops::download_streams(streams, a.at("remote"), a.at("local"), always);
    if (!r) return fail(r.error().display());
  } else if (op == "upload") {
    auto r = ops::upload_streams(streams, a.at("local"), a.at("remote"), always);
    if (!r) return fail(r.error().display());
  } else if (op == "download-dir") {
    // The folder operations overwrite what exists and filter nothing out, so each run moves the
    // whole tree.
    auto r = ops::download_dir_streams(streams, a.at("remote"), a.at("local"), none, ops::ConflictMode::Overwrite, go);
    if (!r) return fail(r.error().display());
  } else if (op == "upload-dir") {
    auto r = ops::upload_dir_streams(streams, a.at("local"), a.at("remote"), none, ops::ConflictMode::Overwrite, go);
    if (!r) return fail(r.error().display());
  } else if (op == "remove-dir") {
    // Deleting and listing are given the first connection only, not the set of streams.
    auto r = ops::remove_dir_all(tr, a.at("remote"));
    if (!r) return fail(r.error().display());
  } else if (op == "list") {
    auto r = tr.list_dir(a.at("remote"));
    if (!r) return fail(r.error().display());
    // The parent discards the output; the count is for running this by hand.
    std::printf("%zu\n", r->size());
  } else {
    return fail("unknown operation " + op);
  }
  return 0;
}

namespace {

// ---- parent side ------------------------------------------------------------------------

// Runs argv to its end with output discarded; wall time and the child's peak resident size.
Measured measure(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  // Taken before the fork, so starting the program counts, for Varnel as for its peers.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // From here to the exec the child replaces its standard streams and changes its environment;
    // the parent's stay as they were.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    // Emptied by each run, so it holds the errors of the latest one only. The one fixed name means
    // that runs must not overlap.
    const int err = ::open("/tmp/varnel-bench-last-error.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    // An empty value removes the variable.
    for (const auto& [k, v] : env) v.empty() ? ::unsetenv(k.c_str()) : ::setenv(k.c_str(), v.c_str(), 1);
    // Only pointers into argv, whose strings live until the exec replaces the process. The cast is
    // needed for execvp's signature; the strings are not changed.
    std::vector<char*> cargv;
    for (const auto& s : argv) cargv.push_back(const_cast<char*>(s.c_str()));
    // execvp finds the end of the list by this null. If the program can't be started, the child
    // leaves with 127, as a shell would.
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  int status = 0;
  // Filled by wait4 for this child and the descendants it has waited for itself. The peak is that
  // of the largest single process, not a sum, while CPU times do add up.
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Measured m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.max_rss_kib = ru.ru_maxrss;
  // User and system time together: 1 s and 600,000 µs plus 0 s and 700,000 µs make 2.3 s.
  m.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // An end by a signal is a failure as well, not just another exit status than 0.
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!m.ok) {
    m.error = varnel_test::read_file("/tmp/varnel-bench-last-error.log");
    // Enough for one line of the report.
    if (m.error.size() > 200) m.error.resize(200);
    while (!m.error.empty() && (m.error.back() == '\n' || m.error.back() == '\r')) m.error.pop_back();
    // For a program that fails without a word: when execvp can't start it, the text is "exit
    // status 127".
    if (m.error.empty()) m.error = "exit status " + std::to_string(WEXITSTATUS(status));
  }
  return m;
}

// The cores in `set`, lowest first.
std::vector<int> cores_of(const cpu_set_t& set) {
  // The rising order matters to pin_servers, which cuts the list in the middle.
  std::vector<int> out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// Writes exactly `size` bytes in blocks of 1 MiB: 2.5 MiB becomes two full blocks and a half one,
// and 0 an empty file.
void make_file(const fs::path& p, std::uint64_t size) {
  const std::string block = varnel_test::random_bytes(1 << 20, 7);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  std::uint64_t left = size;
  std::uint64_t n = 0;
  while (left > 0) {
    std::string b = block;
    // The block number goes over the first eight bytes of a copy of the same block. That makes the
    // blocks differ without producing new random data for each.
    std::memcpy(b.data(), &n, sizeof n);  // every MiB differs
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(left, b.size()));
    f.write(b.data(), static_cast<std::streamsize>(len));
    left -= len;
    ++n;
  }
}

// `files` files of `size` bytes spread over `dirs` folders.
std::uint64_t make_tree(const fs::path& root, int dirs, int files, std::size_t size) {
  // Deals the files out in turn: with 20 folders, file 41 becomes d1/f41.bin. `dirs` must not be
  // 0, as it is the divisor. All files have the same content.
  fs::create_directories(root);
  const std::string data = varnel_test::random_bytes(size, 3);
  for (int d = 0; d < dirs; ++d) fs::create_directories(root / ("d" + std::to_string(d)));
  for (int i = 0; i < files; ++i) {
    varnel_test::write_file(root / ("d" + std::to_string(i % dirs)) / ("f" + std::to_string(i) + ".bin"), data);
  }
  // The payload that MB/s is worked out from: 2000 files of 8192 bytes make 16,384,000.
  return static_cast<std::uint64_t>(files) * size;
}

// Hands files made by this process to the user the clients log in as. The path stands in single
// quotes in a shell command and so must hold none.
void give_tree(const fs::path& p) {
  varnel_test::run_shell("chown -R " + std::string(varnel_test::SSH_TEST_USER) + " '" + p.string() + "'");
}

// Reads every file under `p` to its end, so that the run after finds it in memory.
void read_through(const fs::path& p) {
  // A folder is walked and each regular file in it read through by a call of its own. What can't
  // be opened or read is passed over, as this only warms the cache and a run without it still
  // works.
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    for (const auto& e : fs::recursive_directory_iterator(p, ec))
      if (e.is_regular_file(ec)) read_through(e.path());
    return;
  }
  const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return;
  std::vector<char> buf(1 << 20);
  for (;;) {
    // Stops at the end of the file and at an error alike; the bytes themselves are not used.
    const auto n = read_some(fd.get(), buf.data(), buf.size());
    if (!n || *n == 0) return;
  }
}

}  // namespace

// Keeps this process on the lower half of its cores and returns the upper half as a list for
// taskset. With cores 0 to 5, the servers get 0, 1 and 2 and the result is "3,4,5"; of five cores
// the clients get three. An empty result means nothing was pinned.
std::string pin_servers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Starts from the cores this process may use, which can be fewer than the machine has.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
  const std::vector<int> cores = cores_of(set);
  // With fewer than four, one side would be left with a single core.
  if (cores.size() < 4) return {};
  const std::size_t half = cores.size() / 2;
  cpu_set_t servers;
  CPU_ZERO(&servers);
  for (std::size_t i = 0; i < half; ++i) CPU_SET(cores[i], &servers);
  // Applies to the calling thread, and what it starts later inherits it. Clients inherit it too,
  // which is why their command lines begin with taskset to move them to the other half.
  if (::sched_setaffinity(0, sizeof servers, &servers) != 0) return {};
  std::string clients;
  for (std::size_t i = half; i < cores.size(); ++i) clients += (clients.empty() ? "" : ",") + std::to_string(cores[i]);
  return clients;
}

// All that the cases share. The closures in the cases keep references to it, so it lives on the
// heap at an address that doesn't change. Members are destroyed in reverse order: the proxy goes
// before the server behind it, and the work folder after all the servers.
struct Bench::State {
  std::string self;
  std::string client_cores;  // taskset's list for every client run; empty: not pinned
  // The command run as a client: under taskset on the client cores when pinned.
  std::vector<std::string> pinned(std::vector<std::string> argv) const {
    if (client_cores.empty()) return argv;
    argv.insert(argv.begin(), {"taskset", "-c", client_cores});
    return argv;
  }
  varnel_test::TempDir work{"varnel-bench-"};
  SshServer ssh;
  std::unique_ptr<SshServer> jump;
  std::unique_ptr<TcpProxy> slow;
  std::unique_ptr<varnel_test::FtpServer> ftp;
  std::unique_ptr<varnel_test::FtpServer> ftps;
  std::unique_ptr<varnel_test::S3Server> s3;
  std::unique_ptr<varnel_test::RgwServer> rgw;
  // `key` opens the main SSH server and `jump_key` the jump host; each server makes its own.
  fs::path key;
  fs::path jump_key;
  fs::path remote_root;
  fs::path out;  // download target
  fs::path up;   // upload target on the server
  // big_size and tree_bytes are what the MB/s of the cases are worked out from, so they have to
  // match the data on disk.
  std::uint64_t big_size = 0;
  std::uint64_t tree_bytes = 0;
  int tree_files = 0;
  int many = 0;

  fs::path local_big() const { return work / "big.bin"; }
  fs::path local_tree() const { return work / "tree"; }

  // Empties the download and upload targets, so that each run starts with nothing to skip or
  // overwrite. It is part of before_each and so stays out of the measured time.
  void reset_targets() {
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    fs::remove_all(up, ec);
    fs::create_directories(up);
    // The folder has just been made anew by this process, so it has to be handed over again before
    // a client can write to it.
    SshServer::give_to_user(up);
    // The run before left up to gigabytes for the kernel to write out; without this, whoever runs
    // next pays for it.
    ::sync();
  }

  // On this machine, page cache left untouched for a minute is paged out: whoever reads the data
  // first after a pause would read it from disk.
  void settle(const Case& c) const {
    for (const auto& p : c.inputs) read_through(p);
  }

  // ---- Varnel
  Runner varnel(const std::string& name, const std::string& op, std::vector<std::string> extra, std::uint16_t port,
                std::optional<std::uint16_t> jump_port = std::nullopt) {
    // The arguments are the ones run_varnel_child reads; `extra` adds the paths the operation
    // needs.
    std::vector<std::string> argv = {self,
                                     "--run",
                                     op,
                                     "host=127.0.0.1",
                                     "port=" + std::to_string(port),
                                     std::string("user=") + varnel_test::SSH_TEST_USER,
                                     "key=" + key.string()};
    if (jump_port) {
      argv.push_back("jump-port=" + std::to_string(*jump_port));
      argv.push_back("jump-key=" + jump_key.string());
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv = pinned(argv);
    // The closure keeps its own copy of the command line, so it can be run again each round. The
    // second copy is there to be printed by --hold.
    return {name, true, [argv] { return measure(argv); }, argv};
  }

  // ---- OpenSSH sftp
  std::vector<std::string> ssh_opts(const fs::path& with_key = {}) const {
    // Used as separate arguments for sftp, and joined with blanks into one string for the jump
    // command and for lftp. Because of the joining, no element may hold a blank, the key's path
    // included. IdentitiesOnly keeps keys of an agent from being tried first, and the null
    // known-hosts file keeps nothing between runs.
    return {
        "-o", "BatchMode=yes",  "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
        "-o", "LogLevel=ERROR", "-o", "IdentitiesOnly=yes",       "-i", (with_key.empty() ? key : with_key).string()};
  }
  Runner sftp(const std::string& name, const std::string& batch_line, std::uint16_t port,
              std::optional<std::uint16_t> jump_port = std::nullopt) {
    // The command is read from this file when the runner is run, long after this returns, so each
    // runner gets a file with a number of its own.
    const fs::path batch = work / ("batch-" + std::to_string(batches++));
    varnel_test::write_file(batch, batch_line + "\n");
    std::vector<std::string> argv = {"sftp", "-q", "-P", std::to_string(port), "-b", batch.string()};
    for (const auto& o : ssh_opts()) argv.push_back(o);
    if (jump_port) {
      // A ProxyCommand rather than -J, because the hop needs its own key and options, and -J has
      // no place for them. The outer ssh fills in %h and %p with the target, and -W joins the
      // hop's input and output to that address.
      std::string pc = "ProxyCommand=ssh";
      for (const auto& o : ssh_opts(jump_key)) pc += " " + o;
      pc += " -p " + std::to_string(*jump_port) + " -W %h:%p " + varnel_test::SSH_TEST_USER + "@127.0.0.1";
      argv.push_back("-o");
      argv.push_back(pc);
    }
    argv.push_back(std::string(varnel_test::SSH_TEST_USER) + "@127.0.0.1");
    argv = pinned(argv);
    return {name, false, [argv] { return measure(argv); }, argv};
  }

  // ---- lftp over its sftp backend (which runs ssh)
  Runner lftp(const std::string& name, const std::string& command, std::uint16_t port) {
    // lftp starts this ssh itself, so its memory and CPU time count for lftp once lftp has waited
    // for it.
    std::string connect = "ssh -a -x";
    for (const auto& o : ssh_opts()) connect += " " + o;
    // After the comma the password is empty, as the key does the login. The ssh command is quoted
    // inside the script, so its options must hold no single quotes.
    const std::string script = "set sftp:connect-program '" + connect + "'; set net:max-retries 1; open -u " +
                               varnel_test::SSH_TEST_USER + ", sftp://127.0.0.1:" + std::to_string(port) + "; " +
                               command;
    const std::vector<std::string> argv = pinned({"lftp", "-c", script});
    return {name, false, [argv] { return measure(argv); }, argv};
  }

  // ---- rclone with a remote named "v" defined in its environment
  Runner rclone(const std::string& name, std::vector<std::string> args, std::uint16_t port) {
    // rclone reads a remote's settings from variables named RCLONE_CONFIG_, the remote and the
    // option. The hash check is off so that the time is that of the transfer, without checksums
    // worked out on the server.
    const std::map<std::string, std::string> env = {
        {"RCLONE_CONFIG_V_TYPE", "sftp"},
        {"RCLONE_CONFIG_V_HOST", "127.0.0.1"},
        {"RCLONE_CONFIG_V_PORT", std::to_string(port)},
        {"RCLONE_CONFIG_V_USER", varnel_test::SSH_TEST_USER},
        {"RCLONE_CONFIG_V_KEY_FILE", key.string()},
        {"RCLONE_CONFIG_V_DISABLE_HASHCHECK", "true"},
    };
    std::vector<std::string> argv = {"rclone", "--config", rclone_conf(), "--transfers", "4"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv = pinned(argv);
    return {name, false, [argv, env] { return measure(argv, env); }, argv};
  }

  // ---- Varnel on FTP, FTPS or S3, with the server's own credentials
  Runner varnel_plain(const std::string& name, const Credentials& c, const std::string& proto, const std::string& op,
                      std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    // As varnel() above, but with a password in place of a key: std::get throws if the credentials
    // hold any other kind.
    std::vector<std::string> argv = {self,
                                     "--run",
                                     op,
                                     "proto=" + proto,
                                     "host=" + c.host,
                                     "port=" + std::to_string(c.port),
                                     "user=" + c.username,
                                     "password=" + std::get<auth::Password>(c.auth).password};
    // Only S3 credentials carry a bucket, and the child treats the argument as optional.
    if (c.bucket) argv.push_back("bucket=" + *c.bucket);
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv = pinned(argv);
    return {name, true, [argv, env] { return measure(argv, env); }, argv};
  }

  // For a client whose whole command line the caller writes; this adds only the pinning and the
  // timing.
  Runner peer(const std::string& name, std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
    argv = pinned(argv);
    return {name, false, [argv, env] { return measure(argv, env); }, argv};
  }

  // An empty configuration file: rclone's remotes come from its environment.
  std::string rclone_conf() const {
    // Naming a file of our own also keeps the configuration of whoever runs the benchmark out of
    // it. It is made at the first call and shared by the rclone runners.
    const fs::path conf = work / "rclone.conf";
    if (!fs::exists(conf)) varnel_test::write_file(conf, "");
    return conf.string();
  }

  // Numbers the batch files of the sftp runners.
  int batches = 0;
};

namespace {

// rclone's environment for a remote named "s" on the S3 service of `c`.
std::map<std::string, std::string> rclone_s3_env(const Credentials& c) {
  // Takes the endpoint from the host field of the credentials. Path style puts the bucket into the
  // path of the address instead of its host name, which a server on a loopback address has no
  // names for.
  return {
      {"RCLONE_CONFIG_S_TYPE", "s3"},
      {"RCLONE_CONFIG_S_PROVIDER", "Other"},
      {"RCLONE_CONFIG_S_ACCESS_KEY_ID", c.username},
      {"RCLONE_CONFIG_S_SECRET_ACCESS_KEY", std::get<auth::Password>(c.auth).password},
      {"RCLONE_CONFIG_S_ENDPOINT", c.host},
      {"RCLONE_CONFIG_S_FORCE_PATH_STYLE", "true"},
      {"RCLONE_CONFIG_S_REGION", "us-east-1"},
      {"AWS_CA_BUNDLE", ""},  // a CA bundle makes its SDK refuse a plain-http endpoint
  };
}

// Deletes the keys with Varnel's own transport, between rounds.
void remove_keys(const Credentials& c, const std::vector<std::string>& keys) {
  // Errors are dropped on purpose: before the first run of a round there may be nothing to delete
  // yet.
  if (auto t = transport::connect(c)) {
    for (const std::string& key : keys) (void)(*t)->remove_file(key);
  }
}

}  // namespace

// Removes a folder with Varnel's own transport, between rounds.
void remove_remote_dir(const Credentials& c, const std::string& dir) {
  // Here too a missing folder is no error, as at the first run.
  if (auto t = transport::connect(c)) (void)ops::remove_dir_all(**t, dir);
}

// The folder of small files both ways, and its delete, against rclone copy and rclone purge.
void Bench::add_s3_tree_cases(const std::string& id, const std::string& where, const Credentials& c) {
  State& s = *s_;
  const std::map<std::string, std::string> env = rclone_s3_env(c);
  const std::string conf = s.rclone_conf();
  const std::string bucket = *c.bucket;
  const std::string ltree = s.local_tree().string();
  // Run now, while the cases are being built, so that both download runners find the same folder
  // at /tree.
  s.varnel_plain("seed", c, "s3", "upload-dir", {"local=" + ltree, "remote=/tree"}).run();
  auto reset = [&s] { s.reset_targets(); };
  // The fields are the id, the title, the unit, the bytes for MB/s, what to do before each run,
  // and the runners, which are added afterwards.
  Case down{id + "-tree-download", where + ": folder of small files, download", Unit::MBps, s.tree_bytes, reset, {}};
  down.runners.push_back(
      s.varnel_plain("varnel", c, "s3", "download-dir", {"remote=/tree", "local=" + (s.out / "tree").string()}));
  down.runners.push_back(s.peer(
      "rclone copy", {"rclone", "--config", conf, "copy", "s:" + bucket + "/tree", (s.out / "tree").string()}, env));
  cases_.push_back(down);
  // A copy left from the round before would let rclone skip its files.
  auto clear = [&s, c] {
    // The credentials are copied into this closure, because it is called long after the function
    // and its argument are gone.
    s.reset_targets();
    remove_remote_dir(c, "/tree-up");
    remove_remote_dir(c, "/tree-up-rclone");
  };
  // Each client uploads to a folder of its own, and both folders are removed before each run.
  Case upc{id + "-tree-upload", where + ": folder of small files, upload", Unit::MBps, s.tree_bytes, clear, {}};
  upc.inputs = {ltree};
  upc.runners.push_back(s.varnel_plain("varnel", c, "s3", "upload-dir", {"local=" + ltree, "remote=/tree-up"}));
  upc.runners.push_back(
      s.peer("rclone copy", {"rclone", "--config", conf, "copy", ltree, "s:" + bucket + "/tree-up-rclone"}, env));
  cases_.push_back(upc);
  // Every run deletes a fresh copy of the folder, put there untimed.
  const Runner seed = s.varnel_plain("seed", c, "s3", "upload-dir", {"local=" + ltree, "remote=/doomed"});
  // Measured in seconds, so the byte count is 0 and isn't used.
  Case del{id + "-delete",
           where + ": deleting a folder of " + std::to_string(s.tree_files) + " files",
           Unit::Seconds,
           0,
           [&s, seed] {
             // Runs before each runner and not once a round, so the second one also finds a full
             // /doomed to delete.
             s.reset_targets();
             (void)seed.run();
           },
           {}};
  del.runners.push_back(s.varnel_plain("varnel", c, "s3", "remove-dir", {"remote=/doomed"}));
  del.runners.push_back(s.peer("rclone purge", {"rclone", "--config", conf, "purge", "s:" + bucket + "/doomed"}, env));
  cases_.push_back(del);
}

// The folder of small files both ways on plain FTP, against lftp mirror.
void Bench::add_ftp_tree_cases(const std::string& id, const varnel_test::FtpServer& srv) {
  State& s = *s_;
  // Copied straight into the server's folder on disk, which is quicker than an upload and depends
  // on none of the clients under test.
  fs::copy(s.local_tree(), srv.files() / "tree", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // Files copied by this process belong to it; the FTP user has to own them to work with them.
  varnel_test::run_shell("chown -R " + srv.user() + " '" + (srv.files() / "tree").string() + "'");
  const Credentials c = srv.credentials();
  const std::string open = "set ftp:ssl-allow no; open -u " + srv.user() + "," + srv.password() +
                           " ftp://127.0.0.1:" + std::to_string(srv.port()) + "; ";
  // Two names for one place: remote() gives the path as a client sends it, files() the folder on
  // this machine's disk.
  const std::string rtree = srv.remote("tree");
  const std::string rup = srv.remote("tree-up");
  const std::string lout = (s.out / "tree").string();
  const std::string ltree = s.local_tree().string();
  // The server is captured by reference and has to live as long as the cases do; State owns it.
  auto clear = [&s, &srv] {
    s.reset_targets();
    std::error_code ec;
    fs::remove_all(srv.files() / "tree-up", ec);
  };
  Case down{
      id + "-tree-download", "FTP (vsftpd): folder of small files, download", Unit::MBps, s.tree_bytes, clear, {}};
  // The files read by the server are what is warmed for a download, not the client's.
  down.inputs = {(srv.files() / "tree").string()};
  down.runners.push_back(s.varnel_plain("varnel", c, "ftp", "download-dir", {"remote=" + rtree, "local=" + lout}));
  down.runners.push_back(s.peer("lftp mirror", {"lftp", "-c", open + "mirror " + rtree + " " + lout}));
  cases_.push_back(down);
  // Both clients write to the same remote folder, which is possible because it is removed before
  // each run.
  Case upc{id + "-tree-upload", "FTP (vsftpd): folder of small files, upload", Unit::MBps, s.tree_bytes, clear, {}};
  upc.inputs = {ltree};
  upc.runners.push_back(s.varnel_plain("varnel", c, "ftp", "upload-dir", {"local=" + ltree, "remote=" + rup}));
  upc.runners.push_back(s.peer("lftp mirror -R", {"lftp", "-c", open + "mirror -R " + ltree + " " + rup}));
  cases_.push_back(upc);
}

// A quarter of the big file both ways, against rclone.
void Bench::add_s3_file_cases(const std::string& id, const std::string& where, const Credentials& c, bool node_server) {
  State& s = *s_;
  // At scale 1 this is 256 MiB, a quarter of 1 GiB. It never falls below 1 MiB.
  const std::uint64_t size = std::max<std::uint64_t>(1 << 20, s.big_size / 4);
  const fs::path part = s.work / "s3.bin";
  // Called once for each S3 server; the second call finds the file already made, at the same size
  // because big_size doesn't change in between.
  if (!fs::exists(part)) make_file(part, size);
  const std::map<std::string, std::string> env = rclone_s3_env(c);
  const std::string conf = s.rclone_conf();
  const std::string bucket = *c.bucket;
  // The object to download is put there once, by Varnel itself.
  s.varnel_plain("seed", c, "s3", "upload", {"local=" + part.string(), "remote=/seed.bin"}).run();
  // Both clients write to this path, which reset_targets clears before each run.
  const std::string out = (s.out / "s3.bin").string();
  auto reset = [&s] { s.reset_targets(); };
  Case down{id + "-download", where + ": one file, download", Unit::MBps, size, reset, {}};
  // The test server is a node program: its first requests of a kind run before its JIT has
  // compiled them and while its heap grows, and would fall on whoever runs first.
  down.warm_up = node_server;
  // In MiB. It makes run_case print whether Varnel's median peak is under the limit; going over it
  // doesn't fail the run.
  down.rss_limit_mib = 64;
  down.runners.push_back(s.varnel_plain("varnel", c, "s3", "download", {"remote=/seed.bin", "local=" + out}));
  down.runners.push_back(
      s.peer("rclone", {"rclone", "--config", conf, "copyto", "s:" + bucket + "/seed.bin", out}, env));
  cases_.push_back(down);
  // Each round uploads anew: an object left from the round before would let rclone skip its
  // upload (same size and time) and Varnel write over it.
  auto clear = [&s, c] {
    s.reset_targets();
    // Both objects go, whichever client is next, as this doesn't know who that will be.
    remove_keys(c, {"/up.bin", "/up-rclone.bin"});
  };
  Case upc{id + "-upload", where + ": one file, upload", Unit::MBps, size, clear, {}};
  upc.inputs = {part.string()};
  upc.warm_up = node_server;
  upc.rss_limit_mib = 64;
  upc.runners.push_back(s.varnel_plain("varnel", c, "s3", "upload", {"local=" + part.string(), "remote=/up.bin"}));
  upc.runners.push_back(
      s.peer("rclone", {"rclone", "--config", conf, "copyto", part.string(), "s:" + bucket + "/up-rclone.bin"}, env));
  cases_.push_back(upc);
}

// Does all the preparation, in an order that matters: data first, then the remaining servers, then
// the cases with their paths and ports, and last the pass over all cases at the end. When it
// returns, only running the cases is left.
Bench::Bench(double scale, std::string self, std::string client_cores, int tree_files) : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.self = std::move(self);
  s.client_cores = std::move(client_cores);
  s.key = s.ssh.user_key("ed25519");
  s.remote_root = s.ssh.make_user_dir("bench");
  s.out = s.work / "out";
  s.up = s.remote_root / "up";
  // 1 GiB at scale 1, and 107,374,182 bytes at 0.1. Even a tiny scale leaves 1 MiB.
  s.big_size = std::max<std::uint64_t>(1 << 20, static_cast<std::uint64_t>(scale * (1ull << 30)));
  // A number given by the caller wins over the scale. Otherwise 0.5 gives 1000 files, and 0.005
  // would give 10 and is raised to 20.
  const int files = tree_files > 0 ? tree_files : std::max(20, static_cast<int>(2000 * scale));
  s.many = std::max(100, static_cast<int>(20000 * scale));

  std::cerr << "bench: making data (" << s.big_size / (1 << 20) << " MiB file, " << files << " small files, " << s.many
            << " listed entries)\n";
  make_file(s.local_big(), s.big_size);
  // The remote copies are made on disk, as the SSH server runs on this machine and serves this
  // folder.
  fs::copy_file(s.local_big(), s.remote_root / "big.bin");
  s.tree_bytes = make_tree(s.local_tree(), 20, files, 8192);
  s.tree_files = files;
  fs::copy(s.local_tree(), s.remote_root / "tree", fs::copy_options::recursive);
  fs::create_directories(s.remote_root / "many");
  // Empty files: the case lists their names and never reads them.
  for (int i = 0; i < s.many; ++i) varnel_test::write_file(s.remote_root / "many" / ("entry-" + std::to_string(i)), "");
  // After all of the above, so that one pass hands the whole folder over. What is added later,
  // such as huge.bin, needs a call of its own.
  give_tree(s.remote_root);
  ::sync();

  s.jump = std::make_unique<SshServer>();
  s.jump_key = s.jump->user_key("ed25519");
  s.slow = std::make_unique<TcpProxy>(s.ssh.port());
  // Held back by 20 ms in each direction, which makes the 40 ms round trip named in the titles.
  s.slow->delay(std::chrono::milliseconds(20));

  const std::string rbig = (s.remote_root / "big.bin").string();
  const std::string rtree = (s.remote_root / "tree").string();
  const std::string lbig_out = (s.out / "big.bin").string();
  const std::string ltree_out = (s.out / "tree").string();
  const std::string rtree_up = (s.up / "tree").string();
  const std::string lbig = s.local_big().string();
  const std::string ltree = s.local_tree().string();
  // `s` is a reference to the State on the heap, so the closure stays good after this constructor
  // has returned.
  auto reset = [&s] { s.reset_targets(); };

  // One file both ways; `what` names the file in the titles.
  auto one_file_cases = [&](const std::string& id, const std::string& where, const std::string& what,
                            const std::string& rfile, const std::string& lfile, std::uint64_t bytes, std::uint16_t port,
                            std::optional<std::uint16_t> jump, bool peers_lftp_rclone, double rss_limit) {
    // The targets keep the file's name, in the folders that reset_targets empties.
    const std::string lout = (s.out / fs::path(rfile).filename()).string();
    const std::string rup = (s.up / fs::path(lfile).filename()).string();
    Case down{id + "-download", "SFTP " + where + ": " + what + ", download", Unit::MBps, bytes, reset, {}};
    down.rss_limit_mib = rss_limit;
    // For a download the input is the file on the server's side, which is on this machine too and
    // can be read directly.
    down.inputs = {rfile};
    down.runners.push_back(s.varnel("varnel", "download", {"remote=" + rfile, "local=" + lout}, port, jump));
    down.runners.push_back(s.sftp(jump ? "sftp -J" : "sftp", "get " + rfile + " " + lout, port, jump));
    // lftp and rclone are left out of the jump host cases: their runners here take no jump port.
    if (peers_lftp_rclone) {
      down.runners.push_back(s.lftp("lftp", "get " + rfile + " -o " + lout, port));
      down.runners.push_back(s.rclone("rclone", {"copyto", "v:" + rfile, lout}, port));
    }
    cases_.push_back(down);
    Case upc{id + "-upload", "SFTP " + where + ": " + what + ", upload", Unit::MBps, bytes, reset, {}};
    upc.rss_limit_mib = rss_limit;
    upc.inputs = {lfile};
    upc.runners.push_back(s.varnel("varnel", "upload", {"local=" + lfile, "remote=" + rup}, port, jump));
    upc.runners.push_back(s.sftp(jump ? "sftp -J" : "sftp", "put " + lfile + " " + rup, port, jump));
    if (peers_lftp_rclone) {
      upc.runners.push_back(s.lftp("lftp", "put " + lfile + " -o " + rup, port));
      upc.runners.push_back(s.rclone("rclone", {"copyto", lfile, "v:" + rup}, port));
    }
    cases_.push_back(upc);
  };
  auto file_cases = [&](const std::string& id, const std::string& where, std::uint16_t port,
                        std::optional<std::uint16_t> jump, bool peers_lftp_rclone) {
    // The 0 means no limit of its own; the loop at the end of the constructor fills in the usual
    // one.
    one_file_cases(id, where, "one file", rbig, lbig, s.big_size, port, jump, peers_lftp_rclone, 0);
  };
  auto tree_cases = [&](const std::string& id, const std::string& where, std::uint16_t port,
                        std::optional<std::uint16_t> jump, bool peers_lftp_rclone) {
    Case down{
        id + "-download", "SFTP " + where + ": folder of small files, download", Unit::MBps, s.tree_bytes, reset, {}};
    down.inputs = {rtree};
    // The reset has removed the target, so the tree is written at this very path and not into a
    // folder left from the run before.
    down.runners.push_back(s.varnel("varnel", "download-dir", {"remote=" + rtree, "local=" + ltree_out}, port, jump));
    down.runners.push_back(s.sftp(jump ? "sftp -J -r" : "sftp -r", "get -r " + rtree + " " + ltree_out, port, jump));
    if (peers_lftp_rclone) {
      down.runners.push_back(s.lftp("lftp mirror", "mirror " + rtree + " " + ltree_out, port));
      down.runners.push_back(s.rclone("rclone copy", {"copy", "v:" + rtree, ltree_out}, port));
    }
    cases_.push_back(down);
    Case upc{id + "-upload", "SFTP " + where + ": folder of small files, upload", Unit::MBps, s.tree_bytes, reset, {}};
    upc.inputs = {ltree};
    upc.runners.push_back(s.varnel("varnel", "upload-dir", {"local=" + ltree, "remote=" + rtree_up}, port, jump));
    upc.runners.push_back(s.sftp(jump ? "sftp -J -r" : "sftp -r", "put -r " + ltree + " " + rtree_up, port, jump));
    if (peers_lftp_rclone) {
      upc.runners.push_back(s.lftp("lftp mirror -R", "mirror -R " + ltree + " " + rtree_up, port));
      upc.runners.push_back(s.rclone("rclone copy", {"copy", ltree, "v:" + rtree_up}, port));
    }
    cases_.push_back(upc);
  };

  const std::uint16_t direct = s.ssh.port();
  file_cases("1", "loopback", direct, std::nullopt, true);
  tree_cases("2", "loopback", direct, std::nullopt, true);

  // Nothing is written by a listing, so there is nothing to do before each run and no bytes to
  // count.
  Case list{"3", "SFTP loopback: listing a folder of " + std::to_string(s.many) + " entries", Unit::Seconds, 0, nullptr,
            {}};
  const std::string rmany = (s.remote_root / "many").string();
  list.runners.push_back(s.varnel("varnel", "list", {"remote=" + rmany}, direct));
  list.runners.push_back(s.sftp("sftp ls", "ls -1 " + rmany, direct));
  list.runners.push_back(s.rclone("rclone lsf", {"lsf", "v:" + rmany}, direct));
  cases_.push_back(list);

  // The same files on the same server as in the loopback cases; only the port differs, which leads
  // through the delaying proxy.
  file_cases("4a", "40 ms round trip", s.slow->port(), std::nullopt, true);
  tree_cases("4b", "40 ms round trip", s.slow->port(), std::nullopt, true);
  // Through the jump host: the second sshd forwards to the first.
  file_cases("5a", "through a jump host", direct, s.jump->port(), false);
  // The target port is still the direct one: the jump host makes the second half of the way, from
  // its side, to the first server.
  tree_cases("5b", "through a jump host", direct, s.jump->port(), false);

  // FTP and FTPS against vsftpd: one file both ways, against lftp and curl.
  s.ftp = varnel_test::FtpServer::start(varnel_test::FtpServer::Kind::Vsftpd, false);
  s.ftps = varnel_test::FtpServer::start(varnel_test::FtpServer::Kind::Vsftpd, true);
  // Plain FTP first, then FTPS, with the same cases; `tls` decides the names, the clients' options
  // and the environment.
  for (auto* srv : {s.ftp.get(), s.ftps.get()}) {
    const bool tls = srv->tls();
    const std::string proto = tls ? "ftps" : "ftp";
    const std::string label = tls ? "FTPS" : "FTP";
    const fs::path remote_big = srv->files() / "big.bin";
    fs::copy_file(s.local_big(), remote_big, fs::copy_options::overwrite_existing);
    varnel_test::run_shell("chown " + srv->user() + " '" + remote_big.string() + "'");
    const std::string rb = srv->remote("big.bin");
    const std::string ru = srv->remote("up.bin");
    // Points the TLS library of Varnel's child at the server's own certificate, which no public
    // authority has signed. lftp and curl are told the same by their options.
    const std::map<std::string, std::string> env =
        tls ? std::map<std::string, std::string>{{"SSL_CERT_FILE", srv->certificate().string()}}
            : std::map<std::string, std::string>{};
    const std::string login = srv->user() + "," + srv->password();
    const std::string lftp_set = tls ? "set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:ca-file " +
                                           srv->certificate().string() + "; "
                                     : "set ftp:ssl-allow no; ";
    // A path in an FTP URL starts at the login folder. The encoded slash makes it absolute:
    // /srv/big.bin becomes /%2Fsrv/big.bin. The first slash is cut off because %2F stands in for
    // it.
    const std::string url = "ftp://" + srv->user() + ":" + srv->password() +
                            "@127.0.0.1:" + std::to_string(srv->port()) + "/%2F" + rb.substr(1);
    const std::string up_url = "ftp://" + srv->user() + ":" + srv->password() +
                               "@127.0.0.1:" + std::to_string(srv->port()) + "/%2F" + ru.substr(1);
    std::vector<std::string> curl_tls;
    // The URL keeps the ftp scheme; --ssl-reqd makes curl switch to TLS after connecting, and give
    // up if the server won't.
    if (tls) curl_tls = {"--ssl-reqd", "--cacert", srv->certificate().string()};
    const std::string open = "open -u " + login + " ftp://127.0.0.1:" + std::to_string(srv->port()) + "; ";
    // Holds the server's pointer by value, since the loop variable is gone by the time this runs.
    auto cleanup = [&s, srv, ru] {
      s.reset_targets();
      std::error_code ec;
      // The upload lands in the server's folder and not under the SSH targets, so reset_targets
      // doesn't reach it. A missing file is no error.
      fs::remove(srv->files() / "up.bin", ec);
    };

    Case down{"6-" + proto + "-download", label + " (vsftpd): one file, download", Unit::MBps, s.big_size, cleanup, {}};
    down.inputs = {remote_big.string()};
    down.runners.push_back(
        s.varnel_plain("varnel", srv->credentials(), proto, "download", {"remote=" + rb, "local=" + lbig_out}, env));
    down.runners.push_back(s.peer("lftp", {"lftp", "-c", lftp_set + open + "get " + rb + " -o " + lbig_out}));
    std::vector<std::string> cd = {"curl", "-s", "-S", "-o", lbig_out};
    // The TLS options go in before the address; for plain FTP the list is empty and adds nothing.
    cd.insert(cd.end(), curl_tls.begin(), curl_tls.end());
    cd.push_back(url);
    down.runners.push_back(s.peer("curl", cd));
    cases_.push_back(down);

    Case upc{"6-" + proto + "-upload", label + " (vsftpd): one file, upload", Unit::MBps, s.big_size, cleanup, {}};
    upc.inputs = {lbig};
    upc.runners.push_back(
        s.varnel_plain("varnel", srv->credentials(), proto, "upload", {"local=" + lbig, "remote=" + ru}, env));
    upc.runners.push_back(s.peer("lftp", {"lftp", "-c", lftp_set + open + "put " + lbig + " -o " + ru}));
    std::vector<std::string> cu = {"curl", "-s", "-S", "-T", lbig};
    cu.insert(cu.end(), curl_tls.begin(), curl_tls.end());
    cu.push_back(up_url);
    upc.runners.push_back(s.peer("curl", cu));
    cases_.push_back(upc);
  }

  // S3 on a real object store, and on the test server as a second row.
  s.rgw = std::make_unique<varnel_test::RgwServer>();
  std::cerr << "bench: radosgw up in " << s.rgw->startup_seconds() << " s\n";
  s.s3 = std::make_unique<varnel_test::S3Server>();
  add_s3_file_cases("7", "S3 (radosgw)", s.rgw->credentials(), false);
  // Only this server gets the uncounted warm-up runs.
  add_s3_file_cases("7t", "S3 (test server)", s.s3->credentials(), true);
  add_s3_tree_cases("9-s3", "S3 (radosgw)", s.rgw->credentials());
  // The tree cases are for plain FTP only, as their lftp command turns TLS off.
  add_ftp_tree_cases("10-ftp", *s.ftp);

  // One big file (twice the size of the others) behind the 40 ms line, where one stream is the
  // limit; Varnel's peak memory stays below 64 MiB however many streams it opens.
  {
    const fs::path huge = s.work / "huge.bin";
    // 2 GiB at scale 1. The same doubled size is passed to the cases below, which work out MB/s
    // from it.
    make_file(huge, 2 * s.big_size);
    fs::copy_file(huge, s.remote_root / "huge.bin");
    // Added after remote_root was handed over, so it still belongs to this process until now.
    give_tree(s.remote_root / "huge.bin");
    one_file_cases("8", "40 ms round trip", "one big file", (s.remote_root / "huge.bin").string(), huge.string(),
                   2 * s.big_size, s.slow->port(), std::nullopt, true, 64);
  }

  for (auto& c : cases_) {
    // Memory stays constant per transfer, whatever the case.
    if (c.rss_limit_mib == 0) c.rss_limit_mib = 64;
    // A case that needs no reset, like the listing, is left as it is.
    if (!c.before_each) continue;
    // Wraps the case's own reset so that its inputs are read into memory after it, right before
    // the run. The old function is moved into the new one before the field is overwritten. `c` is
    // a reference into cases_, so this pass has to come after the last push_back: a later one
    // could move the elements and leave it dangling.
    c.before_each = [&s, clear = std::move(c.before_each), &c] {
      clear();
      s.settle(c);
    };
  }
}

// Defined here, where State is a complete type, because the unique_ptr needs that to delete it.
Bench::~Bench() = default;

}  // namespace varnel_bench
