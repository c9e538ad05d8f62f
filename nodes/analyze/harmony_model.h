#pragma once

// The arithmetic of the colour harmony node: the two-colour model of Ou and
// Luo (2006) on CIE Lab, the OKLab pair figures after Schloss and Palmer
// (2011), the area-weighted harmony of a palette and a greedy search for small
// shifts of single colours that raise it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto::nodes::detail {

struct HarmonyPaletteEntry {
  double lab[3] = {0.0, 0.0, 0.0};  // CIE L*, a*, b* (D50)
  float rgb[3] = {0.0f, 0.0f, 0.0f};  // linear RGB, sRGB primaries
  double share = 0.0;                 // fraction of the image area, 0 to 1
};

struct OuLuoTerms {
  double hc = 0.0;  // chromatic-difference effect
  double hl = 0.0;  // lightness effect
  double hh = 0.0;  // hue effect
  double ch = 0.0;  // total: hh + (hl + hc)
};

struct SchlossPalmerTerms {
  double hueSimilarity = 0.0;
  double chromaSimilarity = 0.0;
  double lightnessContrast = 0.0;
  double harmony = 0.0;
  double preference = 0.0;
};

struct HarmonyPair {
  std::size_t first = 0;
  std::size_t second = 0;
  OuLuoTerms ouLuo;
  SchlossPalmerTerms schlossPalmer;
};

struct HarmonySuggestion {
  std::int32_t index = 0;
  double oldLab[3] = {0.0, 0.0, 0.0};
  double newLab[3] = {0.0, 0.0, 0.0};
  float oldRgb[3] = {0.0f, 0.0f, 0.0f};
  float newRgb[3] = {0.0f, 0.0f, 0.0f};  // clamped to [0, 1]
  double dL = 0.0;                       // applied lightness change
  double dC = 0.0;
  double dh = 0.0;    // hue step in degrees
  double gain = 0.0;  // rise of the overall harmony when chosen
};

// Symmetric in its arguments.
OuLuoTerms computeOuLuoTerms(const double lab1[3], const double lab2[3]);
SchlossPalmerTerms computeSchlossPalmerTerms(const float rgb1[3], const float rgb2[3]);

// Mean of the Ou/Luo totals of all pairs, weighted by max(share_i share_j,
// 1e-6); 0 for fewer than two colours.
double computePaletteHarmony(const std::vector<HarmonyPaletteEntry>& palette);

// Up to maxCount passes; each shifts the one colour not yet shifted (lightness
// -6 to +6, hue -20 to +20 degrees, chroma x 0.7 to 1.15) that raises the
// overall harmony most, by more than 0.01, and stays inside the RGB cube.
std::vector<HarmonySuggestion> findHarmonySuggestions(const std::vector<HarmonyPaletteEntry>& palette, int maxCount);

// The overall harmony with every suggestion's Lab applied, minus that of the palette.
double harmonyImprovement(const std::vector<HarmonyPaletteEntry>& palette,
                          const std::vector<HarmonySuggestion>& suggestions);

}  // namespace velto::nodes::detail
