#pragma once

// The pieces of camera RAW development around LibRaw: the messages for its
// error codes, the multipliers of a manual white balance and the conversion
// of its 16-bit output rows into linear sRGB floats.

#include <array>
#include <cstdint>
#include <string>

#include "nodes/io/decoded_image.h"

namespace velto::nodes::detail {

// Row-major 3 × 3 matrices from LibRaw's output spaces to linear sRGB.
inline constexpr std::array<float, 9> kProPhotoToLinearSrgb = {
    2.034193f, -0.7274200f, -0.3067660f, -0.2288110f, 1.231729f, -0.0029220f, -0.0085650f, -0.1532730f, 1.161839f};
inline constexpr std::array<float, 9> kAdobeRgbToLinearSrgb = {1.398283f, -0.3982830f, 0.0f,         0.0f,     1.0f,
                                                               0.0f,      0.0f,        -0.04293832f, 1.042938f};

// The message for a LibRaw error code: for -2 (unsupported file) the
// dedicated text and the path; otherwise prefix, path and LibRaw's English
// text for the code in parentheses.
std::string formatRawError(int code, const std::string& path, const std::string& prefix);

// LibRaw's user multipliers (R, G1, B, G2) for a manual white balance at
// `kelvin` with `tint` (positive values lower the greens).
std::array<float, 4> manualWhiteBalanceMultipliers(double kelvin, double tint);

// One row band of the conversion: `samples` holds width × 3 16-bit samples per
// row, `matrix` is null or one of the matrices above, `gain` the exposure
// factor. Writes width × 4 floats per row of `out` (alpha 1), unclamped.
struct RawRowJob {
  int width = 0;
  const std::uint16_t* samples = nullptr;
  const float* matrix = nullptr;
  float gain = 1.0f;
  DecodedImage* out = nullptr;
};
void convertRawRowsToLinear(int rowBegin, int rowEnd, const RawRowJob& job);
// Row y alone into `out` (width × 4 floats); `job.out` is not used.
void convertRawRowToLinear(int y, float* out, const RawRowJob& job);

}  // namespace velto::nodes::detail
