/*
 * Parses version texts into numbers and pre-release identifiers and orders them by
 * semantic-versioning precedence. compare relies on what parse_version has checked, above all that
 * numeric identifiers have no leading zeros, so its arguments should come from there.
 * compare_versions joins the two for plain texts.
 */
#include "update/version.hpp"

#include "lib/text.hpp"
#include "update/updates.hpp"

namespace varnel_app::updates {
namespace {

using varnel_core::split;

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

std::optional<std::uint64_t> number(const std::string& s) {
  // Nineteen nines still fit in 64 bits, while 20 digits may not, so stoull cannot throw here. "0"
  // passes, "01" does not.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  return std::stoull(s);
}

}  // namespace

std::optional<Version> parse_version(const std::string& text) {
  std::string core = text, build;
  // Build metadata is cut first because it may hold dashes: "1.2.3-rc.1+b-7" leaves "1.2.3-rc.1",
  // which then splits into the core "1.2.3" and the identifiers rc and 1.
  if (auto plus = core.find('+'); plus != std::string::npos) {
    build = core.substr(plus + 1);
    core.resize(plus);
    for (const auto& id : split(build, '.'))
      if (!identifier_chars(id)) return std::nullopt;
  }
  Version v;
  if (auto dash = core.find('-'); dash != std::string::npos) {
    v.pre = split(core.substr(dash + 1), '.');
    core.resize(dash);
    for (const auto& id : v.pre)
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  const auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int compare(const Version& x, const Version& y) {
  for (auto [a, b] : {std::pair{x.major, y.major}, {x.minor, y.minor}, {x.patch, y.patch}})
    if (a != b) return a < b ? -1 : 1;
  // A pre-release comes before its release.
  if (x.pre.empty() || y.pre.empty()) return x.pre.empty() == y.pre.empty() ? 0 : (x.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < x.pre.size() && i < y.pre.size(); ++i) {
    const auto &a = x.pre[i], &b = y.pre[i];
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
      // Without leading zeros the longer digit run is the larger number, so no length can
      // overflow: 9 precedes 10 by length, 10 precedes 11 by text.
      if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
      if (a != b) return a < b ? -1 : 1;
    } else if (na != nb) {
      // Numbers precede words: 1.0.0-1 is earlier than 1.0.0-alpha.
      return na ? -1 : 1;
    } else if (a != b) {
      return a < b ? -1 : 1;
    }
  }
  if (x.pre.size() == y.pre.size()) return 0;
  // With all shared identifiers equal, the shorter list is earlier: 1.0.0-alpha before
  // 1.0.0-alpha.1.
  return x.pre.size() < y.pre.size() ? -1 : 1;
}

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  const auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  return compare(*x, *y);
}

}  // namespace varnel_app::updates
