// The texture stage of the skin retouch node: from the frequency bands of the
// log-luminance and the node's bipolar controls, the tone delta of each skin
// pixel. Pores, sharpening, softening and low-tone evening fade to 10 %
// inside repaired spots; broad tone, contour, shine and glow do not.
#include <algorithm>
#include <cmath>

#include "nodes/retouch/skin_retouch.h"

namespace velto::nodes::detail {

float toneDelta(const ToneInput& in, std::size_t i) {
  const float L = in.L->values[i];
  const float A1 = in.A1->values[i];
  const float A2 = in.A2->values[i];
  const float A3 = in.A3->values[i];
  const float B4 = in.B4->values[i];
  const float d1 = L - A1;
  const float b = in.band->values[i];
  const float m = A2 - A3;
  const float lb = A3 - B4;
  const bool broad = in.B8 && !in.B8->empty();
  const float h = broad ? B4 - in.B8->values[i] : 0.0f;
  float delta = 0.0f;
  float acc = 0.0f;
  if (in.poreSmoothing > 0.0f) {
    const float ps = in.poreSmoothing;
    const float s = in.poreSigma;
    const float w = smoothstep01((std::fabs(b) - 0.5f * s) / (2.5f * s - 0.5f * s));
    const float side = b < 0.0f ? 1.0f : 0.75f;
    const float protect = 1.0f - smoothstep01((std::max(std::fabs(b), 0.7f * std::fabs(m)) - 0.12f) / 0.18f);
    const float amount = std::min(side * ps * (0.55f * w + 0.35f), 0.97f);
    delta = -protect * amount * b + protect * d1 * (-std::min(0.35f * ps, 0.5f)) +
            protect * m * (-std::min(0.3f * ps, 0.45f)) * (1.0f - smoothstep01((std::fabs(m) - 0.03f) / 0.06f));
  }
  if (in.sharpen > 0.0f) {
    const float hp = 0.6f * d1 + 0.8f * b + 0.35f * m;
    delta += 0.75f * in.sharpen * hp / (std::fabs(hp) / 0.14f + 1.0f);
  }
  if (in.soften > 0.0f) delta -= in.soften * (b + 0.8f * d1 + 0.4f * m);
  if (in.evenSmoothing > 0.0f) {
    const float e = std::min(in.evenSmoothing, 1.0f);
    const float g = 1.0f + 0.8f * (in.evenSmoothing - e) + 0.6f * e;
    const float zl = lb / (0.04f * g);
    const float zh = h / (0.07f * g);
    delta += -0.95f * e * lb * std::exp(-(zl * zl));
    acc = -0.65f * e * h * std::exp(-(zh * zh));
  }
  if (in.evenBoost > 0.0f) {
    const float z = lb / 0.04f;
    delta += 0.7f * in.evenBoost * lb * std::exp(-(z * z));
  }
  if (in.contourAmount != 0.0f && in.B25 && !in.B25->empty() && broad) {
    const float y = in.B8->values[i] - in.B25->values[i];
    acc += in.contourAmount > 0.0f ? 0.9f * in.contourAmount * y / (4.0f * std::fabs(y) + 1.0f)
                                   : 0.6f * in.contourAmount * y;
  }
  if (in.shineTaming > 0.0f && h > 0.03f) {
    const float u = h - 0.03f;
    acc += -0.6f * in.shineTaming * u * u / (u + 0.03f);
  }
  if (in.glow > 0.0f && h > 0.02f) {
    const float v = h - 0.02f;
    acc += 0.9f * in.glow * v * v / (v + 0.02f);
  }
  const float total = acc + (1.0f - 0.9f * in.P2->values[i]) * delta;
  return in.Q->values[i] * std::clamp(total, -0.7f, 0.7f);
}

void runToneKernel(core::ComputeContext& ctx, const ToneInput& in, Plane& P) {
  const Plane& Q = *in.Q;
  ctx.parallelFor(Q.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (Q.values[i] > 0.0f) P.values[i] = toneDelta(in, i);
    }
  });
}

}  // namespace velto::nodes::detail
