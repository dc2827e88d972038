// Machine listings (MLSD): "fact=value;" pairs, one space, the name exactly as stored.
#include <string>

#include "ftp/ftp.hpp"
#include "ftp/text.hpp"
#include "lib/text.hpp"

namespace varnel_core::ftp {
namespace {

// "YYYYMMDDHHMMSS", optionally with a fraction of a second, in UTC.
std::optional<std::int64_t> modify_time(std::string_view v) {
  if (v.size() < 14) return std::nullopt;
  for (std::size_t i = 0; i < 14; ++i)
    if (!text::is_digit(v[i])) return std::nullopt;
  if (v.size() > 14 && v[14] != '.') return std::nullopt;
  const auto num = [&](std::size_t at, std::size_t len) {
    int n = 0;
    for (std::size_t i = at; i < at + len; ++i) n = n * 10 + (v[i] - '0');
    return n;
  };
  auto t = text::utc_time(num(0, 4), num(4, 2), num(6, 2), num(8, 2), num(10, 2), num(12, 2));
  if (t && *t <= 0) return std::nullopt;
  return t;
}

// Octal digits; some servers write them with a "0o" prefix.
std::optional<std::uint32_t> octal_mode(std::string_view v) {
  if (v.starts_with("0o")) v.remove_prefix(2);
  if (v.empty() || v.size() > 6) return std::nullopt;
  std::uint32_t m = 0;
  for (const char c : v) {
    if (c < '0' || c > '7') return std::nullopt;
    m = m * 8 + static_cast<std::uint32_t>(c - '0');
  }
  return m;
}

// The "ls" mark of a system-specific type ("OS.unix=..."); 'l' for a link, 0 when unknown.
char unix_type(std::string_view kind) {
  if (kind.starts_with("slink") || kind.starts_with("symlink")) return 'l';
  if (kind.starts_with("chr")) return 'c';
  if (kind.starts_with("blk")) return 'b';
  if (kind.starts_with("fifo") || kind.starts_with("pipe")) return 'p';
  if (kind.starts_with("socket")) return 's';
  return 0;
}

// Sets the entry's kind from a "type" value; false for a type this client does not know.
bool apply_type(Entry& e, const std::string& type) {
  if (type == "file") return true;
  if (type == "dir") {
    e.is_dir = true;
  } else if (type == "cdir" || type == "pdir") {
    e.name = type == "cdir" ? "." : "..";
  } else {
    // RFC 3659 leaves other types to the system, as "OS.unix=...".
    const std::string_view os = "os.unix=";
    const char mark = type.starts_with(os) ? unix_type(std::string_view(type).substr(os.size())) : 0;
    if (mark == 0) return false;
    e.is_symlink = mark == 'l';
    if (mark != 'l') e.special = mark;
  }
  return true;
}

}  // namespace

std::optional<Entry> parse_mlsd_line(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space + 1 >= line.size()) return std::nullopt;
  std::string_view facts = line.substr(0, space);
  Entry e;
  e.name = std::string(line.substr(space + 1));
  bool typed = false;
  while (!facts.empty()) {
    const std::size_t semi = facts.find(';');
    const std::string_view fact = facts.substr(0, semi);
    facts.remove_prefix(semi == std::string_view::npos ? facts.size() : semi + 1);
    const std::size_t eq = fact.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string name = ascii_lower(fact.substr(0, eq));
    const std::string_view value = fact.substr(eq + 1);
    if (name == "type") {
      if (!apply_type(e, ascii_lower(value))) return std::nullopt;
      typed = true;
    } else if (name == "size") {
      const auto n = text::parse_u64(value);
      if (!n) return std::nullopt;
      e.size = *n;
    } else if (name == "modify") {
      e.mtime = modify_time(value);
    } else if (name == "unix.mode") {
      if (const auto m = octal_mode(value)) e.perms = perm_string(*m);
    }
  }
  // Without a type there is no telling a folder from a file.
  if (!typed) return std::nullopt;
  return e;
}

}  // namespace varnel_core::ftp
