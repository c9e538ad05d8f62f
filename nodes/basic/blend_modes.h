#pragma once

// The 21 blend modes of the mix node. Each function takes a base colour b and
// a blend colour s (display-encoded by the caller) and returns the blended
// colour, in single precision. Where a formula has the form x·y + z or
// z − x·y the product is fused with the addition, so results are the same on
// every machine. Nothing is clamped unless a formula says so; every test is
// written so that a NaN operand takes the branch of a false comparison.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace velto::nodes::detail {

// An RGB triple for the non-separable modes.
struct Rgb {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

using SeparableBlendFn = float (*)(float b, float s);
using NonSeparableBlendFn = Rgb (*)(Rgb base, Rgb blend);

// The dispatch record of one mode: kind 0 applies `separable` to each colour
// channel on its own, kind 1 applies `nonSeparable` to the whole triple.
struct BlendModeInfo {
  std::uint32_t kind = 0;
  SeparableBlendFn separable = nullptr;
  NonSeparableBlendFn nonSeparable = nullptr;
};

inline constexpr int kBlendModeCount = 21;
inline constexpr long long kFirstNonSeparableMode = 17;

// German option labels of the "mode" parameter, by mode index.
inline constexpr std::array<std::string_view, kBlendModeCount> kBlendModeLabels = {
    "Normal",         "Multiplizieren",     "Negativ multiplizieren", "Ineinanderkopieren", "Weiches Licht",
    "Hartes Licht",   "Abdunkeln",          "Aufhellen",              "Differenz",          "Ausschluss",
    "Farbig abwedeln", "Farbig nachbelichten", "Linear abwedeln",     "Linear nachbelichten", "Strahlendes Licht",
    "Lineares Licht", "Lichtpunkt",         "Farbton",                "Sättigung",          "Farbe",
    "Luminanz",
};

namespace blend {

// x·y + z with one rounding.
inline float fused(float x, float y, float z) { return std::fma(x, y, z); }

inline float normal(float, float s) { return s; }
inline float multiply(float b, float s) { return b * s; }
inline float screen(float b, float s) { return fused(-b, s, b + s); }
inline float overlay(float b, float s) {
  if (b <= 0.5f) return s * (b + b);
  const float t = 2.0f * b - 1.0f;
  return fused(-s, t, s + t);
}
inline float softLight(float b, float s) {
  if (s <= 0.5f) return fused(-(b * (1.0f - 2.0f * s)), 1.0f - b, b);
  const float d = b > 0.25f ? std::sqrt(b) : fused(16.0f * b - 12.0f, b, 4.0f) * b;
  return fused(2.0f * s - 1.0f, d - b, b);
}
inline float hardLight(float b, float s) {
  if (s <= 0.5f) return b * (s + s);
  const float t = 2.0f * s - 1.0f;
  return fused(-b, t, b + t);
}
inline float darken(float b, float s) { return s < b ? s : b; }
inline float lighten(float b, float s) { return b < s ? s : b; }
inline float difference(float b, float s) { return std::fabs(b - s); }
inline float exclusion(float b, float s) { return fused(-2.0f * b, s, b + s); }
// The quotient limited to 1, a NaN quotient giving 1 (as std::fmin would);
// written as a comparison so that rows of it vectorise.
inline float atMostOne(float q) { return q < 1.0f ? q : 1.0f; }
inline float colorDodge(float b, float s) {
  if (b <= 0.0f) return 0.0f;
  if (s >= 1.0f) return 1.0f;
  return atMostOne(b / (1.0f - s));
}
inline float colorBurn(float b, float s) {
  if (b >= 1.0f) return 1.0f;
  if (s <= 0.0f) return 0.0f;
  return 1.0f - atMostOne((1.0f - b) / s);
}
inline float linearDodge(float b, float s) { return b + s; }
inline float linearBurn(float b, float s) { return (b + s) - 1.0f; }
inline float vividLight(float b, float s) {
  if (s <= 0.5f) {
    if (b >= 1.0f) return 1.0f;
    const float t = 2.0f * s;
    if (t <= 0.0f) return 0.0f;
    return 1.0f - atMostOne((1.0f - b) / t);
  }
  if (b <= 0.0f) return 0.0f;
  const float t = 2.0f * s - 1.0f;
  if (t >= 1.0f) return 1.0f;
  return atMostOne(b / (1.0f - t));
}
inline float linearLight(float b, float s) { return (b + 2.0f * s) - 1.0f; }
inline float pinLight(float b, float s) {
  if (s <= 0.5f) {
    const float t = 2.0f * s;
    return t < b ? t : b;
  }
  const float t = 2.0f * s - 1.0f;
  return b < t ? t : b;
}

// Luminosity with the weights 0.3, 0.59, 0.11: (g·0.59 fused with r·0.3)
// fused with b·0.11.
inline float lum(Rgb c) { return fused(c.b, 0.11f, fused(c.r, 0.3f, c.g * 0.59f)); }
inline float sat(Rgb c) { return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}); }

inline Rgb clipColor(Rgb c) {
  const float l = lum(c);
  const float n = std::min({c.r, c.g, c.b});
  const float x = std::max({c.r, c.g, c.b});
  if (n < 0.0f && l != n) {
    const float k = l / (l - n);
    c = {fused(c.r - l, k, l), fused(c.g - l, k, l), fused(c.b - l, k, l)};
  }
  if (x > 1.0f && x != l) {
    const float k = (1.0f - l) / (x - l);
    c = {fused(c.r - l, k, l), fused(c.g - l, k, l), fused(c.b - l, k, l)};
  }
  return c;
}

inline Rgb setLum(Rgb c, float l) {
  const float d = l - lum(c);
  return clipColor({c.r + d, c.g + d, c.b + d});
}

// The components sorted ascending by swapping only on a strict "greater", so
// equal components keep the order red, green, blue.
inline Rgb setSat(Rgb c, float s) {
  float* order[3] = {&c.r, &c.g, &c.b};
  if (*order[0] > *order[1]) std::swap(order[0], order[1]);
  if (*order[1] > *order[2]) std::swap(order[1], order[2]);
  if (*order[0] > *order[1]) std::swap(order[0], order[1]);
  float& min = *order[0];
  float& mid = *order[1];
  float& max = *order[2];
  if (max > min) {
    mid = (s * (mid - min)) / (max - min);
    max = s;
  } else {
    mid = 0.0f;
    max = 0.0f;
  }
  min = 0.0f;
  return c;
}

inline Rgb hue(Rgb b, Rgb s) { return setLum(setSat(s, sat(b)), lum(b)); }
inline Rgb saturation(Rgb b, Rgb s) { return setLum(setSat(b, sat(s)), lum(b)); }
inline Rgb color(Rgb b, Rgb s) { return setLum(s, lum(b)); }
inline Rgb luminosity(Rgb b, Rgb s) { return setLum(b, lum(s)); }

}  // namespace blend

// Modes 1 to 20 in index order; mode 0 (Normal) is the fallback record.
inline constexpr std::array<BlendModeInfo, kBlendModeCount - 1> kBlendModeTable = {{
    {0, blend::multiply, nullptr},    {0, blend::screen, nullptr},      {0, blend::overlay, nullptr},
    {0, blend::softLight, nullptr},   {0, blend::hardLight, nullptr},   {0, blend::darken, nullptr},
    {0, blend::lighten, nullptr},     {0, blend::difference, nullptr},  {0, blend::exclusion, nullptr},
    {0, blend::colorDodge, nullptr},  {0, blend::colorBurn, nullptr},   {0, blend::linearDodge, nullptr},
    {0, blend::linearBurn, nullptr},  {0, blend::vividLight, nullptr},  {0, blend::linearLight, nullptr},
    {0, blend::pinLight, nullptr},    {1, nullptr, blend::hue},         {1, nullptr, blend::saturation},
    {1, nullptr, blend::color},       {1, nullptr, blend::luminosity},
}};

// The record of mode `index`; 0 and every index outside 1 to 20 give Normal.
inline BlendModeInfo blendModeInfo(long long index) {
  const unsigned long long row = static_cast<unsigned long long>(index) - 1ULL;
  if (row < kBlendModeTable.size()) return kBlendModeTable[row];
  return {0, blend::normal, nullptr};
}

}  // namespace velto::nodes::detail
