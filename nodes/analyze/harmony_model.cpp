/*
 * Scores how well colours go together and searches for small shifts that raise the score. The pair
 * terms come from Lab values, and the palette score is their area-weighted mean. The search writes
 * trial shifts into a working copy, measures that mean again after each, and keeps the best one
 * per pass. The final improvement uses the same mean, so its figure and the single gains share one
 * scale.
 */
#include "nodes/analyze/harmony_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "core/color/color_space.h"
#include "nodes/analyze/view_colors.h"

namespace velto::nodes::detail {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = kPi / 180.0;

// Hue effect of one colour of the Ou/Luo model.
double ouLuoHueTerm(double L, double C, double h) {
  // Fades the hue effect out for near-grey colours: about 0.018 at chroma 0, 0.5 at chroma 4, and
  // above 0.99 from chroma 10.
  const double ec = 0.5 + 0.5 * std::tanh(0.5 * C - 2.0);
  // The phase offsets are already in radians (0.8726646259971648 is 50 degrees), so only h is
  // converted.
  const double hs = -0.08 - 0.14 * std::sin(h * kDegToRad + 0.8726646259971648) -
                    0.07 * std::sin(2.0 * h * kDegToRad + kPi / 2.0);
  const double x = (90.0 - h) / 10.0;
  // The bump peaks at hue 90, where x = 0 gives 1/e. Its sign turns at L = 12.8 / 0.22, about
  // 58.2, so lighter yellows gain and darker ones lose.
  const double ey = ((0.22 * L - 12.8) / 10.0) * std::exp(x - std::exp(x));
  return ec * (hs + ey);
}

}  // namespace

OuLuoTerms computeOuLuoTerms(const double lab1[3], const double lab2[3]) {
  const double c1 = std::hypot(lab1[1], lab1[2]);
  const double c2 = std::hypot(lab2[1], lab2[2]);
  const double h1 = labHueDegrees(lab1[1], lab1[2]);
  const double h2 = labHueDegrees(lab2[1], lab2[2]);
  double dh = std::fabs(h1 - h2);
  // Takes the short way round the hue circle: 350 and 10 differ by 20, not 340.
  if (dh > 180.0) dh = 360.0 - dh;
  // The product of the chromas makes this 0 when either colour is grey, whatever hue a grey was
  // given.
  const double dH = 2.0 * std::sqrt(c1 * c2) * std::sin((dh / 2.0) * kDegToRad);
  const double dC = std::fabs(c1 - c2) / 1.46;
  const double distance = std::sqrt(dH * dH + dC * dC);
  OuLuoTerms t;
  t.hc = 0.04 + 0.53 * std::tanh(0.8 - 0.045 * distance);
  t.hl = (0.28 + 0.54 * std::tanh(0.029 * (lab1[0] + lab2[0]) - 3.88)) +
         (0.14 + 0.15 * std::tanh(0.2 * std::fabs(lab1[0] - lab2[0]) - 2.0));
  t.hh = ouLuoHueTerm(lab1[0], c1, h1) + ouLuoHueTerm(lab2[0], c2, h2);
  t.ch = t.hh + (t.hl + t.hc);
  return t;
}

SchlossPalmerTerms computeSchlossPalmerTerms(const float rgb1[3], const float rgb2[3]) {
  const std::array<double, 3> ok1 = linearSrgbToOklab(rgb1[0], rgb1[1], rgb1[2]);
  const std::array<double, 3> ok2 = linearSrgbToOklab(rgb2[0], rgb2[1], rgb2[2]);
  const double c1 = std::hypot(ok1[1], ok1[2]);
  const double c2 = std::hypot(ok2[1], ok2[2]);
  const double h1 = labHueDegrees(ok1[1], ok1[2]);
  const double h2 = labHueDegrees(ok2[1], ok2[2]);
  // Below a chroma of 0.04 hue counts for less. Opposite hues with a smaller chroma of 0.02 give w
  // = 0.5 and a hue similarity of 0.5 instead of 0.
  const double w = std::min(std::min(c1, c2) / 0.04, 1.0);
  SchlossPalmerTerms t;
  t.hueSimilarity = 1.0 - w * (1.0 - (std::cos((h1 - h2) * kDegToRad) + 1.0) / 2.0);
  t.chromaSimilarity = 1.0 - std::min(4.0 * std::fabs(c1 - c2), 1.0);
  t.lightnessContrast = std::min(std::fabs(ok1[0] - ok2[0]), 1.0);
  t.harmony = 0.35 * t.chromaSimilarity + 0.65 * t.hueSimilarity;
  t.preference =
      (0.35 * t.lightnessContrast + 0.45 * t.hueSimilarity) + 0.2 * std::min(((c1 + c2) * 0.5) / 0.15, 1.0);
  return t;
}

double computePaletteHarmony(const std::vector<HarmonyPaletteEntry>& palette) {
  double sumW = 0.0, sumWC = 0.0;
  for (std::size_t i = 0; i < palette.size(); ++i) {
    for (std::size_t j = i + 1; j < palette.size(); ++j) {
      const OuLuoTerms t = computeOuLuoTerms(palette[i].lab, palette[j].lab);
      // The floor keeps the weight sum above 0 even when the shares are 0.
      const double w = std::max(palette[i].share * palette[j].share, 1e-6);
      sumWC += w * t.ch;
      sumW += w;
    }
  }
  return sumW > 0.0 ? sumWC / sumW : 0.0;
}

std::vector<HarmonySuggestion> findHarmonySuggestions(const std::vector<HarmonyPaletteEntry>& palette, int maxCount) {
  static constexpr std::array<double, 5> kLightnessSteps = {-6.0, -3.0, 0.0, 3.0, 6.0};
  static constexpr std::array<double, 4> kChromaFactors = {0.7, 0.85, 1.0, 1.15};
  const ColorSpaceConverter& converter = scopeLabConverter();
  std::vector<HarmonyPaletteEntry> work = palette;
  std::vector<bool> used(palette.size(), false);
  std::vector<HarmonySuggestion> result;
  for (int pass = 0; pass < maxCount; ++pass) {
    // Measured anew in each pass, so a gain counts on top of the shifts already taken.
    const double base = computePaletteHarmony(work);
    bool found = false;
    HarmonySuggestion best;
    double bestGain = 0.01;
    for (std::size_t k = 0; k < work.size(); ++k) {
      if (used[k]) continue;
      const double L = work[k].lab[0], a = work[k].lab[1], b = work[k].lab[2];
      const double C = std::hypot(a, b);
      const double h = labHueDegrees(a, b);
      const std::array<double, 3> original = {L, a, b};
      for (double dL : kLightnessSteps) {
        // The clamp can shorten a step: L = 98 with +6 gives 100, and dL is then reported as 2.
        const double newL = std::clamp(L + dL, 0.0, 100.0);
        for (int s = -4; s <= 4; ++s) {
          double hue = std::fmod(h + 5.0 * s, 360.0);
          // fmod keeps the sign: hue 10 with s = -4 gives -10, which becomes 350.
          if (hue < 0.0) hue += 360.0;
          const double sinH = std::sin(hue * kDegToRad);
          const double cosH = std::cos(hue * kDegToRad);
          for (double f : kChromaFactors) {
            if (dL == 0.0 && s == 0 && f == 1.0) continue;  // the colour unchanged
            const double newC = C * f;
            const double newA = newC * cosH;
            const double newB = newC * sinH;
            const float lab[3] = {static_cast<float>(newL), static_cast<float>(newA), static_cast<float>(newB)};
            float rgb[3] = {0.0f, 0.0f, 0.0f};
            converter.toLinearRgb(lab, rgb);
            const bool inCube = std::all_of(rgb, rgb + 3, [](float v) { return v >= -0.0001f && v <= 1.0001f; });
            if (!inCube) continue;
            work[k].lab[0] = newL;
            work[k].lab[1] = newA;
            work[k].lab[2] = newB;
            const double gain = computePaletteHarmony(work) - base;
            // Put back before the gain is tested, because the next candidate is measured against
            // the same work palette.
            std::copy(original.begin(), original.end(), work[k].lab);
            // The margin leaves near ties with the earlier candidate, and the negated test also
            // rejects a NaN gain.
            if (!(gain > bestGain + 1e-12)) continue;
            found = true;
            bestGain = gain;
            best.index = static_cast<std::int32_t>(k);
            std::copy(original.begin(), original.end(), best.oldLab);
            best.newLab[0] = newL;
            best.newLab[1] = newA;
            best.newLab[2] = newB;
            std::copy(work[k].rgb, work[k].rgb + 3, best.oldRgb);
            for (int c = 0; c < 3; ++c) best.newRgb[c] = std::clamp(rgb[c], 0.0f, 1.0f);
            best.dL = newL - L;
            best.dC = newC - C;
            best.dh = 5.0 * s;
            best.gain = gain;
          }
        }
      }
    }
    // Without a find, the next pass would search the same palette again.
    if (!found) break;
    HarmonyPaletteEntry& shifted = work[static_cast<std::size_t>(best.index)];
    std::copy(best.newLab, best.newLab + 3, shifted.lab);
    std::copy(best.newRgb, best.newRgb + 3, shifted.rgb);
    used[static_cast<std::size_t>(best.index)] = true;
    result.push_back(best);
  }
  return result;
}

double harmonyImprovement(const std::vector<HarmonyPaletteEntry>& palette,
                          const std::vector<HarmonySuggestion>& suggestions) {
  if (suggestions.empty()) return 0.0;
  std::vector<HarmonyPaletteEntry> changed = palette;
  for (const HarmonySuggestion& s : suggestions) {
    // The indices refer to this palette's order, so the suggestions must come from a search on the
    // same palette.
    std::copy(s.newLab, s.newLab + 3, changed[static_cast<std::size_t>(s.index)].lab);
  }
  return computePaletteHarmony(changed) - computePaletteHarmony(palette);
}

}  // namespace velto::nodes::detail
