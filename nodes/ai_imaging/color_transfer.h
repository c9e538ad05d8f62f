#pragma once

// Colour transfer between two images' Lab sample sets: a linear map of the
// source's mean and covariance onto the reference's (the closed-form
// Monge–Kantorovich solution, the source covariance regularised by 0.5), or a
// per-channel quantile (histogram) mapping. Empty sample sets give the
// identity; nothing here fails with a message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/image_buffer.h"

namespace velto::nodes::detail::styletransfer {

using Matrix3 = std::array<std::array<double, 3>, 3>;

inline constexpr Matrix3 kIdentity3 = {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};

// Applied to a Lab colour per transferred channel i (a and b with
// keepLuminance, else L, a and b):
//  linear (mode 0): x'_i = referenceMean[i] + Σ_j matrix[i][j] (x_j − sourceMean[j]);
//  quantile (other modes): x_i located in sourceQuantiles[i] and read at the
//  same place of referenceQuantiles[i]; an empty table keeps the channel.
struct ColorTransfer {
  std::int32_t mode = 0;
  bool keepLuminance = false;
  std::array<double, 3> sourceMean{};
  std::array<double, 3> referenceMean{};
  Matrix3 matrix = kIdentity3;
  std::array<std::vector<float>, 3> sourceQuantiles;
  std::array<std::vector<float>, 3> referenceQuantiles;
};

// Mean per channel (channels before the first covered one stay 0) and the
// population covariance of the covered channels in the leading block.
struct LabStats {
  std::array<double, 3> mean{};
  Matrix3 covariance{};
};

inline constexpr int kQuantileCount = 1024;

// L, a, b triples of a grid of the image's pixels, about maxSamples of them
// at most. Pixels with a non-finite colour sample are left out.
std::vector<float> sampleLab(core::ImageBuffer const& image, std::size_t maxSamples);

// The transfer from `source` to `reference`; mode 0 linear, any other value
// quantile.
ColorTransfer buildColorTransfer(int mode, bool keepLuminance, std::vector<float> const& source,
                                 std::vector<float> const& reference);

// Statistics of the channels firstChannel … 2 (firstChannel 0 or 1).
LabStats labMeanCovariance(std::vector<float> const& samples, int firstChannel);

// The leading n × n block (n 2 or 3) of a symmetric matrix raised to
// `exponent` through its eigenvalues (each floored at 1e-9); zeros outside.
Matrix3 symmetricMatrixPower(Matrix3 const& matrix, int n, double exponent);

// kQuantileCount ascending quantiles of one channel of the samples (all 0
// without samples).
std::vector<float> channelQuantiles(std::vector<float> const& samples, int channel);

}  // namespace velto::nodes::detail::styletransfer
