#pragma once

// The gamut chroma table of the gamut view: for every lightness band and hue
// sector of CIE L*a*b* (D50) the largest chroma a colour space reaches there,
// built from a working gamut of the colour converter or from an RGB or CMYK
// ICC profile, with its volume and an interpolated chroma lookup.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velto::nodes::detail {

inline constexpr int kGamutBands = 40;    // 2.5 L* each; the last one also holds L* = 100
inline constexpr int kGamutSectors = 60;  // 6 degrees of hue each

// Cell of band i and sector k at i + 40 k; 0 where no sample fell.
struct GamutChromaTable {
  std::array<float, static_cast<std::size_t>(kGamutBands) * kGamutSectors> cells{};

  float& at(int band, int sector) { return cells[static_cast<std::size_t>(band + kGamutBands * sector)]; }
  float at(int band, int sector) const { return cells[static_cast<std::size_t>(band + kGamutBands * sector)]; }

  friend bool operator==(const GamutChromaTable&, const GamutChromaTable&) = default;
};

struct IccGamut {
  GamutChromaTable table;
  bool cmyk = false;  // the profile's data colour space is CMYK
  double tac = 0.0;   // total area coverage in percent as Little CMS estimates it; 0 for RGB
};

// The table of a working gamut id of the colour converter (0 sRGB, 4 Rec.2020,
// 5 Display P3, 9 ProPhoto RGB, 10 Adobe RGB (1998)), from 6 x 65 x 65 samples
// of the RGB cube's surface.
GamutChromaTable buildWorkingGamutTable(std::uint32_t workingGamut);

// The table of an RGB or CMYK ICC profile read from `path`; intent index 1
// converts perceptually, every other index relative colorimetrically. Empty
// when the file is no readable profile, holds another colour space, or Little
// CMS cannot build the conversion to Lab.
std::optional<IccGamut> buildIccGamutTable(const std::string& path, long long intent);

// Bins one Lab sample: the cell of its band and hue sector keeps the largest
// chroma. Samples with L outside [0, 100] or any non-finite component change
// nothing.
void addGamutSample(GamutChromaTable& table, double L, double a, double b);

// Fills dips along the lightness axis of every sector (two passes, bands 1 to 38).
void smoothGamutTable(GamutChromaTable& table);

// Volume in cubic Lab units: each cell a 6-degree wedge of radius C and height 2.5.
double gamutTableVolume(const GamutChromaTable& table);

// The largest chroma at lightness L and hue (degrees): the hue's sector,
// linear in L between band centres, the end bands held beyond them.
double maxChromaAt(const GamutChromaTable& table, double L, double hueDegrees);

}  // namespace velto::nodes::detail
