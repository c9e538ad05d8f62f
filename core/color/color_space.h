#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/color/cie_lab_f.h"
#include "core/color/color_math.h"
#include "core/color/srgb_transfer.h"

// The twelve colour spaces the colour nodes work in, the working-gamut table and
// the per-pixel converter between working linear RGB and a colour space.
namespace velto::nodes::detail {

// One row of the colour-space table; row i has id i.
struct ColorSpaceInfo {
  std::uint32_t id;
  std::string_view key;  // stable identifier in JSON and parameters
  std::string_view nameDe;
  std::string_view nameEn;
  std::array<std::string_view, 3> symbols;
  std::array<std::string_view, 3> channelNamesDe;
  std::array<std::string_view, 3> channelNamesEn;
  // Nominal axis ranges for sliders, pipettes and normalised positions; the
  // converter never clamps to them.
  std::array<float, 3> rangeMin;
  std::array<float, 3> rangeMax;
  std::int32_t lightnessChannel;  // -1 when the space has none
  std::int32_t chromaChannel;
  std::int32_t hueChannel;
  bool perceptual;
};

inline constexpr std::uint32_t kColorSpaceCount = 12;

namespace color_space_names {
// Channel names shared by the rectangular and the polar perceptual spaces.
inline constexpr std::array<std::string_view, 3> kLabDe = {"Helligkeit", "Grün–Rot", "Blau–Gelb"};
inline constexpr std::array<std::string_view, 3> kLabEn = {"Lightness", "Green–Red", "Blue–Yellow"};
inline constexpr std::array<std::string_view, 3> kLchDe = {"Helligkeit", "Chroma", "Farbton"};
inline constexpr std::array<std::string_view, 3> kLchEn = {"Lightness", "Chroma", "Hue"};
}  // namespace color_space_names

inline constexpr std::array<ColorSpaceInfo, kColorSpaceCount> kColorSpaces = {{
    {0, "rgb", "RGB (linear)", "RGB (linear)", {"R", "G", "B"},
     {"Rot", "Grün", "Blau"}, {"Red", "Green", "Blue"},
     {0, 0, 0}, {1, 1, 1}, -1, -1, -1, false},
    {1, "hsv", "HSV", "HSV", {"H", "S", "V"},
     {"Farbton", "Sättigung", "Hellwert"}, {"Hue", "Saturation", "Value"},
     {0, 0, 0}, {360, 1, 1}, 2, 1, 0, false},
    {2, "hsl", "HSL", "HSL", {"H", "S", "L"},
     {"Farbton", "Sättigung", "Helligkeit"}, {"Hue", "Saturation", "Lightness"},
     {0, 0, 0}, {360, 1, 1}, 2, 1, 0, false},
    {3, "hsp", "HSP (wahrgenommene Helligkeit)", "HSP (perceived brightness)", {"H", "S", "P"},
     {"Farbton", "Sättigung", "Wahrgenommene Helligkeit"},
     {"Hue", "Saturation", "Perceived Brightness"},
     {0, 0, 0}, {360, 1, 1}, 2, 1, 0, false},
    {4, "cielab", "CIE Lab (D50)", "CIE Lab (D50)", {"L", "a", "b"},
     color_space_names::kLabDe, color_space_names::kLabEn,
     {0, -128, -128}, {100, 128, 128}, 0, -1, -1, true},
    {5, "cielch", "CIE LCh (D50)", "CIE LCh (D50)", {"L", "C", "h"},
     color_space_names::kLchDe, color_space_names::kLchEn,
     {0, 0, 0}, {100, 150, 360}, 0, 1, 2, true},
    {6, "oklab", "OKLab", "OKLab", {"L", "a", "b"},
     color_space_names::kLabDe, color_space_names::kLabEn,
     {0, -0.4f, -0.4f}, {1, 0.4f, 0.4f}, 0, -1, -1, true},
    {7, "oklch", "OKLCh", "OKLCh", {"L", "C", "h"},
     color_space_names::kLchDe, color_space_names::kLchEn,
     {0, 0, 0}, {1, 0.4f, 360}, 0, 1, 2, true},
    {8, "jzazbz", "JzAzBz", "JzAzBz", {"Jz", "az", "bz"},
     color_space_names::kLabDe, color_space_names::kLabEn,
     {0, -0.25f, -0.25f}, {0.25f, 0.25f, 0.25f}, 0, -1, -1, true},
    {9, "jzczhz", "JzCzHz", "JzCzHz", {"Jz", "Cz", "hz"},
     color_space_names::kLchDe, color_space_names::kLchEn,
     {0, 0, 0}, {0.25f, 0.25f, 360}, 0, 1, 2, true},
    {10, "cam16ucs", "CAM16-UCS (J'a'b')", "CAM16-UCS (J'a'b')", {"J'", "a'", "b'"},
     color_space_names::kLabDe, color_space_names::kLabEn,
     {0, -50, -50}, {100, 50, 50}, 0, -1, -1, true},
    {11, "cam16ucs_polar", "CAM16-UCS polar (J'M'h)", "CAM16-UCS polar (J'M'h)", {"J'", "M'", "h"},
     {"Helligkeit", "Buntheit", "Farbton"}, {"Lightness", "Colorfulness", "Hue"},
     {0, 0, 0}, {100, 50, 360}, 0, 1, 2, true},
}};

// The table row of a colour-space index; row 0 for an index of 12 or more.
constexpr ColorSpaceInfo const& colorSpaceInfo(std::uint32_t space) {
  return kColorSpaces[space < kColorSpaceCount ? space : 0];
}

// Working gamuts by index; index 0 and every index above 10 mean Rec.709/sRGB.
inline constexpr std::array<Primaries, 11> kGamutPrimaries = {{
    {0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.329},              // Rec.709 / sRGB
    {0.713, 0.293, 0.165, 0.830, 0.128, 0.044, 0.32168, 0.33767},     // ACEScg (AP1)
    {0.684, 0.313, 0.221, 0.848, 0.0861, -0.102, 0.3127, 0.329},      // ARRI Wide Gamut 3
    {0.7347, 0.2653, 0.0, 1.0, 0.0001, -0.077, 0.32168, 0.33767},     // ACES2065-1 (AP0)
    {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.329},        // Rec.2020
    {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.329},        // Display P3
    {0.7347, 0.2653, 0.1424, 0.8576, 0.0991, -0.0308, 0.3127, 0.329}, // ARRI Wide Gamut 4
    {0.730, 0.280, 0.140, 0.855, 0.100, -0.050, 0.3127, 0.329},       // S-Gamut3
    {0.730, 0.280, 0.165, 0.840, 0.100, -0.030, 0.3127, 0.329},       // V-Gamut
    {0.7347, 0.2653, 0.1596, 0.8404, 0.0366, 0.0001, 0.3457, 0.3585}, // ProPhoto RGB (D50)
    {0.64, 0.33, 0.21, 0.71, 0.15, 0.06, 0.3127, 0.329},              // Adobe RGB (1998)
}};

constexpr Primaries const& gamutPrimaries(std::uint32_t gamut) {
  return kGamutPrimaries[gamut < kGamutPrimaries.size() ? gamut : 0];
}

struct ColorSpaceSettings {
  std::uint32_t workingGamut = 0;  // gamut index of the RGB entering and leaving
  bool gammaEncoded = false;       // HSV, HSL and HSP on sRGB-encoded values
  std::uint32_t labWhiteD65 = 0;   // nonzero: CIE Lab/LCh relative to D65, else D50
  double jzWhiteLuminance = 203.0;  // cd/m² of linear Y = 1 for JzAzBz
  double adaptingLuminance = 11.725676537;  // CAM16 La
  double backgroundLuminance = 20.0;        // CAM16 Yb
  std::uint32_t surround = 0;  // 1 dim, 2 dark, anything else average
  bool discounting = true;     // CAM16 illuminant discounting (D = 1)
};

// CAM16 viewing conditions derived once per converter.
struct Cam16ViewingState {
  double fl;
  double n;
  double z;
  double nbb;  // also Ncb
  double c;
  double nc;
  double aw;
  double flRoot4;       // FL^0.25
  double chromaFactor;  // (1.64 - 0.29^n)^0.73
};

class ColorSpaceConverter {
 public:
  ColorSpaceConverter(std::uint32_t space, ColorSpaceSettings const& settings);

  // Working linear RGB to the space's coordinates; writes nothing for an index
  // above 11, so callers clear their output first.
  void fromLinearRgb(float const rgb[3], float out[3]) const;
  // The space's coordinates back to working linear RGB; same rule for bad indices.
  void toLinearRgb(float const in[3], float rgb[3]) const;
  // fromLinearRgb of `count` colours of three floats each, bit for bit, only
  // faster for CIE Lab, CIE LCh, OKLab and OKLCh (their matrices and cube
  // roots run eight colours at a time) and for HSV of linear values (eight
  // colours at a time throughout). `rgb` and `out` may be the same array but
  // must not overlap otherwise.
  void fromLinearRgbRow(float const* rgb, float* out, std::size_t count) const;
  // toLinearRgb of `count` colours of three floats each, bit for bit, only
  // faster for CIE Lab, CIE LCh, OKLab and OKLCh (their matrices, OKLab's
  // first one in double, run eight colours at a time) and for HSV of linear
  // values (eight colours at a time throughout). `in` and `rgb` may be the
  // same array but must not overlap otherwise.
  void toLinearRgbRow(float const* in, float* rgb, std::size_t count) const;

  std::uint32_t space;
  ColorSpaceSettings settings;
  std::array<float, 9> forwardF;
  std::array<float, 9> inverseF;
  Matrix3 forward;
  Matrix3 inverse;
  std::optional<Cam16ViewingState> cam16;
  std::array<float, 3> whiteCoords;  // coordinates of working RGB (1, 1, 1)
};

// Linear sRGB (Rec.709, D65) of an OKLab colour, and the reverse; both in
// double precision with the published matrices (the inverses computed once).
std::array<double, 3> oklabToLinearSrgb(double L, double a, double b);
std::array<double, 3> linearSrgbToOklab(double r, double g, double b);

// English display name of the space whose German name is exactly `germanName`;
// empty when no row matches.
std::string_view colorSpaceEnglishName(std::string_view germanName);

}  // namespace velto::nodes::detail
