#include "browse/name_order.hpp"

#include <algorithm>
#include <numeric>

namespace varnel_app::name_order {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// A digit run becomes '0', its length without leading zeros, then those digits: it compares with
// any other character as a digit does, and with another run by value. The name's own bytes follow a
// NUL, which no name holds, so names equal but for case or leading zeros keep a fixed order.
std::string key(std::string_view name) {
  std::string out;
  out.reserve(name.size() * 2 + 1);
  for (std::size_t i = 0; i < name.size();) {
    if (!digit(name[i])) {
      out += folded(name[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < name.size() && digit(name[end])) ++end;
    while (i + 1 < end && name[i] == '0') ++i;
    out += '0';
    out += static_cast<char>(std::min<std::size_t>(end - i, 255));
    out.append(name.substr(i, end - i));
    i = end;
  }
  out += '\0';
  out.append(name);
  return out;
}

std::vector<std::size_t> sorted(const std::vector<std::string_view>& names) {
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const auto& n : names) keys.push_back(key(n));
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return static_cast<std::string_view>(keys[a]).compare(keys[b]) < 0; });
  return order;
}

}  // namespace varnel_app::name_order
