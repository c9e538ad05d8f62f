#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Colour pair warps: an RBF displacement field in OKLab that moves chosen
// source colours onto target colours, and the pair-list JSON of the panel.
namespace velto::nodes::detail {

struct ColorPair {
  std::array<float, 3> source{};  // OKLab
  std::array<float, 3> target{};  // OKLab; equals source for an anchor
  float weight = 1.0f;            // 0 to 1: how far the source moves
  bool on = true;
  bool anchor = false;  // pins the source colour in place
};

struct ColorPairWarpOptions {
  float range = 0.3f;             // RBF support radius in OKLab units, at least 0.02
  float lightnessBinding = 0.6f;  // factor on the L difference in every distance
  float smoothing = 0.0f;         // added to the diagonal; 0 interpolates exactly
  float strength = 1.0f;          // 0 to 1
};

// Construction solves a dense system cubic in the number of centres, so only the
// first this many distinct source colours take part unless the caller allows
// more.
inline constexpr std::size_t kMaxColorPairCentres = 256;

class ColorPairWarp {
 public:
  // maxCentres bounds the distinct source colours kept (the first ones win);
  // a caller with a known, bounded pair count (a chart's patches) raises it.
  ColorPairWarp(std::vector<ColorPair> const& pairs, ColorPairWarpOptions const& options,
                std::size_t maxCentres = kMaxColorPairCentres);

  // strength * sum of kernel(dist / range) * weight over the centres; (0, 0, 0)
  // for an empty warp or strength 0.
  std::array<float, 3> displacement(float const oklab[3]) const;

  // Colour distance with the lightness difference scaled by lightnessBinding.
  float distance(float const p[3], float const q[3]) const {
    float const dl = lightnessBinding * (p[0] - q[0]);
    float const da = p[1] - q[1];
    float const db = p[2] - q[2];
    return std::sqrt(dl * dl + da * da + db * db);
  }

  float range;
  float lightnessBinding;
  float smoothing;
  float strength;
  std::vector<std::array<float, 3>> centres;  // empty: the warp changes nothing
  std::vector<std::array<float, 3>> weights;
  // Pairs left out because maxCentres centres were already taken.
  std::size_t droppedPairs = 0;
};

// The Wendland C² kernel (1 - r)^4 (4r + 1), 0 from r = 1 on.
inline float colorPairKernel(float r) {
  if (!(r < 1.0f)) return 0.0f;
  float const s = 1.0f - r;
  float const s2 = s * s;
  return s2 * s2 * (4.0f * r + 1.0f);
}

// Bilingual warning for a warp that left pairs out.
std::string colorPairLimitWarning(std::size_t droppedPairs);

// Reads the panel's pair JSON. Never fails: empty, malformed or wrongly typed
// text gives an empty list; pairs without a usable source colour are skipped.
std::vector<ColorPair> parseColorPairs(std::string_view json);

// Compact JSON {"pairs":[...],"v":1} with display sRGB colours.
std::string formatColorPairsJson(std::vector<ColorPair> const& pairs);

// Display sRGB (sign-preserving encoding, not clamped) of an OKLab colour.
std::array<float, 3> oklabToDisplayRgb(float const oklab[3]);

}  // namespace velto::nodes::detail
