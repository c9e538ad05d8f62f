#pragma once

// Per-pixel math of the basic image nodes, apart from their tile loops so that
// tests can call each formula on single samples.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/color/color_space.h"
#include "nodes/basic/blend_modes.h"

namespace velto::nodes::detail {

// ---- Invert ---------------------------------------------------------------

inline float invertSample(float v) { return 1.0f - v; }

// ---- Levels ---------------------------------------------------------------

// The levels mapping, derived once per evaluation from the five parameters.
struct LevelsMapping {
  double inBlack = 0.0;
  double inWhite = 1.0;
  double range = 1.0;
  bool degenerate = false;  // a threshold at inWhite
  double invGamma = 1.0;
  double outBlack = 0.0;
  double outWhite = 1.0;
  double outRange = 1.0;

  static LevelsMapping from(double inBlack, double inWhite, double gamma, double outBlack, double outWhite) {
    LevelsMapping m;
    m.inBlack = inBlack;
    m.inWhite = inWhite;
    m.range = inWhite - inBlack;
    m.degenerate = std::fabs(inWhite - inBlack) < 0.000001;
    m.invGamma = 1.0 / gamma;
    m.outBlack = outBlack;
    m.outWhite = outWhite;
    m.outRange = outWhite - outBlack;
    return m;
  }

  // Input range to [0, 1] (a NaN passes the clamps), gamma, output range.
  float apply(float sample) const {
    if (degenerate) return curved() ? applyAs<true, true>(sample) : applyAs<true, false>(sample);
    return curved() ? applyAs<false, true>(sample) : applyAs<false, false>(sample);
  }

  // pow(t, 1) is t exactly, so the common gamma 1 skips the power.
  bool curved() const { return invGamma != 1.0; }

  // The input range step: a threshold at inWhite, or (v - inBlack) / range
  // limited to [0, 1] (a NaN passes the clamps).
  template <bool Threshold>
  double normalised(float sample) const {
    const double v = sample;
    if constexpr (Threshold) return inWhite <= v ? 1.0 : 0.0;
    double t = (v - inBlack) / range;
    if (t > 1.0) t = 1.0;
    if (t < 0.0) t = 0.0;
    return t;
  }

  // The output range step.
  float output(double curve) const { return static_cast<float>(outBlack + outRange * curve); }

  // apply() with `degenerate` and curved() fixed at compile time, for tile
  // loops compiled per form instead of testing it per sample.
  template <bool Threshold, bool Curved>
  float applyAs(float sample) const {
    const double t = normalised<Threshold>(sample);
    return output(Curved ? std::pow(t, invGamma) : t);
  }
};

// ---- Mix --------------------------------------------------------------------

// Linear light to the sRGB display encoding, mirrored for negative values and
// unbounded above 1. The scaling is fused with the subtraction, which is why
// this is not the colour library's encoder; decoding is the same and shared.
inline float mixEncode(float v) {
  if (v < 0.0f) return -mixEncode(-v);
  if (v <= 0.0031308f) return 12.92f * v;
  return std::fma(1.055f, std::pow(v, 1.0f / 2.4f), -0.055f);
}
inline float mixDecode(float v) { return decodeSrgbMirrored(v); }

// What one mix evaluation fixes before its tile loop.
struct MixSettings {
  BlendModeInfo mode;
  float opacity = 1.0f;
  bool useLayerAlpha = false;
  int channels = 0;     // the base's, and the output's
  int colourCount = 0;  // min(channels, 3)
  int blendCount = 0;   // the blend image's channel count
};

// One output pixel. `inside` tells whether the blend image reaches this image
// position; `blend` then points at its samples there (blendCount of them).
// Outside, the blend colour counts as black and, with layer alpha, as
// transparent.
inline void mixPixel(const MixSettings& s, const float* base, bool inside, const float* blend, float* out) {
  float bs[3] = {0.0f, 0.0f, 0.0f};
  float ss[3] = {0.0f, 0.0f, 0.0f};
  for (int c = 0; c < s.colourCount; ++c) {
    bs[c] = mixEncode(base[c]);
    ss[c] = mixEncode(inside && c < s.blendCount ? blend[c] : 0.0f);
  }
  float r[3] = {0.0f, 0.0f, 0.0f};
  if (s.mode.kind == 1) {
    const Rgb result = s.mode.nonSeparable({bs[0], bs[1], bs[2]}, {ss[0], ss[1], ss[2]});
    r[0] = result.r;
    r[1] = result.g;
    r[2] = result.b;
  } else {
    for (int c = 0; c < s.colourCount; ++c) r[c] = s.mode.separable(bs[c], ss[c]);
  }
  float m = s.opacity;
  if (s.useLayerAlpha) {
    const float layerAlpha = !inside ? 0.0f : s.blendCount >= 4 ? blend[3] : 1.0f;
    m = layerAlpha * m;
  }
  for (int c = 0; c < s.colourCount; ++c) out[c] = mixDecode(std::fma(r[c] - bs[c], m, bs[c]));
  for (int c = s.colourCount; c < s.channels; ++c) {
    out[c] = s.useLayerAlpha && c == 3 ? std::fma(base[c], 1.0f - m, m) : base[c];
  }
}

// Rows of display-encoded colour triples, blended and mixed with the base by
// a weight per sample, exactly as mixPixel does it for one pixel: mixed =
// fma(mode(b, s) - b, w, b). The mode is a template argument, so it inlines
// into a loop the compiler vectorises (except where a mode calls into libm).
using MixBlendRowFn = void (*)(const float* base, const float* blend, const float* weight, float* mixed,
                               std::size_t samples);

template <SeparableBlendFn Mode>
void mixBlendRow(const float* __restrict b, const float* __restrict s, const float* __restrict w,
                 float* __restrict mixed, std::size_t samples) {
  for (std::size_t i = 0; i < samples; ++i) mixed[i] = std::fma(Mode(b[i], s[i]) - b[i], w[i], b[i]);
}

template <NonSeparableBlendFn Mode>
void mixBlendTripleRow(const float* __restrict b, const float* __restrict s, const float* __restrict w,
                       float* __restrict mixed, std::size_t samples) {
  for (std::size_t i = 0; i + 3 <= samples; i += 3) {
    const Rgb r = Mode({b[i], b[i + 1], b[i + 2]}, {s[i], s[i + 1], s[i + 2]});
    mixed[i] = std::fma(r.r - b[i], w[i], b[i]);
    mixed[i + 1] = std::fma(r.g - b[i + 1], w[i + 1], b[i + 1]);
    mixed[i + 2] = std::fma(r.b - b[i + 2], w[i + 2], b[i + 2]);
  }
}

template <std::size_t... Rows>
constexpr std::array<MixBlendRowFn, sizeof...(Rows)> mixBlendRowTable(std::index_sequence<Rows...>) {
  return {[] {
    constexpr BlendModeInfo mode = kBlendModeTable[Rows];
    if constexpr (mode.kind == 1) {
      return &mixBlendTripleRow<mode.nonSeparable>;
    } else {
      return &mixBlendRow<mode.separable>;
    }
  }()...};
}

// The row function of mode `index`, numbered as blendModeInfo numbers them.
inline MixBlendRowFn mixBlendRowFor(long long index) {
  static constexpr std::array<MixBlendRowFn, kBlendModeTable.size()> kRows =
      mixBlendRowTable(std::make_index_sequence<kBlendModeTable.size()>());
  const unsigned long long row = static_cast<unsigned long long>(index) - 1ULL;
  if (row < kRows.size()) return kRows[row];
  return &mixBlendRow<blend::normal>;
}

// ---- Mask mix -----------------------------------------------------------------

// Brightness of one mask pixel: channel 0 of a one- or two-channel mask, the
// Rec. 709 luminance of a colour mask (its alpha ignored).
inline float maskLuminance(const float* pixel, int channels) {
  if (channels < 3) return pixel[0];
  return std::fma(pixel[2], 0.0722f, std::fma(pixel[0], 0.2126f, pixel[1] * 0.7152f));
}

// Bilinear interpolation between four plane values with weights in double,
// rounded to float once.
inline float bilinearMaskSample(float l00, float l10, float l01, float l11, double fx, double fy) {
  return static_cast<float>(fy * (fx * l11 + (1.0 - fx) * l01) + (1.0 - fy) * (fx * l10 + (1.0 - fx) * l00));
}

// Base channel b mixed toward overlay channel o by the weight w.
inline float maskMixSample(float b, float o, float w) { return std::fma(w, o - b, b); }

}  // namespace velto::nodes::detail
