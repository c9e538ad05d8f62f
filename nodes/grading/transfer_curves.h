#pragma once

// The transfer functions between code values and linear light that the
// colour-space transform offers (and whose PQ encoding the ACES output node
// shares). sRGB runs in single precision, the others in double; the log
// curves continue below their cut on their linear segment, so negative values
// pass, and sRGB and PQ mirror around 0.

#include <cstddef>
#include <cstdint>

namespace velto::nodes::detail {

enum class TransferCurve : std::uint32_t {
  Linear = 0,
  Srgb = 1,
  LogC3 = 2,   // ARRI LogC3 at EI 800
  AcesCct = 3,
  LogC4 = 4,
  SLog3 = 5,
  VLog = 6,
  Pq = 7,      // SMPTE ST 2084 with linear 1.0 at 100 cd/m²
};

// The curve of a stored value; anything outside 0 to 7 is linear.
TransferCurve transferCurve(long long stored);

// Code value to linear, and linear to code value.
double decodeTransfer(TransferCurve curve, double code);
double encodeTransfer(TransferCurve curve, double linear);

// The same over `count` values in place, the curve chosen once.
void decodeTransferRow(TransferCurve curve, double* values, std::size_t count);
void encodeTransferRow(TransferCurve curve, double* values, std::size_t count);

// PQ code of a linear value; linear above 100 gives codes above 1.
double encodePq(double linear);

}  // namespace velto::nodes::detail
