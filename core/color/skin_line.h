#pragma once

#include <cstdint>

#include "core/image_buffer.h"

// Skin-line measurement: the mean skin hue of an image against the skin-tone
// line (45.3 degrees of OKLCh hue, 123 degrees in the Rec.709 CbCr plane), and
// the correction that rotates the skin onto the line.
namespace velto::nodes::detail {

inline constexpr double kSkinLineHue = 45.3;
inline constexpr double kSkinLineCbCrAngle = 123.0;

struct SkinLineMeasurement {
  bool found = false;  // enough skin weight was seen
  double totalWeight = 0.0;
  float meanHue = 0.0f;  // OKLCh hue of the weighted mean (a, b), [0, 360)
  float meanChroma = 0.0f;
  float meanLightness = 0.0f;
  float deviation = 0.0f;  // meanHue - 45.3 in [-180, 180)
  float spread = 0.0f;     // weighted RMS hue distance from meanHue, degrees
  float cbcrAngle = 0.0f;  // angle of the mean (Cb, Cr), [0, 360)
  float cbcrDeviation = 0.0f;
  float meanCb = 0.0f;
  float meanCr = 0.0f;
};

struct SkinLineSettings {
  std::uint32_t profile = 0;  // 0 the line only, 1 light, 2 medium, 3 dark
  float amount = 1.0f;        // how far the hue is pulled onto the line
  float chromaAmount = 0.0f;  // how far the chroma is pulled to the profile
  float blotchThreshold = 12.0f;
  float blotchAmount = 0.0f;
};

struct SkinLineCorrection {
  float hueRotation = 0.0f;  // degrees
  float chromaGain = 1.0f;
  float measuredHue = 0.0f;
  float measuredChroma = 0.0f;
  float blotchThreshold = 12.0f;
  float blotchAmount = 0.0f;
  float amount = 1.0f;
  bool identity = true;
};

// How skin-like an OKLab colour of OKLCh hue `hue` (degrees) is, 0 to 1:
// lightness from 0.2 (full at 0.3) to 0.96, chroma from 0.02 (full at 0.04)
// fading out from 0.16 to 0.22, hue within 22 degrees of the line, gone
// beyond 42. The weight of the measurement without a mask.
float skinLikeness(float l, float a, float b, float hue);

// Under the mask when it is usable, else under an automatic skin likeness.
SkinLineMeasurement measureSkinLine(core::ImageBuffer const& image, core::ImageBuffer const* mask);

SkinLineCorrection skinLineCorrection(SkinLineMeasurement const& measurement,
                                      SkinLineSettings const& settings);

}  // namespace velto::nodes::detail
