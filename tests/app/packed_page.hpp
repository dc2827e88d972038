// A folder of page files packed the way the build packs the front end, for tests that serve a page
// of their own through the real shell.
#pragma once

#include <brotli/encode.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend/asset_table.hpp"
#include "frontend/assets.hpp"
#include "support/harness.hpp"

namespace varnel_test {

struct PackedPage {
  std::vector<std::string> keys, blobs;
  std::vector<varnel_app::assets::Packed> entries;
  std::vector<std::uint32_t> displacement;
  varnel_app::assets::Table table;

  explicit PackedPage(const std::filesystem::path& dir) {
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      const std::string bytes = read_file(e.path());
      std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
      std::size_t n = out.size();
      BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()),
                            &n, reinterpret_cast<uint8_t*>(out.data()));
      out.resize(n);
      keys.push_back("/" + std::filesystem::relative(e.path(), dir).generic_string());
      blobs.push_back(out);
    }
    auto layout = varnel_app::assets::layout(keys);
    displacement = layout->displacement;
    entries.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) entries[layout->slots[i]] = {keys[i], blobs[i]};
    table = {entries.data(), entries.size(), displacement.data()};
  }
};

}  // namespace varnel_test
