// Listing lines in the Unix ("ls -l") and DOS forms.
#include <array>
#include <cctype>

#include "ftp/ftp.hpp"
#include "ftp/text.hpp"
#include "lib/text.hpp"

namespace varnel_core::ftp {
namespace {

using text::is_digit;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Walks a line field by field; fields are separated by one or more blanks.
struct Fields {
  std::string_view s;
  std::size_t i = 0;

  // The next field; empty at the end of the line.
  std::string_view next() {
    const std::size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    const std::string_view f = s.substr(start, i - start);
    skip_blanks();
    return f;
  }
  bool skip_blanks() {
    const std::size_t start = i;
    while (i < s.size() && is_blank(s[i])) ++i;
    return i > start;
  }
  std::string_view rest() const { return s.substr(i); }
};

bool all_digits(std::string_view f, std::size_t min, std::size_t max) {
  if (f.size() < min || f.size() > max) return false;
  for (const char c : f)
    if (!is_digit(c)) return false;
  return true;
}

int number(std::string_view digits) {
  int v = 0;
  for (const char c : digits) v = v * 10 + (c - '0');
  return v;
}

// 1 to 12 for an English month name or its three-letter abbreviation.
int month_number(std::string_view word) {
  static const std::array<const char*, 12> names = {"january",   "february", "march",    "april",
                                                    "may",       "june",     "july",     "august",
                                                    "september", "october",  "november", "december"};
  for (std::size_t m = 0; m < names.size(); ++m) {
    const std::string_view full = names[m];
    if (ascii_iequals(word, full) || ascii_iequals(word, full.substr(0, 3))) return static_cast<int>(m) + 1;
  }
  return 0;
}

std::optional<std::int64_t> positive(std::optional<std::int64_t> t) {
  if (t && *t > 0) return t;
  return std::nullopt;
}

std::optional<Entry> parse_unix(std::string_view line, int current_year) {
  Fields f{line};
  const std::string_view mode = f.next();
  if (mode.size() != 10) return std::nullopt;
  const char type = mode[0];
  if (type != '-' && type != 'd' && type != 'l') return std::nullopt;
  for (const char c : mode.substr(1))
    if (std::string_view("-rwxsStT").find(c) == std::string_view::npos) return std::nullopt;
  if (!all_digits(f.next(), 1, std::string_view::npos)) return std::nullopt;  // link count
  if (f.next().empty() || f.next().empty()) return std::nullopt;              // owner, group
  const auto size = text::parse_u64(f.next());
  if (!size) return std::nullopt;
  const int month = month_number(f.next());
  const std::string_view day = f.next();
  const std::string_view when = f.next();
  if (month == 0 || !all_digits(day, 1, 2)) return std::nullopt;
  std::optional<std::int64_t> mtime;
  if (all_digits(when, 4, 4)) {
    mtime = text::utc_time(number(when), month, number(day), 0, 0, 0);
  } else {
    const auto colon = when.find(':');
    if (colon == std::string_view::npos || !all_digits(when.substr(0, colon), 1, 2) ||
        !all_digits(when.substr(colon + 1), 1, 2))
      return std::nullopt;
    mtime = text::utc_time(current_year, month, number(day), number(when.substr(0, colon)),
                           number(when.substr(colon + 1)), 0);
  }
  if (!mtime) return std::nullopt;
  std::string_view name = f.rest();
  if (name.empty()) return std::nullopt;
  Entry e;
  e.is_dir = type == 'd';
  e.is_symlink = type == 'l';
  if (e.is_symlink) name = name.substr(0, name.find(" -> "));
  e.name = std::string(name);
  e.size = *size;
  e.mtime = positive(mtime);
  return e;
}

std::optional<Entry> parse_dos(std::string_view line) {
  // "MM-DD-YY HH:MM[ ]AM|PM"
  if (line.size() < 8 || !all_digits(line.substr(0, 2), 2, 2) || line[2] != '-' ||
      !all_digits(line.substr(3, 2), 2, 2) || line[5] != '-' || !all_digits(line.substr(6, 2), 2, 2))
    return std::nullopt;
  Fields f{line, 8};
  if (!f.skip_blanks()) return std::nullopt;
  std::string_view t = f.rest();
  if (t.size() < 5 || !all_digits(t.substr(0, 2), 2, 2) || t[2] != ':' || !all_digits(t.substr(3, 2), 2, 2))
    return std::nullopt;
  int hour = number(t.substr(0, 2));
  const int minute = number(t.substr(3, 2));
  f.i += 5;
  f.skip_blanks();
  t = f.rest();
  if (t.size() < 2 || (t[0] != 'A' && t[0] != 'P') || t[1] != 'M') return std::nullopt;
  const bool pm = t[0] == 'P';
  f.i += 2;
  if (!f.skip_blanks()) return std::nullopt;

  t = f.rest();
  const bool dir = t.starts_with("<DIR>");
  if (dir) f.i += 5;
  const std::size_t size_start = f.i;
  while (f.i < line.size() && (is_digit(line[f.i]) || line[f.i] == ',')) ++f.i;
  const std::string_view size_text = line.substr(size_start, f.i - size_start);
  if (!f.skip_blanks() || f.rest().empty()) return std::nullopt;

  const int year2 = number(line.substr(6, 2));
  if (hour < 1 || hour > 12) return std::nullopt;
  hour = hour % 12 + (pm ? 12 : 0);
  const int year = year2 < 70 ? 2000 + year2 : 1900 + year2;
  const auto mtime = text::utc_time(year, number(line.substr(0, 2)), number(line.substr(3, 2)), hour, minute, 0);
  if (!mtime) return std::nullopt;

  Entry e;
  e.name = std::string(f.rest());
  e.is_dir = dir;
  if (!dir) {
    const auto size = text::parse_u64(size_text);
    if (!size) return std::nullopt;
    e.size = *size;
  }
  e.mtime = positive(mtime);
  return e;
}

bool safe_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::optional<Entry> parse_list_line(std::string_view line, int current_year) {
  if (auto e = parse_unix(line, current_year)) return e;
  return parse_dos(line);
}

std::vector<Entry> parse_listing(std::string_view data, int current_year) {
  std::vector<Entry> out;
  while (!data.empty()) {
    const std::size_t lf = data.find('\n');
    std::string_view raw = data.substr(0, lf);
    data.remove_prefix(lf == std::string_view::npos ? data.size() : lf + 1);
    if (lf != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.empty()) continue;
    // Names keep the server's bytes, UTF-8 or not, so that commands can address them.
    auto e = parse_list_line(raw, current_year);
    // Names that could step out of a folder are never handed on.
    if (e && safe_name(e->name)) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace varnel_core::ftp
