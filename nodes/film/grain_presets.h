#pragma once

// The nine film stocks the grain and look nodes imitate. Their grain profiles
// are one table, so the film grain node's presets and the film look node's
// stocks cannot drift apart.

#include <array>
#include <cstdint>

#include "core/curve.h"

namespace velto::nodes::detail {

struct GrainPreset {
  float grainSize = 1.0f;  // pixels at render scale 1
  float softness = 0.0f;
  float colorGrain = 0.0f;
  std::int32_t weighting = 0;  // 0 uniform, 1 midtones, 2 shadows, 3 highlights
};

// Indexed by film stock: Kodak Tri-X 400, Ilford HP5 Plus, Ilford Pan F Plus
// 50, Kodak Portra 400, Kodak Gold 200, Fuji Velvia 50, Kodachrome 64,
// Ektachrome E100, CineStill 800T (the film grain node's presets 1 to 9).
inline constexpr std::array<GrainPreset, 9> kGrainPresets = {{
    {2.0f, 0.35f, 0.0f, 1},
    {1.6f, 0.5f, 0.0f, 1},
    {0.8f, 0.6f, 0.0f, 1},
    {1.0f, 0.55f, 0.15f, 1},
    {1.6f, 0.45f, 0.25f, 1},
    {0.7f, 0.6f, 0.1f, 1},
    {0.9f, 0.55f, 0.15f, 1},
    {0.7f, 0.6f, 0.1f, 0},
    {2.2f, 0.35f, 0.3f, 1},
}};

// One film stock of the film look node.
struct FilmStock {
  float saturation = 1.0f;  // about the linear Rec.709 luminance
  float warmth = 0.0f;      // red × (1 + 0.3 warmth), blue × (1 − 0.3 warmth)
  std::array<float, 9> colorMatrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major
  std::array<float, 3> shadowTintOffset = {0, 0, 0};
  std::array<float, 3> highlightTintOffset = {0, 0, 0};
  core::Curve toneCurve;  // on sRGB-encoded values; points as listed, unprepared
  float grainAmount = 0.0f;
  float grainSize = 1.0f;
  float grainSoftness = 0.0f;
  float colorGrain = 0.0f;
  std::int32_t grainWeighting = 0;
  bool halation = false;
  float halationStrength = 0.0f;
};

// The nine stocks in the order of kGrainPresets, built once per process on
// first use; read-only afterwards.
const std::array<FilmStock, 9>& filmStocks();

}  // namespace velto::nodes::detail
