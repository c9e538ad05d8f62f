#include "core/color/gamut_mapper.h"

namespace velto::nodes::detail {
namespace {

std::array<float, 9> toFloat(Matrix3 const& m) {
  std::array<float, 9> f{};
  for (int i = 0; i < 9; ++i) f[i] = static_cast<float>(m[i]);
  return f;
}

inline std::array<float, 3> applyMatrix(std::array<float, 9> const& m, float const v[3]) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// Written so that NaN becomes 0: a broken colour leaves the mapper finite.
inline float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

inline bool insideUnit(std::array<float, 3> const& t, float lo, float hi) {
  return t[0] >= lo && t[0] <= hi && t[1] >= lo && t[1] <= hi && t[2] >= lo && t[2] <= hi;
}

}  // namespace

std::uint32_t gamutMappingSpace(std::uint32_t space) {
  switch (space) {
    case 4:
    case 6:
    case 8:
    case 10:
      return space + 1;
    case 5:
    case 7:
    case 9:
    case 11:
      return space;
    default:
      return 7;
  }
}

GamutMapper::GamutMapper(GamutMapperParams const& params_, ColorSpaceSettings const& settings)
    : params(params_), converter(gamutMappingSpace(params_.space), settings) {
  params.space = converter.space;
  if (settings.workingGamut == params.targetGamut) {
    toTarget = toFloat(kIdentityMatrix3);
    fromTarget = toTarget;
  } else {
    Matrix3 const m = gamutConversionMatrix(gamutPrimaries(settings.workingGamut),
                                            gamutPrimaries(params.targetGamut));
    toTarget = toFloat(m);
    fromTarget = toFloat(invert3x3(m));
  }
  whiteLightness = converter.whiteCoords[0];
}

std::array<float, 3> GamutMapper::mapPixel(float const rgb[3]) const {
  float const tolerance = params.tolerance;
  if (insideUnit(applyMatrix(toTarget, rgb), -tolerance, 1.0f + tolerance)) {
    return {rgb[0], rgb[1], rgb[2]};
  }
  float lch[3] = {0.0f, 0.0f, 0.0f};
  converter.fromLinearRgb(rgb, lch);
  float const lightness = lch[0];
  float const hue = lch[2];
  if (lightness <= 0.0f) {
    float const black[3] = {0.0f, 0.0f, 0.0f};
    return applyMatrix(fromTarget, black);
  }
  if (lightness >= whiteLightness) {
    float const white[3] = {1.0f, 1.0f, 1.0f};
    return applyMatrix(fromTarget, white);
  }
  float const neutralLch[3] = {lightness, 0.0f, hue};
  float neutral[3] = {0.0f, 0.0f, 0.0f};
  converter.toLinearRgb(neutralLch, neutral);
  std::array<float, 3> best = applyMatrix(toTarget, neutral);
  for (float& v : best) v = clamp01(v);
  float lo = 0.0f;
  float hi = lch[1];
  for (std::int32_t i = 0; i < params.iterations; ++i) {
    float const mid = (lo + hi) * 0.5f;
    float const candidateLch[3] = {lightness, mid, hue};
    float candidate[3] = {0.0f, 0.0f, 0.0f};
    converter.toLinearRgb(candidateLch, candidate);
    std::array<float, 3> const tm = applyMatrix(toTarget, candidate);
    if (insideUnit(tm, 0.0f, 1.0f)) {
      lo = mid;
      best = tm;
    } else {
      hi = mid;
    }
  }
  float const clamped[3] = {clamp01(best[0]), clamp01(best[1]), clamp01(best[2])};
  return applyMatrix(fromTarget, clamped);
}

PipetteSample pipetteColorSpaceSample(float const rgb[3], std::uint32_t space,
                                      ColorSpaceSettings const& settings) {
  PipetteSample sample;
  sample.rgb = {rgb[0], rgb[1], rgb[2]};
  sample.space = space;
  ColorSpaceConverter const converter(space, settings);
  converter.fromLinearRgb(rgb, sample.coords.data());
  ColorSpaceInfo const& row = colorSpaceInfo(space);
  sample.normalized[0] = sample.coords[0] / row.rangeMax[0];
  for (int i = 1; i < 3; ++i) {
    sample.normalized[i] = (sample.coords[i] - row.rangeMin[i]) / (row.rangeMax[i] - row.rangeMin[i]);
  }
  if (row.hueChannel >= 0) sample.hue = sample.normalized[row.hueChannel];
  if (row.chromaChannel >= 0) sample.chroma = sample.normalized[row.chromaChannel];
  if (row.lightnessChannel >= 0) sample.lightness = sample.normalized[row.lightnessChannel];
  sample.valid = 1;
  return sample;
}

}  // namespace velto::nodes::detail
