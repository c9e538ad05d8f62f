#include "nodes/ai_imaging/lab_lanes.h"

#include <cstddef>

#include "core/color/cube_root_lanes.h"
#include "nodes/ai_imaging/style_pixels.h"

namespace velto::nodes::detail {

namespace {

using Floats = core::FloatLanes;  // 8 lanes
using Ints = core::IntLanes;
constexpr std::size_t kLanes = core::kFloatLanes;

Floats compandLanes(Floats t) {
  return t > styletransfer::kLabEpsilon ? core::cubeRootLanes(t) : t / styletransfer::kLabSlope + styletransfer::kLabOffset;
}

[[gnu::always_inline]] inline Floats inverseCompandLanes(Floats t) {
  return t > styletransfer::kLabKnee ? t * t * t : (t - styletransfer::kLabOffset) * styletransfer::kLabSlope;
}

struct Rgb {
  Floats r, g, b;
};

Ints hasNegative(const Rgb& c) { return (c.r < 0.0f) | (c.g < 0.0f) | (c.b < 0.0f); }

bool anyLane(Ints mask) {
  for (std::size_t i = 0; i < kLanes; ++i) {
    if (mask[i] != 0) return true;
  }
  return false;
}

// labChromaToLinearRgb with its lightness part done: fy the rounded
// (L + 16) / 116 of the luminance.
[[gnu::always_inline]] inline Rgb chromaAtLightness(Floats luminance, Floats fy, Floats a, Floats b) {
  const Floats fx = fy + a / 500.0f;
  const Floats fz = fy + b / -200.0f;
  const Floats x = 0.95047f * inverseCompandLanes(fx);
  const Floats y = inverseCompandLanes(fy);
  const Floats z = 1.08883f * inverseCompandLanes(fz);
  Rgb c{3.2404542f * x - 1.5371385f * y - 0.4985314f * z, -0.9692660f * x + 1.8760108f * y + 0.0415560f * z,
        0.0556434f * x - 0.2040259f * y + 1.0572252f * z};
  const Floats lum = 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
  const Ints positive = lum > 0.0f;
  const Floats scale = luminance / lum;
  c.r = positive ? c.r * scale : c.r;
  c.g = positive ? c.g * scale : c.g;
  c.b = positive ? c.b * scale : c.b;
  return c;
}

// Loads up to eight triples into lanes (missing lanes repeat the last) and
// stores them back.
void load(const float* triples, std::size_t n, Floats& c0, Floats& c1, Floats& c2) {
  for (std::size_t i = 0; i < kLanes; ++i) {
    const float* p = triples + (i < n ? i : n - 1) * 3;
    c0[i] = p[0];
    c1[i] = p[1];
    c2[i] = p[2];
  }
}

void store(float* triples, std::size_t n, Floats c0, Floats c1, Floats c2) {
  for (std::size_t i = 0; i < n; ++i) {
    triples[i * 3] = c0[i];
    triples[i * 3 + 1] = c1[i];
    triples[i * 3 + 2] = c2[i];
  }
}

}  // namespace

namespace styletransfer {

void linearRgbToLabRow(float* triples, std::size_t count) {
  for (std::size_t done = 0; done < count; done += kLanes) {
    const std::size_t n = count - done < kLanes ? count - done : kLanes;
    float* p = triples + done * 3;
    Floats r, g, b;
    load(p, n, r, g, b);
    const Floats y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    const Floats x = (0.4124564f * r + 0.3575761f * g + 0.1804375f * b) / 0.95047f;
    const Floats z = (0.0193339f * r + 0.119192f * g + 0.9503041f * b) / 1.08883f;
    const Floats fy = compandLanes(y);
    store(p, n, 116.0f * fy - 16.0f, 500.0f * (compandLanes(x) - fy), 200.0f * (fy - compandLanes(z)));
  }
}

}  // namespace styletransfer

namespace colorize {

void labChromaToLinearRgbInGamutRow(float* triples, std::size_t count) {
  // Four groups of lanes at once: each bisection step is a long chain of
  // dependent operations, which the processor overlaps across the groups.
  constexpr std::size_t kGroups = 4;
  for (std::size_t done = 0; done < count; done += kLanes * kGroups) {
    Floats luminance[kGroups];
    Floats a[kGroups];
    Floats b[kGroups];
    Floats fy[kGroups];
    Rgb c[kGroups];
    Ints outside[kGroups];
    std::size_t n[kGroups];
    bool any = false;
    for (std::size_t g = 0; g < kGroups; ++g) {
      const std::size_t first = done + g * kLanes;
      n[g] = first >= count ? 0 : (count - first < kLanes ? count - first : kLanes);
      // A group past the end repeats the last pixel and stores nothing.
      load(triples + (n[g] > 0 ? first : count - 1) * 3, n[g] > 0 ? n[g] : 1, luminance[g], a[g], b[g]);
      const Floats fy0 = luminance[g] > styletransfer::kLabEpsilon
                             ? core::cubeRootLanes(luminance[g])
                             : luminance[g] / styletransfer::kLabSlope + styletransfer::kLabOffset;
      const Floats lightness = 116.0f * fy0 - 16.0f;
      fy[g] = (lightness + 16.0f) / 116.0f;
      c[g] = chromaAtLightness(luminance[g], fy[g], a[g], b[g]);
      outside[g] = hasNegative(c[g]);
      any = any || anyLane(outside[g]);
    }
    if (any) {
      // Bisect the chroma scale in every lane; lanes already inside keep
      // their first colour.
      Floats good[kGroups] = {};
      Floats bad[kGroups];
      for (std::size_t g = 0; g < kGroups; ++g) bad[g] = good[g] + 1.0f;
      for (int i = 0; i < 14; ++i) {
        for (std::size_t g = 0; g < kGroups; ++g) {
          const Floats m = (good[g] + bad[g]) * 0.5f;
          const Ints negative = hasNegative(chromaAtLightness(luminance[g], fy[g], m * a[g], m * b[g]));
          bad[g] = negative ? m : bad[g];
          good[g] = negative ? good[g] : m;
        }
      }
      for (std::size_t g = 0; g < kGroups; ++g) {
        const Rgb reduced = chromaAtLightness(luminance[g], fy[g], good[g] * a[g], good[g] * b[g]);
        c[g].r = outside[g] ? (reduced.r < 0.0f ? 0.0f : reduced.r) : c[g].r;
        c[g].g = outside[g] ? (reduced.g < 0.0f ? 0.0f : reduced.g) : c[g].g;
        c[g].b = outside[g] ? (reduced.b < 0.0f ? 0.0f : reduced.b) : c[g].b;
      }
    }
    for (std::size_t g = 0; g < kGroups; ++g) store(triples + (done + g * kLanes) * 3, n[g], c[g].r, c[g].g, c[g].b);
  }
}

}  // namespace colorize

}  // namespace velto::nodes::detail
