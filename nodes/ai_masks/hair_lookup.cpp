#include "nodes/ai_masks/hair_lookup.h"

#include <algorithm>
#include <cmath>

namespace velto::nodes::detail::hair_detail {

namespace {

Taps sizedTaps(int target) {
  Taps t;
  const auto n = static_cast<std::size_t>(std::max(target, 0));
  t.i0.resize(n);
  t.i1.resize(n);
  t.f.resize(n);
  return t;
}

// Every position reads its own index (limited to the last).
Taps identityTaps(int target, int last) {
  Taps t = sizedTaps(target);
  for (std::size_t p = 0; p < t.f.size(); ++p) {
    t.i0[p] = std::min(static_cast<int>(p), last);
    t.i1[p] = t.i0[p];
    t.f[p] = 0.0f;
  }
  return t;
}

// Taps of the positions at(p), limited to [0, last], then split into the
// index below and the weight of the next one.
template <class Position>
Taps clampedTaps(int target, int last, Position at) {
  Taps t = sizedTaps(target);
  for (std::size_t p = 0; p < t.f.size(); ++p) {
    const float u = std::clamp(at(static_cast<float>(p)), 0.0f, static_cast<float>(last));
    const int i = static_cast<int>(u);
    t.i0[p] = i;
    t.i1[p] = std::min(i + 1, last);
    t.f[p] = u - static_cast<float>(i);
  }
  return t;
}

}  // namespace

Taps samplerTaps(int target, int source) {
  const int last = std::max(source, 1) - 1;
  // The mask sampler reads a mask of the target's size directly.
  if (source == target) return identityTaps(target, last);
  Taps t = sizedTaps(target);
  for (std::size_t p = 0; p < t.f.size(); ++p) {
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
  const auto s = static_cast<float>(step);
  return clampedTaps(target, std::max(cells, 1) - 1, [s](float p) { return (p + 0.5f) / s - 0.5f; });
}

Taps scaledTaps(int target, float scale, int cells, bool identity) {
  const int last = std::max(cells, 1) - 1;
  if (identity) return identityTaps(target, last);
  return clampedTaps(target, last, [scale](float p) { return (p + 0.5f) * scale - 0.5f; });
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
