#include "settings/sshconfig.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "settings/config_file.hpp"
#include "settings/sites.hpp"
#include "types.hpp"
#include "text/unicode_text.hpp"

namespace varnel_app::sshconfig {
namespace {

namespace fs = std::filesystem;
namespace ut = unicode_text;

const char* const DASH = " \u2014 ";

// Splits a trimmed line into its keyword (ASCII lower-cased) and value; nothing for a keyword alone.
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
  std::string keyword = ut::ascii_lower(line.substr(0, *sep));
  std::size_t v = *sep;
  while (v < line.size()) {
    std::size_t next = v;
    const char32_t c = ut::next_code_point(line, next);
    if (c != U'=' && !ut::is_white_space(c)) break;
    v = next;
  }
  std::string value(ut::trim(line.substr(v)));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::make_pair(std::move(keyword), std::move(value));
}

std::optional<std::string> read_text(const fs::path& p) {
  auto r = config_file::read_whole(p);
  if (r.state != config_file::ReadState::Ok || !ut::valid_utf8(r.text)) return std::nullopt;
  return std::move(r.text);
}

// "*" and "?" over code points; greedy with one back-track point, so no pattern costs more than
// pattern length times text length.
bool go(const std::u32string& p, const std::u32string& t) {
  std::size_t pi = 0, ti = 0;
  std::optional<std::size_t> star_p, star_t;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      star_p = pi++;
      star_t = ti;
    } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (star_p) {
      pi = *star_p + 1;
      ti = ++*star_t;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

bool applies(const Block& b, std::string_view alias) {
  if (!b.patterns) return true;
  bool hit = false;
  for (const std::string& p : *b.patterns) {
    if (!p.empty() && p[0] == '!') {
      if (glob(std::string_view(p).substr(1), alias)) return false;
    } else if (glob(p, alias)) {
      hit = true;
    }
  }
  return hit;
}

std::optional<std::string> concrete_alias(const Block& b) {
  for (const std::string& p : *b.patterns)
    if (!p.empty() && p[0] != '!' && p.find_first_of("*?") == std::string::npos) return p;
  // An empty piece cannot occur: patterns are split at white space with empty pieces dropped.
  return std::nullopt;
}

std::string local_user_name() {
  for (const char* var : {"USER", "USERNAME"})
    if (const char* v = std::getenv(var); v && ut::valid_utf8(v)) return v;
  return {};
}

bool path_exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::path(p), ec);
}

}  // namespace

void Parser::feed(std::string_view text, unsigned depth) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = ut::trim(line);
    if (line.empty() || line[0] == '#') continue;
    auto kv = split_line(line);
    if (!kv) continue;
    auto& [keyword, value] = *kv;
    if (keyword == "host") {
      in_match = false;
      blocks.push_back(Block{{}, ut::split_white(value)});
    } else if (keyword == "match") {
      in_match = true;
      warnings.push_back("\u201CMatch " + value + "\u201D block skipped" + DASH + "only Host blocks are imported");
    } else if (keyword == "include" && !in_match) {
      if (depth >= MAX_INCLUDE_DEPTH) {
        warnings.push_back("Include " + value + DASH + "nested too deeply, skipped");
        continue;
      }
      for (const fs::path& file : include_targets(*this, value)) {
        if (included >= MAX_INCLUDED_FILES) {
          if (!cap_warned) warnings.push_back("Include " + value + DASH + "too many included files, skipped");
          cap_warned = true;
          break;
        }
        ++included;
        if (auto t = read_text(file)) feed(*t, depth + 1);
      }
    } else if (!in_match) {
      blocks.back().options.emplace_back(std::move(keyword), std::move(value));
    }
  }
}

std::vector<fs::path> include_targets(const Parser& parser, std::string_view value) {
  std::vector<fs::path> out;
  for (const std::string& piece : ut::split_white(value)) {
    const std::string expanded = expand_tilde(piece, parser.home);
    const fs::path path = !expanded.empty() && expanded[0] == '/' ? fs::path(expanded) : parser.ssh_dir / expanded;
    const fs::path last_path = path.filename();
    const std::string last = last_path == ".." || last_path == "." ? std::string() : ut::lossy_utf8(last_path.string());
    if (last.find_first_of("*?") == std::string::npos) {
      out.push_back(path);
      continue;
    }
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = parser.ssh_dir;
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (glob(last, ut::lossy_utf8(name))) found.emplace_back(name, it->path());
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& f : found) out.push_back(std::move(f.second));
  }
  return out;
}

bool glob(std::string_view pattern, std::string_view text) {
  return go(ut::code_points(ut::lower(pattern)), ut::code_points(ut::lower(text)));
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

std::string tokens(std::string_view value, std::string_view alias, std::string_view host, std::string_view user,
                   std::string_view local_user, std::string_view home) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%' || i + 1 >= value.size()) {
      out += value[i];
      continue;
    }
    switch (value[i + 1]) {
      case 'd': out += ut::lossy_utf8(home); break;
      case 'h': out += host; break;
      case 'n': out += alias; break;
      case 'r': out += user; break;
      case 'u': out += local_user; break;
      case '%': out += '%'; break;
      default: out += '%'; continue;  // the next character is copied on its own turn
    }
    ++i;
  }
  return out;
}

std::string expand_tilde(std::string_view path, std::string_view home) {
  if (path == "~") return std::string(home);
  if (path.substr(0, 2) == "~/") return (fs::path(home) / fs::path(path.substr(2))).string();
  return std::string(path);
}

ResolvedHost target(const std::vector<Block>& blocks, std::string_view alias, std::string_view local_user,
                    std::string_view home) {
  ResolvedHost r;
  for (const Block& b : blocks) {
    if (!applies(b, alias)) continue;
    for (const auto& [k, v] : b.options) r.options.emplace(k, v);
  }
  auto opt = [&](const char* k) -> const std::string* {
    auto it = r.options.find(k);
    return it == r.options.end() ? nullptr : &it->second;
  };
  r.host = opt("hostname") ? tokens(*opt("hostname"), alias, alias, "", local_user, home) : std::string(alias);
  r.user = opt("user") ? *opt("user") : std::string(local_user);
  if (const std::string* id = opt("identityfile"); id && !ut::ascii_iequals(*id, "none"))
    r.identity = ut::lossy_utf8(expand_tilde(tokens(*id, alias, r.host, r.user, local_user, home), home));
  if (const std::string* p = opt("port")) r.port = parse_port(*p).value_or(22);
  return r;
}

winscp::ImportOutcome import_ssh_config() {
  const auto home_path = config_file::home_dir();
  if (!home_path) return std::string("cannot locate home directory");
  const fs::path config = *home_path / ".ssh" / "config";
  auto r = config_file::read_whole(config);
  if (r.state != config_file::ReadState::Ok)
    return "Cannot read " + config.string() + ": " + varnel_core::os_error_text(r.error);
  if (!ut::valid_utf8(r.text)) return "Cannot read " + config.string() + ": stream did not contain valid UTF-8";

  const std::string local_user = local_user_name();
  Parser parser;
  parser.ssh_dir = *home_path / ".ssh";
  parser.home = home_path->string();
  parser.feed(r.text, 0);

  winscp::ImportReport report;
  std::vector<std::string> alias_warnings;
  std::vector<sites::Site> imported;
  std::set<std::string> used;
  for (std::size_t i = 1; i < parser.blocks.size(); ++i) {
    const auto alias = concrete_alias(parser.blocks[i]);
    if (!alias || !used.insert(*alias).second) continue;
    const ResolvedHost h = target(parser.blocks, *alias, local_user, parser.home);
    if (h.options.count("proxycommand"))
      alias_warnings.push_back(*alias + DASH + "ProxyCommand isn't supported; imported without it");
    sites::Site s;
    s.name = *alias;
    s.protocol = "sftp";
    s.host = h.host;
    s.port = h.port;
    s.username = h.user;
    s.auth_mode = h.identity.empty() ? "agent" : "key";
    s.key_path = h.identity;
    s.jump_port = 22;
    s.jump_auth_mode = "password";
    if (auto pj = h.options.find("proxyjump"); pj != h.options.end() && !ut::ascii_iequals(pj->second, "none")) {
      const std::string& v = pj->second;
      if (v.find(',') != std::string::npos) {
        report.skipped.push_back(*alias + DASH + "ProxyJump through several hosts isn't supported");
        continue;
      }
      std::optional<std::string> user;
      std::string rest = v;
      if (const auto at = v.rfind('@'); at != std::string::npos) {
        user = v.substr(0, at);
        rest = v.substr(at + 1);
      }
      std::optional<std::uint16_t> port;
      std::string jump_alias = rest;
      if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
        if (auto p = parse_port(std::string_view(rest).substr(colon + 1))) {
          port = p;
          jump_alias = rest.substr(0, colon);
        }
      }
      const ResolvedHost j = target(parser.blocks, jump_alias, local_user, parser.home);
      s.use_jump = true;
      s.jump_host = j.host;
      s.jump_port = port.value_or(j.port);
      s.jump_user = user.value_or(j.user);
      s.jump_auth_mode = j.identity.empty() ? "agent" : "key";
      s.jump_key_path = j.identity;
    }
    if (!s.key_path.empty() && !path_exists(s.key_path))
      alias_warnings.push_back(*alias + DASH + "key file " + s.key_path + " not found");
    if (!s.jump_key_path.empty() && !path_exists(s.jump_key_path))
      alias_warnings.push_back(*alias + DASH + "key file " + s.jump_key_path + " not found");
    imported.push_back(std::move(s));
  }

  if (imported.empty() && report.skipped.empty()) return "No Host entries found in " + config.string();
  sites::Change change;
  for (sites::Site& s : imported) {
    sites::upsert_import(change.sites, std::move(s));
    ++report.imported;
  }
  sites::sort_sites(change.sites);
  if (auto failure = change.commit()) return *failure;
  report.warnings = std::move(parser.warnings);
  report.warnings.insert(report.warnings.end(), alias_warnings.begin(), alias_warnings.end());
  return report;
}

Answer import_ssh_config_command() {
  auto outcome = import_ssh_config();
  if (auto* text = std::get_if<std::string>(&outcome)) return Answer::fail(*text);
  return Answer::ok(std::get<winscp::ImportReport>(outcome).to_json());
}

}  // namespace varnel_app::sshconfig
