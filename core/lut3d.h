#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velto::core {

// The trilinear lookup of a complete table (size >= 2, size^3 triples at
// `data`), inline for loops over many pixels: each input clamped to [0, 1]
// (NaN as 0) and scaled by size - 1; the cell index is the integer part
// limited to 0..size - 2, the weight the remainder; single precision.
inline void sampleCompleteLut(const float* data, int size, float r, float g, float b, float out[3]) {
  const float scale = static_cast<float>(size - 1);
  std::size_t index[3];
  float weight[3];
  const float in[3] = {r, g, b};
  for (int c = 0; c < 3; ++c) {
    const float v = in[c] >= 0.0f ? (in[c] <= 1.0f ? in[c] : 1.0f) : 0.0f;
    const float f = v * scale;
    const int i = std::clamp(static_cast<int>(f), 0, size - 2);
    index[c] = static_cast<std::size_t>(i);
    weight[c] = f - static_cast<float>(i);
  }
  const std::size_t s = static_cast<std::size_t>(size);
  const std::size_t dg = s * 3;
  const std::size_t db = s * s * 3;
  const float* c000 = data + ((index[2] * s + index[1]) * s + index[0]) * 3;
  auto lerp = [](float a, float b2, float u) { return std::fma(b2 - a, u, a); };
  for (int c = 0; c < 3; ++c) {
    const float e00 = lerp(c000[c], c000[3 + c], weight[0]);
    const float e10 = lerp(c000[dg + c], c000[dg + 3 + c], weight[0]);
    const float e01 = lerp(c000[db + c], c000[db + 3 + c], weight[0]);
    const float e11 = lerp(c000[db + dg + c], c000[db + dg + 3 + c], weight[0]);
    const float f0 = lerp(e00, e10, weight[1]);
    const float f1 = lerp(e01, e11, weight[1]);
    out[c] = lerp(f0, f1, weight[2]);
  }
}

// A cubic 3D colour lookup table. `data` holds size^3 RGB triples; the triple
// for grid indices (ri, gi, bi) starts at ((bi * size + gi) * size + ri) * 3,
// red varying fastest. Grid index i stands for the input value i / (size - 1).
struct Lut3d {
  std::int32_t size = 0;
  std::vector<float> data;

  // Trilinear lookup; inputs are clamped to [0, 1]. A table whose size is below
  // 2 or whose data is shorter than size^3 triples passes the input through.
  void sample(float r, float g, float b, float& outR, float& outG, float& outB) const;

  // The table resampled to n points per axis, n clamped to [2, 129].
  Lut3d resampled(int n) const;

  friend bool operator==(const Lut3d&, const Lut3d&) = default;
};

// Content hash of a table: from the FNV basis, byte-wise over the 4 bytes of
// the size and then the 4 bytes of every float of the table, little-endian.
std::uint64_t lutHash(const Lut3d& lut) noexcept;

// LUT file format code from the extension after the last "." of the path,
// compared case-insensitively: cube 1, 3dl 2, csv 3, png 4, xmp 6, anything
// else (or no dot at all) 0.
int lutFileFormatFromPath(std::string_view path);

}  // namespace velto::core
