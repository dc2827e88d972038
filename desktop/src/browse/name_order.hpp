// The order listings are sent in: names compared without case, with runs of digits by their value
// ("s2" before "s10"), then by their bytes. The page puts names in its own locale's order; a listing
// that arrives in nearly that order is put in order with about one comparison per name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel_app::name_order {

// A text whose plain byte order is that order.
std::string key(std::string_view name);

// The positions 0..names.size()-1 in that order.
std::vector<std::size_t> sorted(const std::vector<std::string_view>& names);

// The items in the order of their names.
template <class T, class NameOf>
std::vector<const T*> in_order(const std::vector<T>& items, NameOf name_of) {
  std::vector<std::string_view> names;
  names.reserve(items.size());
  for (const T& item : items) names.push_back(name_of(item));
  std::vector<const T*> out;
  out.reserve(items.size());
  for (const std::size_t i : sorted(names)) out.push_back(&items[i]);
  return out;
}

}  // namespace varnel_app::name_order
