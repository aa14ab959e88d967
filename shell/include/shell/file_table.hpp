#pragma once
// The embedded front-end: Brotli-compressed files in read-only data, found through a perfect
// hash generated at build time (tools/embed_files). The hash and the displacement search live
// here, header-only, so the generator and the runtime cannot disagree about them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace shell {

// 64-bit FNV-1a over the key, seeded, with a final avalanche. One pass over the key.
constexpr std::uint64_t phf_hash(std::string_view key, std::uint64_t seed) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

struct PhfDisplacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// The slot of a key with hash h, given the table's displacements; slot_count > 0.
constexpr std::size_t phf_slot(std::uint64_t h, std::span<const PhfDisplacement> disps,
                               std::size_t slot_count) noexcept {
  const auto bucket = static_cast<std::size_t>(h >> 42) % disps.size();
  const std::uint64_t f1 = (h >> 21) & 0x1fffff;
  const std::uint64_t f2 = h & 0x1fffff;
  const PhfDisplacement d = disps[bucket];
  return static_cast<std::size_t>((f1 + d.d1 * f2 + d.d2) % slot_count);
}

struct PhfLayout {
  std::uint64_t seed = 0;
  std::vector<PhfDisplacement> disps;  // one per bucket
  std::vector<std::size_t> slot_of;    // slot of keys[i]; slots are 0..keys.size()-1
};

// Finds a seed and displacements that put every key in a slot of its own. Keys must be
// distinct. Build-time only.
inline std::optional<PhfLayout> phf_build(const std::vector<std::string>& keys) {
  const std::size_t n = keys.size();
  PhfLayout out;
  if (n == 0) return out;
  const std::size_t buckets = (n + 3) / 4;
  for (std::uint64_t seed = 1; seed < 1000; ++seed) {
    std::vector<std::uint64_t> hashes(n);
    std::vector<std::vector<std::size_t>> members(buckets);
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = phf_hash(keys[i], seed);
      members[static_cast<std::size_t>(hashes[i] >> 42) % buckets].push_back(i);
    }
    std::vector<std::size_t> order(buckets);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
    std::vector<bool> used(n, false);
    std::vector<PhfDisplacement> disps(buckets);
    std::vector<std::size_t> slot_of(n);
    bool ok = true;
    for (std::size_t b : order) {
      if (members[b].empty()) continue;
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          std::vector<std::size_t> slots;
          disps[b] = {d1, d2};
          for (std::size_t i : members[b]) {
            std::size_t s = phf_slot(hashes[i], disps, n);
            if (used[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) break;
            slots.push_back(s);
          }
          if (slots.size() != members[b].size()) continue;
          for (std::size_t k = 0; k < slots.size(); ++k) {
            used[slots[k]] = true;
            slot_of[members[b][k]] = slots[k];
          }
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.seed = seed;
      out.disps = std::move(disps);
      out.slot_of = std::move(slot_of);
      return out;
    }
  }
  return std::nullopt;
}

// One stored file. `data` points into the table's read-only blob; entries with identical
// content point at the same bytes.
struct EmbeddedEntry {
  std::string_view key;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;        // stored (compressed) size
  std::size_t plain_size = 0;  // size after decompression
};

struct EmbeddedTableData {
  std::uint64_t seed = 0;
  std::span<const PhfDisplacement> disps;
  std::span<const EmbeddedEntry> entries;  // in slot order
  std::span<const std::string_view> script_hashes;
};

// Decompresses a whole Brotli stream whose plain size is known; nothing when the bytes are not
// a valid stream of exactly that size.
std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> stored, std::size_t plain_size);

class EmbeddedFileTable final : public FileTable {
 public:
  explicit EmbeddedFileTable(EmbeddedTableData data) : data_(data) {}

  // The entry stored under key, or nullptr. Hashes once, compares one key, never allocates.
  const EmbeddedEntry* find(std::string_view key) const noexcept {
    if (data_.entries.empty() || data_.disps.empty()) return nullptr;
    const auto slot = phf_slot(phf_hash(key, data_.seed), data_.disps, data_.entries.size());
    const EmbeddedEntry& e = data_.entries[slot];
    return e.key == key ? &e : nullptr;
  }

  std::size_t size() const noexcept { return data_.entries.size(); }

  std::optional<Bytes> get(std::string_view key) const override;
  void iterate(const std::function<void(std::string_view key, std::span<const std::uint8_t> stored)>& fn) const override;
  std::vector<std::string> script_hashes(std::string_view html_key) const override;

 private:
  EmbeddedTableData data_;
};

}  // namespace shell
