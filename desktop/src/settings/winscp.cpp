#include "settings/winscp.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <system_error>

#include "config/config_file.hpp"
#include "lib/private_files.hpp"
#include "lib/text.hpp"
#include "settings/secret.hpp"
#include "settings/sites.hpp"
#include "settings/sshconfig.hpp"
#include "text/unicode_text.hpp"
#include "types.hpp"

extern char** environ;

namespace varnel_app::winscp {
namespace {

namespace fs = std::filesystem;
namespace ut = unicode_text;

const char* const DASH = " \u2014 ";

struct Section {
  std::string name;
  std::map<std::string, std::string> keys;

  const std::string* get(const char* key) const {
    auto it = keys.find(key);
    return it == keys.end() ? nullptr : &it->second;
  }
};

std::vector<Section> parse_ini(std::string_view text) {
  std::vector<Section> out;
  for (std::string_view line : varnel_core::lines(text)) {
    line = ut::trim(line);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      out.push_back({std::string(line.substr(1, line.size() - 2)), {}});
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || out.empty()) continue;
    out.back().keys[std::string(ut::trim(line.substr(0, eq)))] = std::string(line.substr(eq + 1));
  }
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A name ending in "/" and four digits: WinSCP's per-day history copies.
bool history_entry(std::string_view raw) {
  const auto slash = raw.rfind('/');
  if (slash == std::string_view::npos) return false;
  const auto tail = raw.substr(slash + 1);
  if (tail.size() != 4) return false;
  for (const char c : tail)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> protocol_of(const Section& s) {
  const std::string* p = s.get("FSProtocol");
  const std::string fs_protocol = p ? *p : "2";
  if (fs_protocol == "0" || fs_protocol == "1" || fs_protocol == "2") return "sftp";
  if (fs_protocol == "7") return "s3";
  if (fs_protocol == "5") {
    const std::string* secure = s.get("FtpSecure");
    if (!secure) secure = s.get("Ftps");
    return !secure || *secure == "0" ? "ftp" : "ftps";
  }
  return std::nullopt;
}

std::uint16_t default_port(const std::string& protocol) {
  if (protocol == "sftp") return 22;
  if (protocol == "s3") return 443;
  return 21;
}

std::string decoded(const Section& s, const char* key) {
  const std::string* v = s.get(key);
  return v ? unescape(*v) : std::string();
}

// ---- PuTTY key conversion ----

struct Conversion {
  bool ok = false;
  std::string text;  // the converted file's path, or the failure text
};

struct RunResult {
  int start_error = 0;
  int status = 0;  // as waitpid reports it
  std::string out, err;
};

// Runs a program with an argument vector (no shell), empty standard input and both output
// streams captured; killed when it outlives the time limit.
RunResult run(const std::vector<std::string>& argv, int timeout_seconds) {
  RunResult r;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    r.start_error = errno;
    return r;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.start_error = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  r.start_error = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (r.start_error != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        if (sinks[i]->size() < (1u << 20)) sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  (void)killed;
  return r;
}

std::string exit_text(int status) {
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "exit status: " + std::to_string(WEXITSTATUS(status));
}

// PuTTY writes "Encryption: none" in the header of a key without a passphrase.
bool encrypted_key(const std::string& ppk) {
  auto r = config_file::read_whole(ppk);
  if (r.state != config_file::ReadState::Ok) return false;
  std::size_t start = 0;
  for (int line = 0; line < 4 && start < r.text.size(); ++line) {
    std::size_t end = r.text.find('\n', start);
    if (end == std::string::npos) end = r.text.size();
    std::string_view l(r.text.data() + start, end - start);
    start = end + 1;
    if (l.starts_with("Encryption:")) return ut::trim(l.substr(11)) != "none";
  }
  return false;
}

// A name beginning with "-" would be taken for an option.
std::string as_operand(const std::string& p) { return !p.empty() && p[0] == '-' ? "./" + p : p; }

Conversion convert(const std::string& ppk, const Options& options) {
  const auto settings = config_file::settings_dir();
  if (!settings) return {false, "cannot locate config directory"};
  const fs::path keys = *settings / "keys";
  if (auto made = varnel_core::make_private_dirs(keys); !made) return {false, made.error().text};
  std::error_code ec;
  std::string stem = fs::path(ppk).stem().string();
  if (stem.empty()) stem = "key";
  const fs::path out = keys / (stem + ".pem");
  const std::string out_text = varnel_core::lossy_utf8(out.string());
  if (fs::exists(fs::symlink_status(out, ec))) return {true, out_text};

  const fs::path* puttygen = nullptr;
  for (const fs::path& p : options.puttygen)
    if (p.is_absolute() && fs::exists(fs::symlink_status(p, ec))) {
      puttygen = &p;
      break;
    }
  if (!puttygen)
    return {false,
            "no command-line PuTTYgen found \u2014 convert it once by hand (PuTTYgen \u25B8 Conversions \u25B8 Export "
            "OpenSSH key), save it as " +
                out_text + ", and import again"};
  if (encrypted_key(ppk))
    return {false,
            "the key is protected by a passphrase \u2014 convert it once by hand (PuTTYgen \u25B8 Conversions "
            "\u25B8 Export OpenSSH key), save it as " +
                out_text + ", and import again"};

  const RunResult r =
      run({puttygen->string(), as_operand(ppk), "-O", "private-openssh", "-o", as_operand(out.string())},
          options.puttygen_timeout_seconds);
  if (r.start_error != 0) return {false, "could not run PuTTYgen: " + varnel_core::os_error_text(r.start_error)};
  if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) {
    ::chmod(out.c_str(), 0600);
    return {true, out_text};
  }
  fs::remove(out, ec);
  for (const std::string* stream : {&r.err, &r.out}) {
    const std::string text(ut::trim(varnel_core::lossy_utf8(*stream)));
    if (!text.empty()) return {false, text};
  }
  return {false, "PuTTYgen failed (" + exit_text(r.status) +
                     ") without saying why \u2014 convert the key by hand and save it as " + out_text};
}

}  // namespace

nlohmann::json ImportReport::to_json() const {
  return {{"imported", imported}, {"passwords", passwords}, {"skipped", skipped}, {"warnings", warnings}};
}

std::string unescape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() && hex(bytes[i + 1]) >= 0 && hex(bytes[i + 2]) >= 0) {
      out += static_cast<char>(hex(bytes[i + 1]) * 16 + hex(bytes[i + 2]));
      i += 2;
    } else {
      out += bytes[i];
    }
  }
  return varnel_core::lossy_utf8(out);
}

std::optional<std::string> recover_password(std::string_view stored, std::string_view user, std::string_view host) {
  // Each byte is two upper-case hexadecimal digits of its complement XOR 0xA3. The current form
  // starts with the flag 0xFF, a version byte and the length, and stores user and host in front
  // of the password; the old form starts with the length. Then comes a count of padding bytes.
  std::size_t pos = 0;
  bool ok = true;
  auto next = [&]() -> unsigned {
    if (pos + 2 > stored.size()) {
      ok = false;
      return 0;
    }
    const int hi = hex(stored[pos]), lo = hex(stored[pos + 1]);
    pos += 2;
    if (hi < 0 || lo < 0) {
      ok = false;
      return 0;
    }
    return ~(static_cast<unsigned>(hi * 16 + lo) ^ 0xA3u) & 0xFFu;
  };
  const unsigned flag = next();
  unsigned length = flag;
  if (flag == 0xFF) {
    next();
    length = next();
  }
  const unsigned padding = next();
  pos += 2 * static_cast<std::size_t>(padding);
  std::string result;
  for (unsigned i = 0; i < length && ok; ++i) result += static_cast<char>(next());
  if (!ok) return std::nullopt;
  if (flag == 0xFF) {
    const std::string key = std::string(user) + std::string(host);
    if (!result.starts_with(key)) return std::nullopt;
    result.erase(0, key.size());
  }
  if (!varnel_core::valid_utf8(result)) return std::nullopt;
  return result;
}

Outcome<ImportReport> import_winscp(std::string_view text, const Options& options) {
  sites::Change change;
  ImportReport report;
  std::map<std::string, Conversion> conversions;

  for (const Section& sec : parse_ini(text)) {
    const std::string_view prefix = "Sessions\\";
    if (!sec.name.starts_with(prefix)) continue;
    const std::string raw = sec.name.substr(prefix.size());
    const std::string name = unescape(raw);
    if (const std::string* w = sec.get("IsWorkspace"); w && *w == "1") continue;
    if (history_entry(raw)) continue;
    if (varnel_core::ascii_iequals(name, "default settings")) continue;
    // A NUL cannot stand in a site name: the keychain account and every command would cut it there.
    if (name.find('\0') != std::string::npos) {
      report.skipped.push_back(raw + DASH + "name holds a NUL character");
      continue;
    }

    sites::Site s;
    s.name = name;
    s.host = decoded(sec, "HostName");
    if (s.host.empty()) {
      report.skipped.push_back(name + DASH + "no host name");
      continue;
    }
    const auto protocol = protocol_of(sec);
    if (!protocol) {
      report.skipped.push_back(name + DASH + "unsupported protocol (WebDAV)");
      continue;
    }
    s.protocol = *protocol;
    s.username = decoded(sec, "UserName");
    const std::string* port = sec.get("PortNumber");
    s.port = (port ? sshconfig::parse_port(*port) : std::nullopt).value_or(default_port(s.protocol));

    const std::string key = decoded(sec, "PublicKeyFile");
    if (!key.empty()) {
      if (varnel_core::ascii_lower(key).ends_with(".ppk")) {
        auto it = conversions.find(key);
        if (it == conversions.end()) it = conversions.emplace(key, convert(key, options)).first;
        if (it->second.ok)
          s.key_path = it->second.text;
        else
          report.warnings.push_back(name + DASH + "could not convert " + key + ": " + it->second.text);
      } else {
        s.key_path = key;
      }
    }

    std::optional<std::string> password;
    if (const std::string* stored = sec.get("Password")) {
      password = recover_password(*stored, s.username, s.host);
      if (!password) report.warnings.push_back(name + DASH + "stored password could not be read");
    }
    s.auth_mode = !s.key_path.empty() && s.protocol == "sftp" ? "key" : "password";
    s.save_password = password && s.auth_mode == "password";

    const std::string* tunnel = sec.get("Tunnel");
    s.use_jump = tunnel && *tunnel == "1";
    s.jump_key_path = decoded(sec, "TunnelPublicKeyFile");
    if (s.use_jump && sec.get("TunnelPassword"))
      report.warnings.push_back(name + DASH + "jump-host password must be re-entered (not saved)");
    s.path = decoded(sec, "RemoteDirectory");
    s.jump_host = decoded(sec, "TunnelHostName");
    const std::string* jport = sec.get("TunnelPortNumber");
    s.jump_port = (jport ? sshconfig::parse_port(*jport) : std::nullopt).value_or(22);
    s.jump_user = decoded(sec, "TunnelUserName");
    s.jump_auth_mode = s.jump_key_path.empty() ? "password" : "key";

    if (s.save_password) {
      if (auto stored = secret::secret_set(s.name, *password); !stored.is_ok())
        report.warnings.push_back(name + DASH + "keychain write failed: " + stored.error().text);
      else
        ++report.passwords;
    }
    sites::upsert_import(change.sites, std::move(s));
    ++report.imported;
  }

  if (report.imported == 0 && report.skipped.empty())
    return Failure{std::string("No [Sessions\\\u2026] entries found \u2014 is this a WinSCP.ini export?")};
  sites::sort_sites(change.sites);
  if (auto failure = change.commit(); !failure.is_ok()) return std::move(failure).error();
  return report;
}

Answer import_winscp_command(const std::string& text) {
  auto outcome = import_winscp(text);
  if (!outcome.is_ok()) return std::move(outcome).error();
  return Answer::ok(outcome->to_json());
}

}  // namespace varnel_app::winscp
