#pragma once

// Operations on whole 3D LUTs that the LUT tool nodes share: the encodings a
// table's coordinates and values may be in, composition, and the split of a
// table into per-channel tone curves and a rest table with its CIEDE2000 check.

#include <array>
#include <cstdint>
#include <vector>

#include "core/curve.h"
#include "core/lut3d.h"

namespace velto::core {

// How a table's coordinates and values relate to linear light; the codes are
// the option indexes of the nodes' "encoding" parameter.
enum class LutEncoding : std::uint32_t { Srgb = 0, Linear = 1, Gamma22 = 2 };

// The parameter's option index as an encoding: 1 linear, 2 gamma 2.2, any
// other sRGB.
LutEncoding lutEncodingFromOption(long long option);

// To and from linear light, mirrored for negative values, never clamped.
float decodeLutValue(LutEncoding encoding, float value);
float encodeLutValue(LutEncoding encoding, float value);

// The option index of a "size" parameter with "Original" first: 1, 2, 3 give
// 17, 33, 65 points, anything else 0 (keep).
int lutSizeFromOption(long long option);

// a, then b on a's result, on one grid of `size` points (below 1: the larger
// of the two sizes; else 2 to 129).
Lut3d chainLuts(const Lut3d& a, const Lut3d& b, int size);

struct LutDifference {
  double meanDeltaE = 0.0;
  double maxDeltaE = 0.0;
  std::uint32_t samples = 0;
};

struct LutDecomposition {
  std::vector<CurvePoint> red;
  std::vector<CurvePoint> green;
  std::vector<CurvePoint> blue;
  Lut3d rest;
  bool curvesFound = false;
  LutDifference difference;
};

// Tone curves read off the grey axis and the rest table that, after them,
// reproduces `lut`; accepted only when the reproduction's mean CIEDE2000 over
// 4000 quasi-random colours is at most 0.5, else identity curves and the whole
// table (resampled to `size` when at least 1) as the rest. `encoding` is a
// code of lutColorToLab.
LutDecomposition decomposeLut(const Lut3d& lut, std::uint32_t encoding, int size);

// Mean and largest CIEDE2000 between the two tables at the first `count`
// points of the Halton sequence in bases 2, 3 and 5.
LutDifference compareLuts(const Lut3d& a, const Lut3d& b, std::uint32_t encoding, std::uint32_t count);

// CIE Lab (D65) of a table value in `encoding` (0 sRGB, 2 gamma 2.2, any other
// linear).
std::array<double, 3> lutColorToLab(std::uint32_t encoding, float r, float g, float b);

}  // namespace velto::core
