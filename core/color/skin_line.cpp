#include "core/color/skin_line.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/color/color_space.h"
#include "core/color/image_sampling.h"

namespace velto::nodes::detail {
namespace {

constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;

// x - 180 wrapped into [-180, 180): exactly opposite hues give -180.
double wrapSigned(double x) {
  double w = std::fmod(x + 180.0, 360.0);
  if (w < 0.0) w += 360.0;
  return w - 180.0;
}

double hueDegrees(double a, double b) {
  double h = std::atan2(b, a) * kRadToDeg;
  if (h < 0.0) h += 360.0;
  if (h >= 360.0) h -= 360.0;
  return h;
}

float smoothStep(float x) {
  x = std::clamp(x, 0.0f, 1.0f);
  return x * x * (3.0f - 2.0f * x);
}

float profileChroma(std::uint32_t profile) {
  switch (profile) {
    case 1: return 0.062f;
    case 2: return 0.07f;
    case 3: return 0.058f;
    default: return 0.0f;
  }
}

// NaN counts as 0: a broken setting does nothing.
float clamp01(float v) { return v > 0.0f ? std::min(v, 1.0f) : 0.0f; }

struct KeptSample {
  float hue;
  float weight;
};

}  // namespace

float skinLikeness(float l, float a, float b, float hue) {
  float const chroma = std::hypot(a, b);
  float dh = std::fabs(hue - static_cast<float>(kSkinLineHue));
  if (dh > 180.0f) dh = 360.0f - dh;
  return smoothStep((l - 0.2f) / 0.1f) * (1.0f - smoothStep((dh - 22.0f) / 20.0f)) *
         smoothStep((chroma - 0.02f) / 0.02f) * (1.0f - smoothStep((chroma - 0.16f) / 0.06f)) *
         (1.0f - smoothStep((l - 0.96f) / 0.03f));
}

SkinLineMeasurement measureSkinLine(core::ImageBuffer const& image, core::ImageBuffer const* mask) {
  SkinLineMeasurement m;
  if (!isSampleableImage(image)) return m;
  bool const useMask = mask != nullptr && isSampleableImage(*mask);
  core::ImageDesc const& d = image.desc;
  int const step = samplingStep(d);
  ColorSpaceConverter const converter(6, ColorSpaceSettings{});

  double sumW = 0.0, sumL = 0.0, sumA = 0.0, sumB = 0.0, sumCb = 0.0, sumCr = 0.0;
  std::vector<KeptSample> kept;
  forEachGridSample(d, step, [&](int x, int y) {
    std::array<float, 3> const rgb = samplePixelRgb(image, x, y);
    float lab[3] = {0.0f, 0.0f, 0.0f};
    converter.fromLinearRgb(rgb.data(), lab);
    // A broken pixel would turn every mean into NaN.
    if (!isFinite3(lab) || !isFinite3(rgb.data())) return;
    float const hue = static_cast<float>(hueDegrees(lab[1], lab[2]));
    float w = 0.0f;
    if (useMask) {
      w = std::clamp(maskValueAt(*mask, x, y, d), 0.0f, 1.0f);
      if (!(w > 0.05f)) return;
    } else {
      w = skinLikeness(lab[0], lab[1], lab[2], hue);
      if (!(w > 0.02f)) return;
    }
    float const r = encodeSrgbMirrored(rgb[0]);
    float const g = encodeSrgbMirrored(rgb[1]);
    float const b = encodeSrgbMirrored(rgb[2]);
    float const luma = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    sumCb += static_cast<double>(w) * (b - luma) / 1.8556;
    sumCr += static_cast<double>(w) * (r - luma) / 1.5748;
    sumL += static_cast<double>(w) * lab[0];
    sumA += static_cast<double>(w) * lab[1];
    sumB += static_cast<double>(w) * lab[2];
    sumW += w;
    kept.push_back({hue, w});
  });
  double const gridRows = static_cast<double>(d.height) / step;
  double const gridCols = static_cast<double>(d.width) / step;
  if (!(sumW >= std::max(8.0, 0.0005 * gridRows * gridCols))) return m;

  m.found = true;
  m.totalWeight = sumW;
  double const a = sumA / sumW;
  double const b = sumB / sumW;
  double const meanHue = hueDegrees(a, b);
  m.meanHue = static_cast<float>(meanHue);
  m.meanChroma = static_cast<float>(std::hypot(a, b));
  m.meanLightness = static_cast<float>(sumL / sumW);
  m.deviation = static_cast<float>(wrapSigned(meanHue - kSkinLineHue));
  double spread = 0.0;
  for (KeptSample const& s : kept) {
    double const dh = wrapSigned(s.hue - meanHue);
    spread += s.weight * dh * dh;
  }
  m.spread = static_cast<float>(std::sqrt(spread / sumW));
  m.meanCb = static_cast<float>(sumCb / sumW);
  m.meanCr = static_cast<float>(sumCr / sumW);
  double const angle = hueDegrees(sumCb / sumW, sumCr / sumW);
  m.cbcrAngle = static_cast<float>(angle);
  m.cbcrDeviation = static_cast<float>(wrapSigned(angle - kSkinLineCbCrAngle));
  return m;
}

SkinLineCorrection skinLineCorrection(SkinLineMeasurement const& measurement,
                                      SkinLineSettings const& settings) {
  SkinLineCorrection c;
  if (!measurement.found) return c;
  c.measuredHue = measurement.meanHue;
  c.measuredChroma = measurement.meanChroma;
  c.amount = clamp01(settings.amount);
  c.hueRotation = static_cast<float>(wrapSigned(kSkinLineHue - measurement.meanHue));
  c.blotchThreshold = settings.blotchThreshold >= 1.0f ? settings.blotchThreshold : 1.0f;
  c.blotchAmount = clamp01(settings.blotchAmount);
  float const target = profileChroma(settings.profile);
  if (target > 0.0f && c.measuredChroma > 0.0001f) {
    c.chromaGain = 1.0f + (target / c.measuredChroma - 1.0f) * clamp01(settings.chromaAmount);
  }
  c.identity = (c.amount == 0.0f || std::fabs(c.hueRotation) < 0.0001f) && c.blotchAmount == 0.0f &&
               c.chromaGain == 1.0f;
  return c;
}

}  // namespace velto::nodes::detail
