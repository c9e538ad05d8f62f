#pragma once

// Integer sRGB codes of linear samples: what quantising the sRGB curve gives,
//
//   code(v) = round(clamp(encodeSrgbMirrored(v), 0, 1) * max), halves up,
//
// with max 255 or 65535 and NaN giving 0, but found without a power per
// sample. The curve rounded to codes never falls as v grows, so code k starts
// at one linear value: the smallest float whose encoded value rounds to k.
// These boundaries are found once per process with the very curve the
// per-sample formula uses; a sample's code is then the number of boundaries at
// or below it, read from a table of the code at the start of each short run of
// floats plus a compare with the (at most two) boundaries inside that run.
// bench/srgb_transfer_check.cpp ("codes", "pixels"; "bytes" for the 8-bit
// forms alone) compares this with the formula on every float: rerun it after
// a change here, to the compiler flags or to the C library.

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace velto::core {

// round(clamp(e, 0, 1) * max), halves away from zero, NaN 0: the quantiser
// every 8- and 16-bit output applies to an encoded (or plain) sample.
inline std::uint32_t quantizeToCode(double e, std::uint32_t max) noexcept {
  if (!(e > 0.0)) return 0;  // negative, zero and NaN
  if (e >= 1.0) return max;
  return static_cast<std::uint32_t>(std::round(e * static_cast<double>(max)));
}

// The code of one linear sample: quantizeToCode(encodeSrgbMirrored(v), 255 or
// 65535), bit for bit.
std::uint8_t srgbCode8(float linear) noexcept;
std::uint16_t srgbCode16(float linear) noexcept;

// The same for `count` samples.
void srgbCodes8(const float* linear, std::uint8_t* codes, std::size_t count) noexcept;
void srgbCodes16(const float* linear, std::uint16_t* codes, std::size_t count) noexcept;

// Host samples of `pixels` four-channel linear pixels with straight alpha:
// colour as the codes above, alpha as quantizeToCode(clamp(a, 0, 1), max).
// `outChannels` 4 writes R, G, B, A per pixel, 3 drops alpha. The 16-bit form
// writes words in the machine's order; `out` need not be aligned.
void srgbPixels8(const float* rgba, std::uint8_t* out, std::size_t pixels, int outChannels) noexcept;
void srgbPixels16(const float* rgba, std::uint8_t* out, std::size_t pixels, int outChannels) noexcept;

// The linear boundary of `code` (1 to max): the smallest float whose code is
// at least `code`. For tests and the exhaustive check.
float srgbCodeBoundary8(int code) noexcept;
float srgbCodeBoundary16(int code) noexcept;

}  // namespace velto::core
