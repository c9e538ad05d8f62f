#pragma once

// Tables the LUT tests build: from a formula over the grid coordinates, the
// identity, a table with no two axes alike and a random one.

#include <zlib.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/lut3d.h"
#include "nodes/lut/lut_formats.h"

namespace velto::testing {

// A table whose entry at grid point (r, g, b) is fn(r, g, b), coordinates in 0..1.
template <class Fn>
core::Lut3d makeLut(int n, Fn fn) {
  core::Lut3d lut;
  lut.size = n;
  const float step = static_cast<float>(n - 1);
  for (int b = 0; b < n; ++b) {
    for (int g = 0; g < n; ++g) {
      for (int r = 0; r < n; ++r) {
        const std::array<float, 3> e =
            fn(static_cast<float>(r) / step, static_cast<float>(g) / step, static_cast<float>(b) / step);
        lut.data.insert(lut.data.end(), e.begin(), e.end());
      }
    }
  }
  return lut;
}

inline core::Lut3d identityLut(int n) {
  return makeLut(n, [](float r, float g, float b) { return std::array<float, 3>{r, g, b}; });
}

// Entry (g, b, 1 - r): any mix-up of the axes or their order shows.
inline core::Lut3d skewLut(int n) {
  return makeLut(n, [](float r, float g, float b) { return std::array<float, 3>{g, b, 1.0f - r}; });
}

inline core::Lut3d randomLut(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  return makeLut(n, [&](float, float, float) { return std::array<float, 3>{unit(rng), unit(rng), unit(rng)}; });
}

// A look document holding just the digest, the encoded payload and, when
// given, an amount.
inline std::string lookWithPayload(const std::vector<std::uint8_t>& payload, const std::string& amount = "") {
  const std::string digest = "0123456789ABCDEF0123456789ABCDEF";
  std::string doc = "<x:xmpmeta>\n crs:RGBTable=\"" + digest + "\"\n";
  if (!amount.empty()) doc += " crs:RGBTableAmount=\"" + amount + "\"\n";
  return doc + " crs:Table_" + digest + "=\"" + core::encodeLookBase85(payload) + "\">\n</x:xmpmeta>\n";
}

// The stored form of a look table: its length, then its zlib stream.
inline std::vector<std::uint8_t> lookPayload(const std::vector<std::uint8_t>& table) {
  std::vector<std::uint8_t> payload = {static_cast<std::uint8_t>(table.size()), static_cast<std::uint8_t>(table.size() >> 8),
                                       static_cast<std::uint8_t>(table.size() >> 16),
                                       static_cast<std::uint8_t>(table.size() >> 24)};
  uLongf length = compressBound(static_cast<uLong>(table.size()));
  std::vector<std::uint8_t> z(length);
  compress2(z.data(), &length, table.data(), static_cast<uLong>(table.size()), 9);
  payload.insert(payload.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(length));
  return payload;
}

}  // namespace velto::testing
