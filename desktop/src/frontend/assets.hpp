// The packed front-end files: Brotli streams in the program, looked up by key and served decompressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel_app::assets {

struct Packed {
  std::string_view key;   // the path the page uses, beginning with "/"
  std::string_view data;  // Brotli stream
};

struct Table {
  const Packed* entries = nullptr;  // entries[slot]
  std::size_t count = 0;
  const std::uint32_t* displacement = nullptr;  // per bucket
};

// The files built into this program.
const Table& builtin();

const Packed* find(const Table& table, std::string_view key);
// The file's bytes, or none when the key is not packed or its stream is damaged.
std::optional<std::string> load(const Table& table, std::string_view key);
std::string decompress(std::string_view brotli, bool* ok);
std::string_view mime_type(std::string_view key);

}  // namespace varnel_app::assets
