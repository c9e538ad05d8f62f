#pragma once

// The real, radially symmetric transfer functions of the frequency-domain
// nodes, over the radial frequency D in cycles per pixel of the padded
// transform grid. All arithmetic in single precision.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace velto::nodes::detail {

// The signed frequency of transform index i on an axis of n bins:
// (i - n) / n above n / 2 (rounded down), else i / n.
inline float signedFrequency(std::uint32_t i, std::uint32_t n) {
  const float fn = static_cast<float>(n);
  return i > n / 2 ? (static_cast<float>(i) - fn) / fn : static_cast<float>(i) / fn;
}

// The low-pass profile of a Fourier edge at radius r: 0 ideal, 1 Butterworth
// of the given exponent 2n, 2 Gaussian; any other edge 0.
inline float lowPassProfile(long long edge, float d, float r, float exponent) {
  switch (edge) {
    case 0:
      return d <= r ? 1.0f : 0.0f;
    case 1:
      return r > 0.0f ? 1.0f / std::sqrt(1.0f + std::pow(d / r, exponent)) : 0.0f;
    case 2:
      if (r > 0.0f) return std::exp(-(d * d) / (2.0f * r * r));
      return d == 0.0f ? 1.0f : 0.0f;
    default:
      return 0.0f;
  }
}

// The gain of the Fourier filter: 0 low-pass, 1 high-pass, 2 band-pass and
// 3 notch around `frequency` with the full band width `width`; any other type
// passes everything.
struct FourierGain {
  long long type = 0;
  long long edge = 0;
  float frequency = 0.1f;
  float width = 0.05f;
  float exponent = 4.0f;  // 2 x the Butterworth order

  float operator()(float d) const {
    const float lo = std::max(frequency - width / 2.0f, 0.0f);
    const float hi = frequency + width / 2.0f;
    switch (type) {
      case 0: return lowPassProfile(edge, d, frequency, exponent);
      case 1: return 1.0f - lowPassProfile(edge, d, frequency, exponent);
      case 2: return lowPassProfile(edge, d, hi, exponent) - lowPassProfile(edge, d, lo, exponent);
      case 3: return 1.0f - (lowPassProfile(edge, d, hi, exponent) - lowPassProfile(edge, d, lo, exponent));
      default: return 1.0f;
    }
  }
};

// The homomorphic high-emphasis gain: `illumination` at the zero frequency,
// tending to `details` far above the cutoff. A cutoff that is not above 0
// (below the parameter's range) acts as the limit of a vanishing cutoff: a
// step from `illumination` at D = 0 to `details` everywhere else.
inline float homomorphicGain(float d, float illumination, float details, float cutoff) {
  if (!(cutoff > 0.0f)) return d > 0.0f ? details : illumination;
  const float t = d / cutoff;
  return illumination + (details - illumination) * (1.0f - std::exp(-(t * t)));
}

// Multiplies every bin (u, v) of a spectrum's real and imaginary planes by
// gain(D), D the radial frequency of the bin; rows through ctx.parallelFor.
template <class Context, class Gain>
void applyRadialGain(Context& ctx, float* re, float* im, std::uint32_t paddedWidth, std::uint32_t paddedHeight,
                     const Gain& gain) {
  ctx.parallelFor(paddedHeight, [&](std::size_t begin, std::size_t end) {
    for (std::size_t v = begin; v < end; ++v) {
      const float fy = signedFrequency(static_cast<std::uint32_t>(v), paddedHeight);
      float* rowRe = re + v * paddedWidth;
      float* rowIm = im + v * paddedWidth;
      for (std::uint32_t u = 0; u < paddedWidth; ++u) {
        const float fx = signedFrequency(u, paddedWidth);
        const float g = gain(std::sqrt(fx * fx + fy * fy));
        rowRe[u] *= g;
        rowIm[u] *= g;
      }
    }
  });
}

}  // namespace velto::nodes::detail
