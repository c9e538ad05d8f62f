#pragma once

// Row forms of the per-pixel Lab conversions, eight pixels at a time: the same
// single-precision operations in the same order as linearRgbToLab and
// labChromaToLinearRgbInGamut, with a cube root that gives the C library's
// values, so rows and single pixels agree bit for bit.

#include <cstddef>

namespace velto::nodes::detail::styletransfer {

// In place: `count` interleaved linear R, G, B triples become L, a, b.
void linearRgbToLabRow(float* triples, std::size_t count);

// The same from `triples` (left unchanged) into the planes l, a and b
// (`count` each).
void linearRgbToLabPlanes(float const* triples, float* l, float* a, float* b, std::size_t count);

}  // namespace velto::nodes::detail::styletransfer

namespace velto::nodes::detail::colorize {

// In place: `count` interleaved (Y, a, b) triples become
// labChromaToLinearRgbInGamut(Y, a, b).
void labChromaToLinearRgbInGamutRow(float* triples, std::size_t count);

// The same from the planes luminance, a and b (`count` each) into `triples`.
void labChromaToLinearRgbInGamutRow(float const* luminance, float const* a, float const* b, float* triples,
                                    std::size_t count);

}  // namespace velto::nodes::detail::colorize
