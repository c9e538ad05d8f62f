#pragma once

// What the style and colour helpers share per pixel: which samples are a
// pixel's red, green and blue, reading one row of them, and CIELAB in the
// form these helpers use (Rec. 709 luminance with four-digit weights, D65).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "core/buffer_pool.h"
#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "core/tile_loop.h"

namespace velto::nodes::detail::styletransfer {

// Colour channels of an image: one fewer than its channels when the last is
// alpha (2 or 4 channels).
inline int colourChannelCount(int channels) noexcept {
  return channels == 2 || channels == 4 ? channels - 1 : channels;
}

// Writes R, G, B of every pixel of row y to out[3x … 3x + 2]: samples 0, 1, 2
// with three colour channels, else sample 0 three times. Alpha is not read.
void readRgbRow(core::ImageBuffer const& image, int colourChannels, int y, float* out);

// Writes the luminance of every pixel of row y to out[x]: luminanceOf its
// samples 0, 1, 2 with three colour channels, else sample 0.
void readLuminanceRow(core::ImageBuffer const& image, int colourChannels, int y, float* out);

inline constexpr float kLabEpsilon = 0.008856452f;  // (6/29)^3
inline constexpr float kLabSlope = 0.12841856f;     // 3 (6/29)^2
inline constexpr float kLabOffset = 0.13793103f;    // 4/29
inline constexpr float kLabKnee = 0.20689656f;      // 6/29

inline float labCompand(float t) noexcept { return t > kLabEpsilon ? std::cbrt(t) : t / kLabSlope + kLabOffset; }

inline float luminanceOf(float r, float g, float b) noexcept { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

// L, a, b of a linear colour (not clamped here).
inline std::array<float, 3> linearRgbToLab(float r, float g, float b) noexcept {
  const float y = luminanceOf(r, g, b);
  const float x = (0.4124564f * r + 0.3575761f * g + 0.1804375f * b) / 0.95047f;
  const float z = (0.0193339f * r + 0.119192f * g + 0.9503041f * b) / 1.08883f;
  const float fy = labCompand(y);
  return {116.0f * fy - 16.0f, 500.0f * (labCompand(x) - fy), 200.0f * (fy - labCompand(z))};
}

// The luminance of lightness L, never negative (a NaN gives 0).
inline float luminanceOfLightness(float lightness) noexcept {
  const float fy = (lightness + 16.0f) / 116.0f;
  const float y = fy > kLabKnee ? fy * fy * fy : (fy - kLabOffset) * kLabSlope;
  return y > 0.0f ? y : 0.0f;
}

// Runs body over [0, count) through `parallel`, or on this thread when it
// has no target.
void runRange(core::ParallelForFn const& parallel, std::size_t count,
              std::function<void(std::size_t, std::size_t)> const& body);

// The rows [0, count) of a composition in bands of a few rows, dealt to the
// ranges of a parallel loop over bands() one band at a time (IndexDealer):
// a row costs much, and the loop's ranges (a few per thread) would leave
// threads waiting while the last ranges run.
class RowBands {
 public:
  static constexpr std::size_t kRows = 16;

  explicit RowBands(std::size_t count) : count_(count), dealer_((count + kRows - 1) / kRows) {}

  std::size_t bands() const { return (count_ + kRows - 1) / kRows; }

  // rows(begin, end) for each band dealt to a range of `length` bands.
  template <class Rows>
  void deal(std::size_t length, Rows const& rows) {
    dealer_.deal(length, [&](std::size_t band) { rows(band * kRows, std::min(count_, (band + 1) * kRows)); });
  }

 private:
  std::size_t count_;
  IndexDealer dealer_;
};

// The image a composition writes: the input's descriptor with three
// channels, four when the input has alpha, which is copied row by row with
// the colour. Rows may be written from several threads at once (each row by
// one). Its samples start undefined: rows not written by the time the image
// is taken (a cancelled run's loop skips rows) are set to 0 then.
class ComposedImage {
 public:
  ComposedImage(core::ImageBuffer const& input, core::BufferPool& pool);

  // Row y: R, G, B from rgb (3 × width), alpha from the input.
  void writeRow(int y, float const* rgb) const;
  core::ImageBuffer take();

 private:
  core::ImageBuffer const& input_;
  core::ImageBuffer image_;
  std::vector<float*> tiles_;  // writable samples of every tile, row-major
  std::unique_ptr<bool[]> written_;  // per row: whether writeRow wrote it
};

}  // namespace velto::nodes::detail::styletransfer
