#pragma once

#include <cstdint>
#include <vector>

namespace velto::core {

class ComputeContext;

// Complex 2-D spectrum of one image plane, padded to power-of-two sides by
// mirror reflection. Frequency (u, v) is element v * paddedWidth + u, in the
// usual unshifted order (zero frequency at element 0). An empty spectrum has
// all four sizes 0 and no elements, so a loop over its bins does nothing.
struct Spectrum2d {
  std::uint32_t paddedWidth = 0;
  std::uint32_t paddedHeight = 0;
  std::int32_t width = 0;   // size of the plane that was transformed
  std::int32_t height = 0;
  std::vector<float> re;
  std::vector<float> im;
};

// Smallest power of two that is at least n (1 for n <= 1).
std::uint32_t fftPaddedSize(std::int64_t n) noexcept;

// Whole-sample symmetric reflection of index i into [0, n).
std::int64_t fftMirrorIndex(std::int64_t i, std::int64_t n) noexcept;

// In-place radix-2 FFT of n points (n a power of two). The forward transform is
// not scaled; the inverse divides by n, so a round trip returns the input.
void fft1d(float* re, float* im, std::size_t n, bool inverse) noexcept;

// Forward transform of width x height row-major floats. A plane with a side
// below 1 leaves an empty spectrum.
void fft2dForward(Spectrum2d& spectrum, const float* plane, int width, int height);

// Inverse transform; writes the real part, cropped to width x height, to plane.
// A spectrum whose arrays do not match its sizes writes nothing.
void fft2dInverse(const Spectrum2d& spectrum, float* plane);

// The same two transforms with the rows, and then the columns, spread over the
// context's workers. Every line goes through exactly the serial form's
// arithmetic, so the results are bit-identical to it.
void fft2dForward(ComputeContext& ctx, Spectrum2d& spectrum, const float* plane, int width, int height);
void fft2dInverse(ComputeContext& ctx, const Spectrum2d& spectrum, float* plane);

}  // namespace velto::core
