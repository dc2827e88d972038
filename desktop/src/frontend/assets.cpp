/*
 * Finds packed files by key in a perfect-hash table and unpacks them. load runs find, then
 * decompress, and answers none if either fails. The table must have been laid out with the same
 * hash functions that find uses.
 */
#include "frontend/assets.hpp"

#include <brotli/decode.h>

#include <memory>

#include "frontend/asset_table.hpp"

namespace varnel_app::assets {

const Packed* find(const Table& table, std::string_view key) {
  // Also keeps the modulo in bucket_of from dividing by zero.
  if (table.count == 0) return nullptr;
  const std::size_t b = bucket_of(key, table.count);
  const Packed& p = table.entries[slot_of(key, table.displacement[b], table.count)];
  // Unknown keys hash to some slot too, so the stored key must be compared.
  return p.key == key ? &p : nullptr;
}

std::string decompress(std::string_view brotli, bool* ok) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  std::string out;
  *ok = false;
  if (!state) return out;
  std::size_t in_left = brotli.size();
  auto* in = reinterpret_cast<const std::uint8_t*>(brotli.data());
  char buf[65536];
  for (;;) {
    std::size_t out_left = sizeof buf;
    auto* next_out = reinterpret_cast<std::uint8_t*>(buf);
    const auto r = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
    // Output is appended even before an error, so the result counts only when ok is true. The
    // decoder itself advances in and in_left between passes.
    out.append(buf, sizeof buf - out_left);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      *ok = true;
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return out;  // an error, or a stream that ends early
  }
}

std::optional<std::string> load(const Table& table, std::string_view key) {
  const Packed* p = find(table, key);
  if (!p) return std::nullopt;
  bool ok = false;
  std::string bytes = decompress(p->data, &ok);
  if (!ok) return std::nullopt;
  return bytes;
}

// Matches the ending case-sensitively, so "/a.PNG" gets the general type. "/a.mjs" doesn't end in
// ".js" and needs its own test.
std::string_view mime_type(std::string_view key) {
  auto ends = [&](std::string_view ext) {
    return key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".webp")) return "image/webp";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".txt") || ends(".md")) return "text/plain";
  return "application/octet-stream";
}

}  // namespace varnel_app::assets
