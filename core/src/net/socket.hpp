// A socket is an owned descriptor, closed when dropped.
#pragma once

#include "lib/handles.hpp"

namespace varnel_core::net {

using Socket = UniqueFd;

}  // namespace varnel_core::net
