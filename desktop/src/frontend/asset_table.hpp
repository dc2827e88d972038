// The perfect-hash layout of the packed front-end files, shared by the build-time packer and the
// shell: keys hash into buckets, and each bucket's displacement sends its keys to distinct slots.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel_app::assets {

inline std::uint32_t hash(std::string_view key, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ (seed * 0x9E3779B9u);
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

inline std::size_t bucket_of(std::string_view key, std::size_t n) { return hash(key, 0) % n; }
inline std::size_t slot_of(std::string_view key, std::uint32_t displacement, std::size_t n) {
  return hash(key, displacement) % n;
}

// Displacements for n distinct keys (one per bucket), and the slot of each key (slots[i] for keys[i]).
struct Layout {
  std::vector<std::uint32_t> displacement;
  std::vector<std::size_t> slots;
};

inline std::optional<Layout> layout(const std::vector<std::string>& keys) {
  const std::size_t n = keys.size();
  Layout out{std::vector<std::uint32_t>(n, 0), std::vector<std::size_t>(n, 0)};
  if (n == 0) return out;
  std::vector<std::vector<std::size_t>> buckets(n);
  for (std::size_t i = 0; i < n; ++i) buckets[bucket_of(keys[i], n)].push_back(i);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });
  std::vector<bool> taken(n, false);
  for (std::size_t b : order) {
    if (buckets[b].empty()) break;
    bool placed = false;
    for (std::uint32_t d = 1; d < 10'000'000 && !placed; ++d) {
      std::vector<std::size_t> slots;
      bool ok = true;
      for (std::size_t k : buckets[b]) {
        const std::size_t s = slot_of(keys[k], d, n);
        if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          ok = false;
          break;
        }
        slots.push_back(s);
      }
      if (!ok) continue;
      for (std::size_t j = 0; j < slots.size(); ++j) {
        taken[slots[j]] = true;
        out.slots[buckets[b][j]] = slots[j];
      }
      out.displacement[b] = d;
      placed = true;
    }
    if (!placed) return std::nullopt;
  }
  return out;
}

}  // namespace varnel_app::assets
