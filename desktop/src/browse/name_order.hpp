// The order listings are sent in: names compared without case, with runs of digits by their value
// ("s2" before "s10"). The page puts names in its own locale's order; a listing that arrives in
// nearly that order is put in order with about one comparison per name.
#pragma once

#include <string_view>

namespace varnel_app::name_order {

bool before(std::string_view a, std::string_view b);

}  // namespace varnel_app::name_order
