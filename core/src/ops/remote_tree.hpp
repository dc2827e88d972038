// Walks over a remote tree: recursive delete, name search and total size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "transport/transport.hpp"

namespace varnel_core::ops {

// A search stops quietly once it holds this many hits.
inline constexpr std::size_t FIND_LIMIT = 1000;

// The hit's remote path and its entry exactly as the listing gave it.
using SearchHit = std::pair<std::string, Entry>;

// Deletes a remote folder with everything in it; links, the start itself included, are removed as
// links, never followed.
Status remove_dir_all(Transport& t, const std::string& dir);

// Depth-first, in listing order, the names below `base` that match `mask` (glob_match).
// Only a failure to list `base` itself is an error.
Result<std::vector<SearchHit>> find(Transport& t, const std::string& base, const std::string& mask);
Status find_inner(Transport& t, const std::string& dir, const std::string& mask, std::vector<SearchHit>& hits);

// The total size of the files below a remote folder; links to folders are not entered, and a
// subfolder that cannot be listed counts as empty.
Result<std::uint64_t> dir_size(Transport& t, const std::string& dir);

}  // namespace varnel_core::ops
