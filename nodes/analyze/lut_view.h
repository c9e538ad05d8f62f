#pragma once

// The pieces of the LUT view node: a LUT coordinate in CIE Lab and the
// deviation of a LUT from the identity over a sample cube.

#include <array>

#include "core/lut3d.h"

namespace velto::nodes::detail {

// L*, a*, b* (D50) of a colour in the LUT's domain: sRGB-encoded values are
// decoded first (mirrored for negatives, not clamped), then converted with
// the process-wide Lab converter of the view nodes.
std::array<double, 3> lutDomainToLab(float r, float g, float b, bool srgbEncoded);

// CIEDE2000 between input and output of a LUT over n^3 grid points, n the
// LUT size clamped to [9, 33].
struct LutDeviation {
  int samplesPerAxis = 0;
  double deMean = 0.0;
  double deMax = 0.0;
  double biasL = 0.0;  // mean output minus input
  double biasA = 0.0;
  double biasB = 0.0;
  double neutralChromaMax = 0.0;  // largest output chroma on the grey axis
  double neutralDeMean = 0.0;     // mean CIEDE2000 on the grey axis
};
LutDeviation measureLutDeviation(const core::Lut3d& lut, bool srgbEncoded);

}  // namespace velto::nodes::detail
