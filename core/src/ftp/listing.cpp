// Listing lines in the Unix ("ls -l") and DOS forms, and whole listings.
#include <array>
#include <cctype>
#include <vector>

#include "ftp/ftp.hpp"
#include "ftp/text.hpp"
#include "lib/text.hpp"

namespace varnel_core::ftp {
namespace {

using text::is_digit;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A field of a line and where it ends.
struct Field {
  std::string_view text;
  std::size_t end = 0;
};

// The first `max` blank-separated fields of a line, with their positions.
std::vector<Field> fields(std::string_view s, std::size_t max) {
  std::vector<Field> out;
  std::size_t i = 0;
  while (out.size() < max) {
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i == s.size()) break;
    const std::size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    out.push_back({s.substr(start, i - start), i});
  }
  return out;
}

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

// The name column: one blank after the field before it, so leading spaces of a name stay.
std::string_view name_after(std::string_view line, std::size_t field_end) {
  if (field_end >= line.size()) return {};
  return line.substr(field_end + 1);
}

// Type and permissions, with the mark of an SELinux context, ACL or extended attributes after them.
bool unix_mode(std::string_view mode) {
  if (mode.size() == 11 && std::string_view(".+@").find(mode[10]) != std::string_view::npos) mode.remove_suffix(1);
  if (mode.size() != 10 || std::string_view("-dlcbps").find(mode[0]) == std::string_view::npos) return false;
  for (const char c : mode.substr(1))
    if (std::string_view("-rwxsStT").find(c) == std::string_view::npos) return false;
  return true;
}

// The size column from field `at`: digits, or (`device`) a device's numbers "major, minor" in one
// or two fields, which are no size (0). Answers the index of the field after it.
std::optional<std::size_t> unix_size(const std::vector<Field>& f, std::size_t at, bool device, std::uint64_t& size) {
  if (at >= f.size()) return std::nullopt;
  if (!device) {
    const auto n = text::parse_u64(f[at].text);
    if (!n) return std::nullopt;
    size = *n;
    return at + 1;
  }
  const std::string_view t = f[at].text;
  const std::size_t comma = t.find(',');
  if (comma == std::string_view::npos || comma == 0 || !all_digits(t.substr(0, comma), 1, 8)) return std::nullopt;
  size = 0;
  if (comma + 1 < t.size()) return all_digits(t.substr(comma + 1), 1, 8) ? std::optional(at + 1) : std::nullopt;
  if (at + 1 < f.size() && all_digits(f[at + 1].text, 1, 8)) return at + 2;
  return std::nullopt;
}

// A listing's date: whether it has the form of one, and its time. A date of that form whose day
// the month lacks (30 February) is an unknown time, never the day it would roll over to.
struct ListedTime {
  bool readable = false;
  std::optional<std::int64_t> at;
  std::int64_t step = 60;  // minutes at best
};

constexpr std::int64_t DAY = 86400;

ListedTime listed_time(int year, int month, int day, int hour, int minute) {
  if (auto t = text::utc_time(year, month, day, hour, minute, 0)) return {true, t};
  return {day >= 1 && day <= 31 && text::utc_time(year, month, 1, hour, minute, 0).has_value(), std::nullopt};
}

// Month, day and a time or a year, from field `at`.
ListedTime unix_date(const std::vector<Field>& f, std::size_t at, int current_year) {
  if (at + 2 >= f.size()) return {};
  const int month = month_number(f[at].text);
  const std::string_view day = f[at + 1].text;
  const std::string_view when = f[at + 2].text;
  if (month == 0 || !all_digits(day, 1, 2)) return {};
  if (all_digits(when, 4, 4)) {
    ListedTime t = listed_time(number(when), month, number(day), 0, 0);
    t.step = DAY;
    return t;
  }
  const auto colon = when.find(':');
  if (colon == std::string_view::npos || !all_digits(when.substr(0, colon), 1, 2) ||
      !all_digits(when.substr(colon + 1), 1, 2))
    return {};
  return listed_time(current_year, month, number(day), number(when.substr(0, colon)), number(when.substr(colon + 1)));
}

std::optional<Entry> parse_unix(std::string_view line, int current_year) {
  // mode, links, owner, group, size (two fields for a device), month, day, time or year
  const auto f = fields(line, 9);
  if (f.size() < 7 || !unix_mode(f[0].text) || !all_digits(f[1].text, 1, std::string_view::npos)) return std::nullopt;
  const char type = f[0].text[0];
  const bool device = type == 'c' || type == 'b';
  struct Layout {
    std::size_t size_at;
    bool numbers;
  };
  // With a group column first, as some servers leave it out; a device's numbers before a size,
  // so that "1," never reads as a group.
  const Layout layouts[] = {{4, true}, {3, true}, {4, false}, {3, false}};
  for (const auto& [size_at, numbers] : layouts) {
    if (numbers && !device) continue;
    std::uint64_t size = 0;
    const auto date_at = unix_size(f, size_at, numbers, size);
    if (!date_at) continue;
    const auto mtime = unix_date(f, *date_at, current_year);
    if (!mtime.readable) continue;
    std::string_view name = name_after(line, f[*date_at + 2].end);
    if (name.empty()) return std::nullopt;
    Entry e;
    e.is_dir = type == 'd';
    e.is_symlink = type == 'l';
    if (e.is_symlink) name = name.substr(0, name.find(" -> "));
    if (type != '-' && type != 'd' && type != 'l') e.special = type;
    e.name = std::string(name);
    e.size = size;
    e.mtime = positive(mtime.at);
    e.mtime_step = mtime.step;
    return e;
  }
  return std::nullopt;
}

// Digits, or digits in groups of three separated by commas ("1,234").
std::optional<std::uint64_t> dos_size(std::string_view t) {
  std::string digits;
  const std::size_t first = t.find(',');
  if (first != std::string_view::npos) {
    if (first == 0 || first > 3) return std::nullopt;
    for (std::size_t i = first; i < t.size(); i += 4)
      if (t[i] != ',' || !all_digits(t.substr(i + 1, 3), 3, 3)) return std::nullopt;
    for (const char c : t)
      if (c != ',') digits.push_back(c);
    t = digits;
  }
  return text::parse_u64(t);
}

// "HH:MM" with "AM"/"PM" after it (with or without a blank), or a 24-hour "HH:MM"; the hour, or -1.
// Consumes the fields it read.
int dos_hour(const std::vector<Field>& f, std::size_t& at, int& minute) {
  const std::string_view t = f[at].text;
  if (t.size() < 5 || !all_digits(t.substr(0, 2), 2, 2) || t[2] != ':' || !all_digits(t.substr(3, 2), 2, 2)) return -1;
  const int hour = number(t.substr(0, 2));
  minute = number(t.substr(3, 2));
  std::string_view mark = t.substr(5);
  ++at;
  if (mark.empty() && at < f.size() && (f[at].text == "AM" || f[at].text == "PM")) mark = f[at++].text;
  if (mark.empty()) return hour <= 23 ? hour : -1;
  if ((mark != "AM" && mark != "PM") || hour < 1 || hour > 12) return -1;
  return hour % 12 + (mark == "PM" ? 12 : 0);
}

std::optional<Entry> parse_dos(std::string_view line) {
  // "MM-DD-YY" or "MM-DD-YYYY", a time, "<DIR>" or a size, the name
  const auto f = fields(line, 5);
  if (f.size() < 4) return std::nullopt;
  const std::string_view d = f[0].text;
  if ((d.size() != 8 && d.size() != 10) || !all_digits(d.substr(0, 2), 2, 2) || d[2] != '-' ||
      !all_digits(d.substr(3, 2), 2, 2) || d[5] != '-' || !all_digits(d.substr(6), 2, 4))
    return std::nullopt;
  int year = number(d.substr(6));
  if (d.size() == 8) year += year < 70 ? 2000 : 1900;
  std::size_t at = 1;
  int minute = 0;
  const int hour = dos_hour(f, at, minute);
  if (hour < 0 || at + 1 >= f.size()) return std::nullopt;
  const auto mtime = listed_time(year, number(d.substr(0, 2)), number(d.substr(3, 2)), hour, minute);
  if (!mtime.readable) return std::nullopt;

  Entry e;
  e.mtime = positive(mtime.at);
  e.mtime_step = mtime.step;
  std::string_view name;
  if (f[at].text == "<DIR>") {
    e.is_dir = true;
    // Folder names are padded to the file names' column: no way to tell leading spaces there.
    name = trim_start(line.substr(f[at].end));
  } else {
    const auto size = dos_size(f[at].text);
    if (!size) return std::nullopt;
    e.size = *size;
    name = name_after(line, f[at].end);
  }
  if (name.empty()) return std::nullopt;
  e.name = std::string(name);
  return e;
}

// The lines of a listing: each ends at LF, a CR before it is dropped, empty lines are left out.
template <class Visit>
void each_line(std::string_view data, const Visit& visit) {
  while (!data.empty()) {
    const std::size_t lf = data.find('\n');
    std::string_view raw = data.substr(0, lf);
    data.remove_prefix(lf == std::string_view::npos ? data.size() : lf + 1);
    if (lf != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (!raw.empty()) visit(raw);
  }
}

// The "ls" summary line, which names no entry.
bool is_total_line(std::string_view line) {
  return line.starts_with("total ") && all_digits(trim_start(line.substr(6)), 1, std::string_view::npos);
}

bool addressable_name(std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view("/\r\n\0", 4)) == std::string_view::npos;
}

void add_listed(Listing& out, std::optional<Entry> e) {
  if (!e) {
    out.complete = false;
    return;
  }
  if (e->name == "." || e->name == "..") return;
  // Names that could step out of a folder, or that no command can carry, are never handed on;
  // the entry is still there, so the listing is not whole.
  if (!addressable_name(e->name)) {
    out.complete = false;
    return;
  }
  out.entries.push_back(std::move(*e));
}

}  // namespace

std::optional<Entry> parse_list_line(std::string_view line, int current_year) {
  if (auto e = parse_unix(line, current_year)) return e;
  return parse_dos(line);
}

Listing parse_listing(std::string_view data, int current_year) {
  Listing out;
  each_line(data, [&](std::string_view line) {
    // Names keep the server's bytes, UTF-8 or not, so that commands can address them.
    if (!is_total_line(line)) add_listed(out, parse_list_line(line, current_year));
  });
  return out;
}

Listing parse_mlsd(std::string_view data) {
  Listing out;
  each_line(data, [&](std::string_view line) { add_listed(out, parse_mlsd_line(line)); });
  return out;
}

}  // namespace varnel_core::ftp
