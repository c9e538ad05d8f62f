#include "core/lut3d.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/hash.h"
#include "core/paths.h"

namespace velto::core {
namespace {

// True when the table holds size^3 triples for a size of at least 2 (checked
// without overflowing for absurd sizes read from a file).
bool tableComplete(const Lut3d& lut) noexcept {
  if (lut.size < 2) return false;
  const std::size_t s = static_cast<std::size_t>(lut.size);
  const std::size_t triples = lut.data.size() / 3;
  return triples / s / s >= s;
}

}  // namespace

void Lut3d::sample(float r, float g, float b, float& outR, float& outG, float& outB) const {
  if (!tableComplete(*this)) {
    outR = r;
    outG = g;
    outB = b;
    return;
  }
  float out[3];
  sampleCompleteLut(data.data(), size, r, g, b, out);
  outR = out[0];
  outG = out[1];
  outB = out[2];
}

Lut3d Lut3d::resampled(int n) const {
  n = std::clamp(n, 2, 129);
  if (n == size) return *this;
  Lut3d result;
  result.size = n;
  const std::size_t s = static_cast<std::size_t>(n);
  result.data.resize(s * s * s * 3);
  const float denom = static_cast<float>(n - 1);
  float* out = result.data.data();
  for (int bi = 0; bi < n; ++bi) {
    for (int gi = 0; gi < n; ++gi) {
      for (int ri = 0; ri < n; ++ri) {
        sample(static_cast<float>(ri) / denom, static_cast<float>(gi) / denom,
               static_cast<float>(bi) / denom, out[0], out[1], out[2]);
        out += 3;
      }
    }
  }
  return result;
}

std::uint64_t lutHash(const Lut3d& lut) noexcept {
  Fnv1a64 h;
  h.updateBytewise(&lut.size, 4);
  h.updateBytewise(lut.data.data(), lut.data.size() * sizeof(float));
  return h.value();
}

int lutFileFormatFromPath(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return 0;
  const std::string e = lowerAscii(path.substr(dot + 1));
  if (e == "cube") return 1;
  if (e == "3dl") return 2;
  if (e == "csv") return 3;
  if (e == "png") return 4;
  if (e == "xmp") return 6;
  return 0;
}

}  // namespace velto::core
