#include "browse/name_order.hpp"

namespace varnel_app::name_order {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The digit run at `i` without its leading zeros; `i` moves past the run.
std::string_view digits_at(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && digit(s[i])) ++i;
  while (start + 1 < i && s[start] == '0') ++start;
  return s.substr(start, i - start);
}

}  // namespace

bool before(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      const std::string_view x = digits_at(a, i), y = digits_at(b, j);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      continue;
    }
    const auto x = static_cast<unsigned char>(folded(a[i++])), y = static_cast<unsigned char>(folded(b[j++]));
    if (x != y) return x < y;
  }
  if (i < a.size() || j < b.size()) return j < b.size();
  return a < b;
}

}  // namespace varnel_app::name_order
