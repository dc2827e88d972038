/*
 * Turns the user's OpenSSH client configuration into saved sites. The parser flattens the main
 * file and whatever it includes into one ordered list of blocks, where a block carries its options
 * and the patterns that decide which aliases it applies to. Resolving an alias walks that list
 * from the top and merges the options of the matching blocks, so block order decides which value
 * wins. The import collects the wildcard-free aliases, resolves each with its jump host, and puts
 * the results into the site store in a single change. Warnings and skipped entries gather along
 * the way and are returned in the report.
 */
#include "settings/sshconfig.hpp"

#include <glob.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "config/config_file.hpp"
#include "lib/text.hpp"
#include "settings/sites.hpp"
#include "text/unicode_text.hpp"
#include "types.hpp"

namespace varnel_app::sshconfig {
namespace {

namespace fs = std::filesystem;
namespace ut = unicode_text;

const char* const DASH = " \u2014 ";

// Splits a trimmed line into its keyword (ASCII lower-cased) and the rest; nothing for a keyword alone.
std::optional<std::pair<std::string, std::string>> split_line(std::string_view line) {
  std::size_t i = 0;
  std::optional<std::size_t> sep;
  while (i < line.size()) {
    const std::size_t at = i;
    const char32_t c = ut::next_code_point(line, i);
    if (c == U'=' || ut::is_white_space(c)) {
      sep = at;
      break;
    }
  }
  if (!sep) return std::nullopt;
  std::string keyword = varnel_core::ascii_lower(line.substr(0, *sep));
  // The separator run may mix blanks and "=", so "Port 22", "Port=22" and "Port = 22" all give the
  // pair "port" and "22".
  std::size_t v = *sep;
  while (v < line.size()) {
    std::size_t next = v;
    const char32_t c = ut::next_code_point(line, next);
    if (c != U'=' && !ut::is_white_space(c)) break;
    v = next;
  }
  return std::make_pair(std::move(keyword), std::string(ut::trim(line.substr(v))));
}

// The sorted results of glob(3), released by scope.
class GlobMatches {
 public:
  explicit GlobMatches(const std::string& pattern) {
    // Sorted below by bytes: glob's own order follows the locale's collation.
    ok_ = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g_) == 0;
  }
  ~GlobMatches() { ::globfree(&g_); }
  // A copy would share the glob_t's path array, and both destructors would free it.
  GlobMatches(const GlobMatches&) = delete;
  GlobMatches& operator=(const GlobMatches&) = delete;
  std::vector<std::string> sorted() const {
    std::vector<std::string> out;
    // A pattern that matches nothing makes glob fail, so it gives an empty list, not an error.
    if (ok_)
      for (std::size_t i = 0; i < g_.gl_pathc; ++i) out.emplace_back(g_.gl_pathv[i]);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  glob_t g_{};
  bool ok_ = false;
};

// Two hex digits a byte, high half first: 0x4f becomes "4f". A failed digest gives the empty
// string.
std::string sha1_hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) != 1) return {};
  static const char* const hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string local_host_name() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, so a name cut at the buffer's size still ends
  // in a NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// Unreadable files and files that are not UTF-8 both give nothing; read_include then passes over
// them without a warning.
std::optional<std::string> read_text(const fs::path& p) {
  auto r = config_file::read_whole(p);
  if (r.state != config_file::ReadState::Ok || !varnel_core::valid_utf8(r.text)) return std::nullopt;
  return std::move(r.text);
}

// "*" and "?" over code points; greedy with one back-track point, so no pattern costs more than
// pattern length times text length.
bool go(const std::u32string& p, const std::u32string& t) {
  std::size_t pi = 0, ti = 0;
  std::optional<std::size_t> star_p, star_t;
  while (ti < t.size()) {
    // The star is tested before the literal comparison, so a "*" in the text cannot use up a "*"
    // of the pattern as a plain character.
    if (pi < p.size() && p[pi] == U'*') {
      star_p = pi++;
      star_t = ti;
    } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (star_p) {
      // Lets the last star swallow one more character and tries again behind it. With "a*c"
      // against "abcc" the star first takes nothing, then "b", then "bc", and the final "c" ends
      // both strings.
      pi = *star_p + 1;
      ti = ++*star_t;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // True only if the pattern is used up too; stars left at its end were skipped above because they
  // may match nothing.
  return pi == p.size();
}

// A matching "!" pattern rejects the alias wherever it stands in the list: "*.lan !db.lan" refuses
// "db.lan" although the first pattern hit. A list that is empty or holds only "!" patterns never
// matches.
bool matches(const std::vector<std::string>& patterns, std::string_view alias) {
  bool hit = false;
  for (const std::string& p : patterns) {
    if (!p.empty() && p[0] == '!') {
      if (glob(std::string_view(p).substr(1), alias)) return false;
    } else if (glob(p, alias)) {
      hit = true;
    }
  }
  return hit;
}

bool applies(const Block& b, std::string_view alias) {
  for (const auto& g : b.guards)
    if (!matches(g, alias)) return false;
  // A block without a pattern list is decided by its guards alone, unlike one with an empty list,
  // which applies to nothing.
  return !b.patterns || matches(*b.patterns, alias);
}

// Every pattern of a Host line that names one host: no "!", no wildcard.
std::vector<std::string> literal_aliases(const Block& b) {
  std::vector<std::string> out;
  if (!b.patterns) return out;
  for (const std::string& p : *b.patterns)
    if (!p.empty() && p[0] != '!' && p.find_first_of("*?") == std::string::npos) out.push_back(p);
  return out;
}

std::string local_user_name() {
  // A value that is not valid UTF-8 is passed over for the next variable; the result is empty when
  // neither serves.
  for (const char* var : {"USER", "USERNAME"})
    if (const char* v = std::getenv(var); v && varnel_core::valid_utf8(v)) return v;
  return {};
}

bool path_exists(const std::string& p) {
  std::error_code ec;
  // The error_code overload keeps a failing lookup from throwing; such a path counts as missing.
  return fs::exists(fs::path(p), ec);
}

// Reads the files of one Include line. Each file starts in the block that held the Include, and
// the lines after the Include go back to that block.
void read_include(Parser& parser, std::string_view value, unsigned depth) {
  if (depth >= MAX_INCLUDE_DEPTH) {
    parser.warnings.push_back("Include " + std::string(value) + DASH + "nested too deeply, skipped");
    return;
  }
  const Block& at = parser.blocks.back();
  // Copied now because `at` refers into parser.blocks, and the push_back calls below may move that
  // vector's storage.
  Block resume{{}, at.patterns, at.guards};
  auto inner = at.guards;
  if (at.patterns) inner.push_back(*at.patterns);
  // Blocks of the included files inherit the enclosing patterns as a further guard. An Include
  // under "Host a*" that reads a "Host *b" block yields one that applies to "ab" but not to "b".
  auto outer = std::exchange(parser.context, std::move(inner));
  for (const fs::path& file : include_targets(parser, value)) {
    if (parser.included >= MAX_INCLUDED_FILES) {
      if (!parser.cap_warned)
        parser.warnings.push_back("Include " + std::string(value) + DASH + "too many included files, skipped");
      parser.cap_warned = true;
      break;
    }
    // Counted before the read, so files that turn out unreadable use up the cap as well. The
    // counter is shared by the nested Includes of the whole parse.
    ++parser.included;
    auto t = read_text(file);
    if (!t) continue;
    parser.blocks.push_back(Block{{}, std::nullopt, parser.context});
    parser.feed(*t, depth + 1);
    parser.in_match = false;  // a Match in the included file ends with it
  }
  parser.context = std::move(outer);
  // The last block now belongs to an included file, so later lines need a fresh one with the old
  // patterns. Placing it after the included blocks keeps file order, on which the first-value-wins
  // rule rests.
  parser.blocks.push_back(std::move(resume));
}

void add_match(Parser& parser, const std::string& value) {
  const auto args = arguments(value);
  // "Match all" has no condition to evaluate, so it is kept as if it were "Host *", under the same
  // guards.
  if (args.size() == 1 && varnel_core::ascii_iequals(args[0], "all")) {
    parser.in_match = false;
    parser.blocks.push_back(Block{{}, std::vector<std::string>{"*"}, parser.context});
    return;
  }
  // From here feed drops lines until the next Host or Match. The block's pattern list is empty,
  // not absent, so it applies to no alias.
  parser.in_match = true;
  parser.blocks.push_back(Block{{}, std::vector<std::string>{}, parser.context});
  parser.warnings.push_back("\u201CMatch " + value + "\u201D block skipped" + DASH + "only Host blocks are imported");
}

std::optional<std::uint16_t> service_port(std::string_view name) {
  const std::string n(name);
  servent ent{};
  servent* found = nullptr;
  // The looked-up entry's strings live in this buffer, so it must outlast the use of `found`. An
  // entry too large for it counts as not found.
  char buf[1024];
  if (::getservbyname_r(n.c_str(), "tcp", &ent, buf, sizeof buf, &found) != 0 || !found) return std::nullopt;
  // The services database hands the port over in network byte order.
  const auto port = ntohs(static_cast<std::uint16_t>(found->s_port));
  if (port == 0) return std::nullopt;
  return port;
}

std::string first_existing(const std::vector<std::string>& paths) {
  for (const std::string& p : paths)
    if (path_exists(p)) return p;
  // Falling back to a missing file keeps the site in key mode with the configured path, while
  // warn_missing_keys reports the absence.
  return paths.empty() ? std::string() : paths.front();
}

void warn_missing_keys(std::vector<std::string>& warnings, const std::string& alias,
                       const std::vector<std::string>& paths) {
  for (const std::string& p : paths)
    if (!path_exists(p)) warnings.push_back(alias + DASH + "key file " + p + " not found");
}

}  // namespace

std::vector<std::string> arguments(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    // "#" starts a comment only where an argument would begin: "a #b" gives "a", while "a#b" stays
    // one argument.
    if (i >= s.size() || s[i] == '#') break;
    const std::size_t begin = i;
    std::string arg;
    char quote = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      const char next = i + 1 < s.size() ? s[i + 1] : '\0';
      if (c == '\\' && (next == '\'' || next == '"' || next == '\\' || (!quote && next == ' '))) {
        arg += next;
        ++i;
      } else if (!quote && (c == ' ' || c == '\t')) {
        break;
      } else if (!quote && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote && c == quote) {
        quote = 0;
      } else {
        arg += c;
      }
    }
    if (quote) arg = std::string(s.substr(begin));  // a quote left open is kept as written
    // An empty pair of quotes yields an empty argument, which is why the pattern code checks for
    // empty strings before looking at the first character.
    out.push_back(std::move(arg));
  }
  return out;
}

// Options go to the last block, which at the start is the pattern-less one the parser is created
// with. The order of the tests matters: Host and Match must be seen even inside a skipped Match,
// since they are what ends it.
void Parser::feed(std::string_view text, unsigned depth) {
  for (std::string_view line : varnel_core::lines(text)) {
    line = ut::trim(line);
    if (line.empty() || line[0] == '#') continue;
    auto kv = split_line(line);
    if (!kv) continue;
    auto& [keyword, value] = *kv;
    if (keyword == "host") {
      in_match = false;
      blocks.push_back(Block{{}, arguments(value), context});
    } else if (keyword == "match") {
      add_match(*this, value);
    } else if (in_match) {
      // This comes before the Include test, so files named inside a skipped Match block are not
      // read.
      continue;
    } else if (keyword == "include") {
      read_include(*this, value, depth);
    } else if (auto args = arguments(value); !args.empty()) {
      // Only ProxyCommand's presence matters; every other keyword uses its first argument.
      std::string used = keyword == "proxycommand" ? value : std::move(args[0]);
      blocks.back().options.emplace_back(std::move(keyword), std::move(used));
    }
  }
}

std::vector<fs::path> include_targets(const Parser& parser, std::string_view value) {
  std::vector<fs::path> out;
  for (const std::string& piece : arguments(value)) {
    const std::string expanded = expand_tilde(piece, parser.home);
    const fs::path path = !expanded.empty() && expanded[0] == '/' ? fs::path(expanded) : parser.ssh_dir / expanded;
    // Sorting is per argument, so the order of the arguments on the line is kept and a file
    // matched by two of them is listed twice.
    for (const std::string& p : GlobMatches(path.string()).sorted()) out.emplace_back(p);
  }
  return out;
}

bool glob(std::string_view pattern, std::string_view text) {
  return go(ut::code_points(pattern), ut::code_points(text));
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Anything with a non-digit is looked up as a service name, so "ssh" works where the services
  // database lists it.
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return service_port(text);
  unsigned long n = 0;
  for (const char c : text) {
    n = n * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so `n` stays below 655360 and a very long number cannot overflow:
    // "65536" stops at its last digit.
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

std::string tokens(std::string_view value, std::string_view alias, std::string_view host, std::string_view user,
                   std::string_view local_user, std::string_view home, std::uint16_t port) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A "%" at the very end has no token letter and is copied as text.
    if (value[i] != '%' || i + 1 >= value.size()) {
      out += value[i];
      continue;
    }
    switch (value[i + 1]) {
      case 'd': out += varnel_core::lossy_utf8(home); break;
      case 'h': out += host; break;
      case 'n': out += alias; break;
      case 'r': out += user; break;
      case 'u': out += local_user; break;
      case 'p': out += std::to_string(port); break;
      case 'i': out += std::to_string(::getuid()); break;
      case 'l': out += local_host_name(); break;
      case 'L': {
        const std::string l = local_host_name();
        // The name up to its first dot: "box.lan" gives "box", and a name without a dot is kept
        // whole.
        out += l.substr(0, l.find('.'));
        break;
      }
      case 'C':
        out += sha1_hex(local_host_name() + std::string(host) + std::to_string(port) + std::string(user));
        break;
      case '%': out += '%'; break;
      // An unknown token stays as written. `continue` acts on the loop and so bypasses the extra
      // step over the letter below: "%z" gives "%z".
      default: out += '%'; continue;  // the next character is copied on its own turn
    }
    ++i;
  }
  return out;
}

std::string expand_tilde(std::string_view path, std::string_view home) {
  if (path == "~") return std::string(home);
  if (path.starts_with("~/")) return (fs::path(home) / fs::path(path.substr(2))).string();
  // Forms such as "~bob/x", which name another user, are returned unchanged.
  return std::string(path);
}

JumpSpec jump_spec(std::string_view v) {
  JumpSpec j;
  if (v.starts_with("ssh://")) {
    v.remove_prefix(6);
    if (!v.empty() && v.back() == '/') v.remove_suffix(1);
  }
  // Splitting at the last "@" lets a user name contain one: "a@b@h" gives user "a@b" and host "h".
  if (const auto at = v.rfind('@'); at != std::string_view::npos) {
    j.user = std::string(v.substr(0, at));
    v = v.substr(at + 1);
  }
  // Brackets keep the colons of a v6 address apart from the port's: "[::1]:2222" gives host "::1"
  // and port 2222.
  if (const auto close = v.find(']'); !v.empty() && v.front() == '[' && close != std::string_view::npos) {
    j.host = std::string(v.substr(1, close - 1));
    if (const auto rest = v.substr(close + 1); rest.size() > 1 && rest[0] == ':') j.port = parse_port(rest.substr(1));
    return j;
  }
  if (const auto colon = v.rfind(':'); colon != std::string_view::npos) {
    // The text after the last colon is split off only if it parses as a port: "h:2222" gives "h"
    // and 2222; otherwise the whole text becomes the host.
    if (auto p = parse_port(v.substr(colon + 1))) {
      j.host = std::string(v.substr(0, colon));
      j.port = p;
      return j;
    }
  }
  j.host = std::string(v);
  return j;
}

// Resolves one alias in a fixed order: merged options first, then host, user and port, and the key
// paths last because their tokens may refer to the other three.
ResolvedHost target(const std::vector<Block>& blocks, std::string_view alias, std::string_view local_user,
                    std::string_view home) {
  ResolvedHost r;
  std::vector<std::string> ids;  // IdentityFile adds up over every block; other keywords: first wins
  for (const Block& b : blocks) {
    if (!applies(b, alias)) continue;
    for (const auto& [k, v] : b.options) {
      if (k == "identityfile") ids.push_back(v);
      // emplace leaves an existing key alone, so the earliest matching block wins. General
      // defaults under "Host *" therefore only fill gaps when they come last in the file.
      r.options.emplace(k, v);
    }
  }
  auto opt = [&](const char* k) -> const std::string* {
    auto it = r.options.find(k);
    return it == r.options.end() ? nullptr : &it->second;
  };
  const std::string* name = opt("hostname");
  // The real host is not known yet, so "%h" here stands for the alias: alias "db" with HostName
  // "%h.lan" resolves to "db.lan".
  r.host = varnel_core::ascii_lower(name ? tokens(*name, alias, alias, "", local_user, home) : std::string(alias));
  r.user = opt("user") ? *opt("user") : std::string(local_user);
  // Set before the identities, whose "%p" and "%C" use it. A value that does not parse falls back
  // to 22.
  if (const std::string* p = opt("port")) r.port = parse_port(*p).value_or(22);
  // "none" entries are left out one by one, without clearing the others. If nothing remains, the
  // site ends up in agent mode.
  for (const std::string& id : ids)
    if (!varnel_core::ascii_iequals(id, "none"))
      r.identities.push_back(
          varnel_core::lossy_utf8(expand_tilde(tokens(id, alias, r.host, r.user, local_user, home, r.port), home)));
  r.identity = first_existing(r.identities);
  return r;
}

namespace {

// Fills the jump host of `s` from a ProxyJump value naming one host.
void apply_jump(sites::Site& s, const Parser& parser, std::string_view value, std::string_view local_user) {
  const JumpSpec spec = jump_spec(value);
  // The jump host is resolved like an alias, so its own Host block supplies address, user, port
  // and key. A user or port in the ProxyJump value takes precedence: "ops@gate:2200" uses the
  // HostName of "gate" with user "ops" and port 2200.
  const ResolvedHost j = target(parser.blocks, spec.host, local_user, parser.home);
  s.use_jump = true;
  s.jump_host = j.host;
  s.jump_port = spec.port.value_or(j.port);
  s.jump_user = spec.user.value_or(j.user);
  s.jump_auth_mode = j.identity.empty() ? "agent" : "key";
  s.jump_key_path = j.identity;
}

}  // namespace

Outcome<winscp::ImportReport> import_ssh_config() {
  const auto home_path = config_file::home_dir();
  if (!home_path) return Failure{std::string("cannot locate home directory")};
  const fs::path config = *home_path / ".ssh" / "config";
  auto r = config_file::read_whole(config);
  if (r.state != config_file::ReadState::Ok)
    return Failure{"Cannot read " + config.string() + ": " + varnel_core::os_error_text(r.error)};
  if (!varnel_core::valid_utf8(r.text))
    return Failure{"Cannot read " + config.string() + ": stream did not contain valid UTF-8"};

  const std::string local_user = local_user_name();
  Parser parser;
  // Both directories must be set before feed runs, since Include lines are resolved against them
  // during parsing.
  parser.ssh_dir = *home_path / ".ssh";
  parser.home = home_path->string();
  parser.feed(r.text, 0);

  winscp::ImportReport report;
  std::vector<std::string> alias_warnings;
  std::vector<sites::Site> imported;
  std::set<std::string> used;
  // Block 0 holds the lines before the first Host, has no patterns and so names no alias; target
  // still applies its options.
  for (std::size_t i = 1; i < parser.blocks.size(); ++i) {
    for (const std::string& alias : literal_aliases(parser.blocks[i])) {
      // An alias named in several Host blocks is imported once, because target already merges
      // those blocks.
      if (!used.insert(alias).second) continue;
      // A NUL cannot stand in a site name: the keychain account and every command would cut it there.
      if (alias.find('\0') != std::string::npos) {
        std::string shown;
        for (const char c : alias) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        report.skipped.push_back(shown + DASH + "name holds a NUL character");
        continue;
      }
      const ResolvedHost h = target(parser.blocks, alias, local_user, parser.home);
      if (h.options.count("proxycommand"))
        alias_warnings.push_back(alias + DASH + "ProxyCommand isn't supported; imported without it");
      sites::Site s;
      s.name = alias;
      s.protocol = "sftp";
      s.host = h.host;
      s.port = h.port;
      s.username = h.user;
      s.auth_mode = h.identity.empty() ? "agent" : "key";
      s.key_path = h.identity;
      // Jump defaults for a site without a jump host; apply_jump overwrites them when ProxyJump
      // names one.
      s.jump_port = 22;
      s.jump_auth_mode = "password";
      std::vector<std::string> jump_keys;
      if (auto pj = h.options.find("proxyjump");
          pj != h.options.end() && !varnel_core::ascii_iequals(pj->second, "none")) {
        // A site has room for one jump host, so "a,b" skips the alias entirely instead of
        // importing a route that lacks a hop.
        if (pj->second.find(',') != std::string::npos) {
          report.skipped.push_back(alias + DASH + "ProxyJump through several hosts isn't supported");
          continue;
        }
        apply_jump(s, parser, pj->second, local_user);
        // Resolved again for the full list of jump keys, because apply_jump stores only the chosen
        // one and the warnings cover each missing file.
        jump_keys = target(parser.blocks, jump_spec(pj->second).host, local_user, parser.home).identities;
      }
      warn_missing_keys(alias_warnings, alias, h.identities);
      warn_missing_keys(alias_warnings, alias, jump_keys);
      imported.push_back(std::move(s));
    }
  }

  // Skipped aliases alone are no failure: the caller then gets a report with zero imports and the
  // reasons.
  if (imported.empty() && report.skipped.empty()) return Failure{"No Host entries found in " + config.string()};
  // Opened only after parsing and resolving are done, so the store's lock is not held during that
  // file reading. It must stay in scope until the commit.
  sites::Change change;
  for (sites::Site& s : imported) {
    sites::upsert_import(change.sites, std::move(s));
    ++report.imported;
  }
  sites::sort_sites(change.sites);
  // A failed commit returns only its error; the collected warnings are dropped with the report.
  if (auto failure = change.commit(); !failure.is_ok()) return std::move(failure).error();
  report.warnings = std::move(parser.warnings);
  report.warnings.insert(report.warnings.end(), alias_warnings.begin(), alias_warnings.end());
  return report;
}

Answer import_ssh_config_command() {
  auto outcome = import_ssh_config();
  if (!outcome.is_ok()) return std::move(outcome).error();
  return Answer::ok(outcome->to_json());
}

}  // namespace varnel_app::sshconfig
