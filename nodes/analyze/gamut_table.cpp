#include "nodes/analyze/gamut_table.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/color/color_space.h"
#include "nodes/analyze/view_colors.h"

namespace velto::nodes::detail {

namespace {

// 0 for NaN and negative values, `top` for values at or above it, else the
// value truncated: an index that no float value can push out of range.
int clampedIndex(double v, int top) {
  if (!(v >= 0.0)) return 0;
  if (v >= static_cast<double>(top)) return top;
  return static_cast<int>(v);
}

// The 6 x 65 x 65 samples on the surface of the unit RGB cube, face by face:
// face f fixes component f / 2 at 0 (even f) or 1 (odd f); the next two
// components (cyclically) run over i / 64 and j / 64.
template <class Fn>
void forEachCubeSurfaceSample(const Fn& fn) {
  for (int f = 0; f < 6; ++f) {
    const int axis = f / 2;
    const float fixed = (f % 2 == 1) ? 1.0f : 0.0f;
    for (int i = 0; i <= 64; ++i) {
      for (int j = 0; j <= 64; ++j) {
        float rgb[3];
        rgb[axis] = fixed;
        rgb[(axis + 1) % 3] = static_cast<float>(i) / 64.0f;
        rgb[(axis + 2) % 3] = static_cast<float>(j) / 64.0f;
        fn(rgb);
      }
    }
  }
}

constexpr int kCubeSurfaceSamples = 6 * 65 * 65;
constexpr int kCmykSteps = 17;

// Profiles and transform of one buildIccGamutTable call, released on every path.
struct IccHandles {
  cmsHPROFILE profile = nullptr;
  cmsHPROFILE lab = nullptr;
  cmsHTRANSFORM transform = nullptr;
  IccHandles() = default;
  IccHandles(const IccHandles&) = delete;
  IccHandles& operator=(const IccHandles&) = delete;
  ~IccHandles() {
    if (transform != nullptr) cmsDeleteTransform(transform);
    if (lab != nullptr) cmsCloseProfile(lab);
    if (profile != nullptr) cmsCloseProfile(profile);
  }
};

}  // namespace

void addGamutSample(GamutChromaTable& table, double L, double a, double b) {
  if (!std::isfinite(L) || !std::isfinite(a) || !std::isfinite(b)) return;
  if (L < 0.0 || L > 100.0) return;
  const double c = std::hypot(a, b);
  const double h = labHueDegrees(a, b);
  const int band = clampedIndex(L / 2.5, kGamutBands - 1);
  const int sector = clampedIndex(h / 6.0, kGamutSectors - 1);
  float& cell = table.at(band, sector);
  cell = std::max(cell, static_cast<float>(c));
}

void smoothGamutTable(GamutChromaTable& table) {
  for (int k = 0; k < kGamutSectors; ++k) {
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 1; i < kGamutBands - 1; ++i) {
        const float below = table.at(i - 1, k);
        const float above = table.at(i + 1, k);
        if (table.at(i, k) < 0.5f * std::min(below, above)) table.at(i, k) = 0.5f * (below + above);
      }
    }
  }
}

double gamutTableVolume(const GamutChromaTable& table) {
  constexpr double kSectorAngle = 0.10471975511965977;  // pi / 30: 6 degrees
  double volume = 0.0;
  for (float cell : table.cells) {
    const double c = cell;
    volume += ((c * 0.5) * c * kSectorAngle) * 2.5;
  }
  return volume;
}

double maxChromaAt(const GamutChromaTable& table, double L, double hueDegrees) {
  double h = std::fmod(hueDegrees, 360.0);
  if (h < 0.0) h += 360.0;
  const int sector = clampedIndex(h / 6.0, kGamutSectors - 1);
  double p = L < 0.0 ? -0.5 : std::min(L, 100.0) / 2.5 - 0.5;
  p = p >= 0.0 ? std::min(p, static_cast<double>(kGamutBands - 1)) : 0.0;  // NaN as 0
  const int i = static_cast<int>(p);
  const double f = p - i;
  const int j = std::min(i, kGamutBands - 2) + 1;
  return (1.0 - f) * static_cast<double>(table.at(i, sector)) + f * static_cast<double>(table.at(j, sector));
}

GamutChromaTable buildWorkingGamutTable(std::uint32_t workingGamut) {
  const ColorSpaceConverter converter(4, labConverterSettings(workingGamut));
  GamutChromaTable table;
  forEachCubeSurfaceSample([&](const float rgb[3]) {
    float lab[3] = {0.0f, 0.0f, 0.0f};
    converter.fromLinearRgb(rgb, lab);
    addGamutSample(table, lab[0], lab[1], lab[2]);
  });
  smoothGamutTable(table);
  return table;
}

std::optional<IccGamut> buildIccGamutTable(const std::string& path, long long intent) {
  IccHandles h;
  h.profile = cmsOpenProfileFromFileTHR(nullptr, path.c_str(), "r");
  if (h.profile == nullptr) return std::nullopt;
  // A damaged header can name a colour space outside lcms' enumeration; hold
  // it as the plain number it is so it is only ever compared.
  const auto space = static_cast<cmsUInt32Number>(cmsGetColorSpace(h.profile));
  const bool cmyk = space == cmsSigCmykData;
  if (!cmyk && space != cmsSigRgbData) return std::nullopt;
  h.lab = cmsCreateLab4ProfileTHR(nullptr, nullptr);
  if (h.lab == nullptr) return std::nullopt;
  const cmsUInt32Number lcmsIntent = intent == 1 ? INTENT_PERCEPTUAL : INTENT_RELATIVE_COLORIMETRIC;
  h.transform = cmsCreateTransform(h.profile, cmyk ? TYPE_CMYK_DBL : TYPE_RGB_DBL, h.lab, TYPE_Lab_DBL, lcmsIntent, 0);
  if (h.transform == nullptr) return std::nullopt;

  std::vector<double> samples;
  std::size_t count = 0;
  if (cmyk) {
    count = static_cast<std::size_t>(kCmykSteps) * kCmykSteps * kCmykSteps * kCmykSteps;
    samples.reserve(count * 4);
    for (int c = 0; c < kCmykSteps; ++c) {
      for (int m = 0; m < kCmykSteps; ++m) {
        for (int y = 0; y < kCmykSteps; ++y) {
          for (int k = 0; k < kCmykSteps; ++k) {
            for (int ink : {c, m, y, k}) samples.push_back(ink * 100.0 / 16.0);  // percent, as TYPE_CMYK_DBL reads
          }
        }
      }
    }
  } else {
    count = kCubeSurfaceSamples;
    samples.reserve(count * 3);
    forEachCubeSurfaceSample([&](const float rgb[3]) { samples.insert(samples.end(), rgb, rgb + 3); });
  }
  std::vector<double> lab(count * 3, 0.0);
  cmsDoTransform(h.transform, samples.data(), lab.data(), static_cast<cmsUInt32Number>(count));

  IccGamut result;
  result.cmyk = cmyk;
  for (std::size_t s = 0; s < count; ++s) addGamutSample(result.table, lab[3 * s], lab[3 * s + 1], lab[3 * s + 2]);
  smoothGamutTable(result.table);
  if (cmyk) result.tac = cmsDetectTAC(h.profile);
  return result;
}

}  // namespace velto::nodes::detail
