// Server replies: reading them whole, and the few reply bodies that carry values.
#include <limits>

#include "ftp/ftp.hpp"
#include "ftp/text.hpp"
#include "lib/text.hpp"
#include "transport/transport.hpp"

namespace varnel_core::ftp {
namespace text {

// Accepts only a string made wholly of digits, so signs, blanks and an empty string give nothing.
// Leading zeros are allowed.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161, a next digit of 5 still fits and gives the largest 64-bit value, while
    // a 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years count only when divisible by 400: 2000 has a 29 February, 1900 does not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

}  // namespace

// An impossible day (30 February) is refused: timegm would roll it into the next month.
std::optional<std::int64_t> utc_time(int year, int month, int day, int hour, int minute, int second) {
  // The month must be checked before days_in_month runs, since that function indexes its table
  // with month - 1. Second 60 is let through for leap seconds; timegm carries it into the next
  // minute.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the machine's time zone. Dates before
  // 1970 come out negative.
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace text

namespace {

const char* const BAD_SYNTAX = "Response contains an invalid syntax";

bool has_code(std::string_view line) {
  return line.size() >= 3 && text::is_digit(line[0]) && text::is_digit(line[1]) && text::is_digit(line[2]);
}

// Turns the end of the stream into an error. A blank line from the server still carries its line
// end, so it is not mistaken for a close.
Result<std::string> next_or_closed(const LineSource& next_line) {
  auto line = next_line();
  if (!line) return std::move(line).error();
  if (line->empty()) return Error::connection("Connection error: connection closed by the server");
  return line;
}

}  // namespace

Error unexpected_reply(const Reply& reply) {
  // 452: insufficient storage; 552: storage allocation exceeded.
  Error e = Error::protocol("Invalid response: [" + std::to_string(reply.code) + "] " + reply.text);
  if (reply.code == 452 || reply.code == 552) return transport::no_space(std::move(e));
  return e;
}

// Relies on unexpected_reply using the Protocol kind: that kind alone means the server answered
// and refused.
Error login_error(const Error& failure) {
  return Error(failure).as_kind(failure.kind == ErrorKind::Protocol ? ErrorKind::Auth : ErrorKind::Connection);
}

Result<Reply> read_reply(const LineSource& next_line) {
  auto first = next_or_closed(next_line);
  if (!first) return std::move(first).error();
  // The length counts the line end, as it came over the wire.
  if (first->size() < 5 || !has_code(*first)) return Error::connection(BAD_SYNTAX);
  std::string raw = *first;
  // A dash after the code opens a multi-line reply, which runs until a line starts with the same
  // code and a space. After "211-Features", lines such as " SIZE" or "211-more" are collected and
  // "211 End" finishes it. A stream that ends earlier fails the whole reply.
  if ((*first)[3] == '-') {
    const std::string end = first->substr(0, 3) + " ";
    for (;;) {
      auto line = next_or_closed(next_line);
      if (!line) return std::move(line).error();
      raw += *line;
      if (line->starts_with(end)) break;
    }
  }
  Reply r;
  r.code = (raw[0] - '0') * 100 + (raw[1] - '0') * 10 + (raw[2] - '0');
  // The code stays at the front of the text; parse_size and parse_mdtm count on it being there.
  r.text = std::string(trim_end(lossy_utf8(raw)));
  return r;
}

// Tries each opening parenthesis in turn, so a remark in brackets before the address does no harm.
// "(192,168,1,2,19,137)" gives 19 * 256 + 137 = 5001.
Result<std::uint16_t> parse_pasv(const Reply& reply) {
  const std::string& t = reply.text;
  for (std::size_t open = t.find('('); open != std::string::npos; open = t.find('(', open + 1)) {
    std::size_t i = open + 1;
    unsigned nums[6];
    int n = 0;
    for (; n < 6; ++n) {
      const std::size_t start = i;
      unsigned v = 0;
      while (i < t.size() && text::is_digit(t[i]) && v < 1000) v = v * 10 + static_cast<unsigned>(t[i++] - '0');
      // The digit loop stops once v reaches 1000, which keeps it from overflowing. No digits at
      // all, or digits left over after that stop, rule out this parenthesis.
      if (i == start || (i < t.size() && text::is_digit(t[i]))) break;
      nums[n] = v;
      const char sep = n < 5 ? ',' : ')';
      if (i >= t.size() || t[i] != sep) break;
      ++i;
    }
    // A break leaves n below 6, even when only the closing parenthesis is wrong.
    if (n < 6) continue;
    for (const unsigned v : nums)
      if (v > 255) return unexpected_reply(reply);
    return static_cast<std::uint16_t>(nums[4] * 256 + nums[5]);
  }
  return unexpected_reply(reply);
}

Result<std::uint16_t> parse_epsv(const Reply& reply) {
  // "(|||port|)": three delimiters, the port, the delimiter again.
  const std::string& t = reply.text;
  const std::size_t open = t.find('(');
  // Guarantees that the three delimiters and at least two characters after them can be read.
  if (open == std::string::npos || open + 5 >= t.size()) return unexpected_reply(reply);
  const char d = t[open + 1];
  if (t[open + 2] != d || t[open + 3] != d) return unexpected_reply(reply);
  std::size_t i = open + 4;
  unsigned port = 0;
  while (i < t.size() && text::is_digit(t[i]) && port <= 65535) port = port * 10 + static_cast<unsigned>(t[i++] - '0');
  // The digit loop ends as soon as port passes 65535, so an overlong number is caught here without
  // overflowing. "(|||6446|)" passes with 6446.
  if (i == open + 4 || port == 0 || port > 65535 || i + 1 >= t.size() || t[i] != d || t[i + 1] != ')')
    return unexpected_reply(reply);
  return static_cast<std::uint16_t>(port);
}

std::optional<std::string> feature(const Reply& feat, std::string_view name) {
  std::string_view t = feat.text;
  while (!t.empty()) {
    const std::size_t lf = t.find('\n');
    std::string_view line = trim(t.substr(0, lf));
    t.remove_prefix(lf == std::string_view::npos ? t.size() : lf + 1);
    // The whole first word is compared, so "REST" does not match a longer name that begins with
    // it. A feature with nothing after its name gives an empty string, which differs from none.
    const std::string_view word = line.substr(0, line.find(' '));
    if (ascii_iequals(word, name)) return std::string(trim_start(line.substr(word.size())));
  }
  return std::nullopt;
}

Result<std::uint64_t> parse_size(const Reply& reply) {
  const std::string_view t = trim_end(reply.text);
  // Walks back over the digits that end the text: "213 1048576" stops at index 4. When the text
  // does not end in a digit, parse_u64 receives an empty string and refuses it.
  std::size_t start = t.size();
  while (start > 0 && text::is_digit(t[start - 1])) --start;
  // The code itself is not the size.
  if (start <= 3) return Error::connection(BAD_SYNTAX);
  const auto v = text::parse_u64(t.substr(start));
  if (!v) return Error::connection(BAD_SYNTAX);
  return *v;
}

Result<std::int64_t> parse_mdtm(const Reply& reply) {
  if (reply.text.size() < 4) return Error::connection(BAD_SYNTAX);
  // Steps over the code and the character after it. Only the first 14 characters of the rest are
  // read, so a fraction of a second is ignored.
  const std::string_view t = trim_start(std::string_view(reply.text).substr(4));
  if (t.size() < 14) return Error::connection(BAD_SYNTAX);
  for (std::size_t i = 0; i < 14; ++i)
    if (!text::is_digit(t[i])) return Error::connection(BAD_SYNTAX);
  const auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const auto when = text::utc_time(num(0, 4), num(4, 2), num(6, 2), num(8, 2), num(10, 2), num(12, 2));
  if (!when) return Error::connection(BAD_SYNTAX);
  // Unlike modify_time for MLSD, this also hands on times at or before the epoch.
  return *when;
}

Result<std::string> parse_pwd(const Reply& reply) {
  const std::string_view t = reply.text;
  const auto open = t.find('"');
  if (open == std::string_view::npos) return Error::connection(BAD_SYNTAX);
  std::string path;
  for (std::size_t i = open + 1; i < t.size(); ++i) {
    if (t[i] != '"') {
      path += t[i];
      continue;
    }
    // A doubled quote stands for one quote in the name, and a single one ends it: "/a ""b""" in
    // the reply becomes /a "b". Text after the closing quote is ignored.
    if (i + 1 < t.size() && t[i + 1] == '"') {
      path += '"';
      ++i;
      continue;
    }
    // Every caller joins names to it with "/": a drive letter or a relative name would not list.
    if (path.empty() || path[0] != '/') return Error::protocol("the server's folder is not an absolute path: " + path);
    return path;
  }
  // Reached only when the closing quote never came, so a cut-off path is not returned.
  return Error::connection(BAD_SYNTAX);
}

}  // namespace varnel_core::ftp
