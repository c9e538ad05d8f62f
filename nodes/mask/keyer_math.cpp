/*
 * Derives the constants of a chroma key from its parameters and measures colour differences in
 * scaled CIE L*a*b*. The difference exists twice: a scalar path for one RGB triple, and a lane
 * path that runs the same arithmetic over colour planes and leaves the rest of a row to the scalar
 * one. Both must change together, or a pixel's value would depend on its position in the row.
 */
#include "nodes/mask/keyer_math.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/color/cube_root_lanes.h"

namespace velto::nodes::detail {

ChromaKeySettings ChromaKeySettings::from(long long screen, const core::Color& key, bool useMaximum,
                                          float tolerance, float softness, float clipBlack, float clipWhite,
                                          float spill, bool invert) {
  ChromaKeySettings k;
  float keyColour[3] = {0.0f, 1.0f, 0.0f};
  if (screen == 0) {
    k.screen = 1;
  } else if (screen == 1) {
    keyColour[1] = 0.0f;
    keyColour[2] = 1.0f;
    k.screen = 2;
  } else {
    keyColour[0] = key.r;
    keyColour[1] = key.g;
    keyColour[2] = key.b;
    if (key.b > std::max(key.r, key.g)) {
      k.screen = 2;
    } else if (key.g > key.r) {
      k.screen = 1;
    } else {
      k.screen = 0;
    }
  }
  k.other1 = (k.screen + 1) % 3;
  k.other2 = (k.screen + 2) % 3;
  k.useMaximum = useMaximum;
  // This is the difference chromaKeyPixel finds for the key colour itself, so dividing by it maps
  // that colour to 1. With averaging, key (0.2, 0.8, 0.4) gives 0.8 - 0.3 = 0.5. reference() reads
  // other1, other2 and useMaximum, which must therefore be set first.
  const float strength = keyColour[k.screen] - k.reference(keyColour);
  // A grey key has strength 0; the floor keeps the later division finite.
  k.strength = strength > 0.001f ? strength : 0.001f;
  k.tolerance = tolerance;
  k.softness = softness;
  k.spill = spill;
  k.clip = ClipWindow::of(clipBlack, clipWhite);
  k.invert = invert;
  return k;
}

namespace {

struct Lab {
  float l, a, b;
};

// The line and the cube root meet at the threshold, both near 0.2069, so the curve has no jump.
// Negative values take the line, and so does NaN, which stays NaN.
inline float labCurve(float t) { return t > 0.008856452f ? std::cbrt(t) : (903.2963f * t + 16.0f) / 116.0f; }

Lab toLab(const float* c) {
  // Each row of weights sums to its white value (1 for y), so white (1, 1, 1) gives x = y = z = 1,
  // hence L 100 and a = b = 0.
  const float x = (0.4124564f * c[0] + 0.3575761f * c[1] + 0.1804375f * c[2]) / 0.95047f;
  const float y = 0.2126729f * c[0] + 0.7151522f * c[1] + 0.072175f * c[2];
  const float z = (0.0193339f * c[0] + 0.119192f * c[1] + 0.9503041f * c[2]) / 1.08883f;
  const float fx = labCurve(x);
  const float fy = labCurve(y);
  const float fz = labCurve(z);
  return {116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

// toLab of eight colours, lane by lane the same operations.
struct LabLanes {
  core::FloatLanes l, a, b;
};

inline core::FloatLanes labCurveLanes(core::FloatLanes t) {
  return t > 0.008856452f ? core::cubeRootLanes(t) : (903.2963f * t + 16.0f) / 116.0f;
}

inline LabLanes toLabLanes(const float* const c[3], std::size_t i) {
  const core::FloatLanes r = core::loadLanes(c[0] + i);
  const core::FloatLanes g = core::loadLanes(c[1] + i);
  const core::FloatLanes b = core::loadLanes(c[2] + i);
  const core::FloatLanes x = (0.4124564f * r + 0.3575761f * g + 0.1804375f * b) / 0.95047f;
  const core::FloatLanes y = 0.2126729f * r + 0.7151522f * g + 0.072175f * b;
  const core::FloatLanes z = (0.0193339f * r + 0.119192f * g + 0.9503041f * b) / 1.08883f;
  const core::FloatLanes fx = labCurveLanes(x);
  const core::FloatLanes fy = labCurveLanes(y);
  const core::FloatLanes fz = labCurveLanes(z);
  return {116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

}  // namespace

float labDifference(const float* a, const float* b) {
  const Lab p = toLab(a);
  const Lab q = toLab(b);
  const float dl = (p.l - q.l) / 100.0f;
  const float da = (p.a - q.a) / 255.0f;
  const float db = (p.b - q.b) / 255.0f;
  return std::sqrt(dl * dl + da * da + db * db);
}

void labDifferenceRow(const float* const a[3], const float* const b[3], float* out, std::size_t count) {
  std::size_t i = 0;
  // With 19 colours, two rounds of eight cover 0 to 15 and the scalar loop below does 16 to 18.
  for (; i + core::kFloatLanes <= count; i += core::kFloatLanes) {
    const LabLanes p = toLabLanes(a, i);
    const LabLanes q = toLabLanes(b, i);
    const core::FloatLanes dl = (p.l - q.l) / 100.0f;
    const core::FloatLanes da = (p.a - q.a) / 255.0f;
    const core::FloatLanes db = (p.b - q.b) / 255.0f;
    const core::FloatLanes sum = dl * dl + da * da + db * db;
#if defined(__AVX2__)
    // The square root is correctly rounded here as in std::sqrt, so both branches give the same
    // bits.
    __m256 v;
    std::memcpy(&v, &sum, sizeof v);
    v = _mm256_sqrt_ps(v);
    std::memcpy(out + i, &v, sizeof v);
#else
    for (std::size_t k = 0; k < core::kFloatLanes; ++k) out[i + k] = std::sqrt(sum[k]);
#endif
  }
  for (; i < count; ++i) {
    const float p[3] = {a[0][i], a[1][i], a[2][i]};
    const float q[3] = {b[0][i], b[1][i], b[2][i]};
    out[i] = labDifference(p, q);
  }
}

}  // namespace velto::nodes::detail
