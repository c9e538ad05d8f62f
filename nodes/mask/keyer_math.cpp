#include "nodes/mask/keyer_math.h"

#include <algorithm>
#include <cmath>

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
  const float strength = keyColour[k.screen] - k.reference(keyColour);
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

inline float labCurve(float t) { return t > 0.008856452f ? std::cbrt(t) : (903.2963f * t + 16.0f) / 116.0f; }

Lab toLab(const float* c) {
  const float x = (0.4124564f * c[0] + 0.3575761f * c[1] + 0.1804375f * c[2]) / 0.95047f;
  const float y = 0.2126729f * c[0] + 0.7151522f * c[1] + 0.072175f * c[2];
  const float z = (0.0193339f * c[0] + 0.119192f * c[1] + 0.9503041f * c[2]) / 1.08883f;
  const float fx = labCurve(x);
  const float fy = labCurve(y);
  const float fz = labCurve(z);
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

}  // namespace velto::nodes::detail
