#pragma once

#include <cstddef>

namespace velto::nodes::detail {

// out[i] = encodeSrgbMirrored(in[i]) for i < count, bit for bit, only faster:
// the power is read from tables and a short polynomial, several samples at a
// time where the machine allows. `in` and `out` may be the same array but must
// not overlap otherwise.
void encodeSrgbMirroredRow(const float* in, float* out, std::size_t count);

// The same for decodeSrgbMirrored.
void decodeSrgbMirroredRow(const float* in, float* out, std::size_t count);

// The same on `pixels` RGBA pixels: red, green and blue encoded (decoded),
// alpha copied as it stands. Cheaper than the whole row through the curve.
void encodeSrgbMirroredColourRow(const float* in, float* out, std::size_t pixels);
void decodeSrgbMirroredColourRow(const float* in, float* out, std::size_t pixels);

// out[p] = weights[0] r + weights[1] g + weights[2] b of the encoded red,
// green and blue (encodeSrgbMirrored) of `pixels` RGBA pixels, each product
// rounded to float and added from the left, bit for bit as that formula
// gives it; alpha never counts. `out` must not overlap `in`.
void encodeSrgbMirroredWeightedRow(const float* in, float* out, std::size_t pixels, const float (&weights)[3]);

}  // namespace velto::nodes::detail
