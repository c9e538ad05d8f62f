#include "nodes/ai_masks/hair_lookup.h"

#include <algorithm>
#include <cmath>

namespace velto::nodes::detail::hair_detail {

Taps samplerTaps(int target, int source) {
  Taps t;
  const auto n = static_cast<std::size_t>(std::max(target, 0));
  t.i0.resize(n);
  t.i1.resize(n);
  t.f.resize(n);
  const int last = std::max(source, 1) - 1;
  if (source == target) {
    // The mask sampler reads such a mask directly.
    for (std::size_t p = 0; p < n; ++p) {
      t.i0[p] = static_cast<std::int32_t>(p);
      t.i1[p] = static_cast<std::int32_t>(p);
      t.f[p] = 0.0f;
    }
    return t;
  }
  for (std::size_t p = 0; p < n; ++p) {
    const float at =
        (static_cast<float>(p) + 0.5f) * static_cast<float>(source) / static_cast<float>(target) - 0.5f;
    const float base = std::floor(at);
    const int i = static_cast<int>(base);
    t.i0[p] = std::clamp(i, 0, last);
    t.i1[p] = std::clamp(i + 1, 0, last);
    t.f[p] = at - base;
  }
  return t;
}

Taps gridTaps(int target, int step, int cells) {
  Taps t;
  const auto n = static_cast<std::size_t>(std::max(target, 0));
  t.i0.resize(n);
  t.i1.resize(n);
  t.f.resize(n);
  const int last = std::max(cells, 1) - 1;
  for (std::size_t p = 0; p < n; ++p) {
    float at = (static_cast<float>(p) + 0.5f) / static_cast<float>(step) - 0.5f;
    at = std::clamp(at, 0.0f, static_cast<float>(last));
    const int i = static_cast<int>(at);
    t.i0[p] = i;
    t.i1[p] = std::min(i + 1, last);
    t.f[p] = at - static_cast<float>(i);
  }
  return t;
}

Taps scaledTaps(int target, float scale, int cells, bool identity) {
  Taps t;
  const auto n = static_cast<std::size_t>(std::max(target, 0));
  t.i0.resize(n);
  t.i1.resize(n);
  t.f.resize(n);
  const int last = std::max(cells, 1) - 1;
  for (std::size_t p = 0; p < n; ++p) {
    if (identity) {
      t.i0[p] = std::min(static_cast<int>(p), last);
      t.i1[p] = t.i0[p];
      t.f[p] = 0.0f;
      continue;
    }
    const float at = std::clamp((static_cast<float>(p) + 0.5f) * scale - 0.5f, 0.0f, static_cast<float>(last));
    const int i = static_cast<int>(at);
    t.i0[p] = i;
    t.i1[p] = std::min(i + 1, last);
    t.f[p] = at - static_cast<float>(i);
  }
  return t;
}

std::vector<float*> writableTiles(core::ImageBuffer& image) {
  std::vector<float*> out;
  const int across = image.tilesAcross();
  const int down = image.tilesDown();
  if (across < 1 || down < 1 || image.tiles.empty()) return out;
  out.reserve(static_cast<std::size_t>(across) * static_cast<std::size_t>(down));
  for (int ty = 0; ty < down; ++ty) {
    for (int tx = 0; tx < across; ++tx) out.push_back(image.mutableTile(tx, ty)->mutableData());
  }
  return out;
}

}  // namespace velto::nodes::detail::hair_detail
