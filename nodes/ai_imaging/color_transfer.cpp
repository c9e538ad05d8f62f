#include "nodes/ai_imaging/color_transfer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "nodes/ai_imaging/style_pixels.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail::styletransfer {

namespace {

Matrix3 multiply(Matrix3 const& a, Matrix3 const& b) {
  Matrix3 r{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < 3; ++k) s += a[i][k] * b[k][j];
      r[i][j] = s;
    }
  }
  return r;
}

}  // namespace

std::vector<float> sampleLab(core::ImageBuffer const& image, std::size_t maxSamples) {
  if (!isUsableImage(image) || maxSamples == 0) return {};
  const std::int64_t width = image.desc.width;
  const std::int64_t height = image.desc.height;
  auto step = static_cast<std::int64_t>(
      std::ceil(std::sqrt(static_cast<double>(width) * static_cast<double>(height) / static_cast<double>(maxSamples))));
  if (step < 2) step = 1;
  const std::int64_t start = step / 2;
  if (start >= height) return {};
  const int colourChannels = colourChannelCount(image.desc.channels);
  std::vector<float> row(static_cast<std::size_t>(width) * 3);
  std::vector<float> samples;
  const auto across = static_cast<std::size_t>(start < width ? (width - start + step - 1) / step : 0);
  const auto down = static_cast<std::size_t>((height - start + step - 1) / step);
  samples.reserve(across * down * 3);
  for (std::int64_t y = start; y < height; y += step) {
    readRgbRow(image, colourChannels, static_cast<int>(y), row.data());
    for (std::int64_t x = start; x < width; x += step) {
      float const* px = row.data() + x * 3;
      // One NaN or infinite sample would make every statistic NaN (and the
      // quantile sort meaningless), so such pixels are not sampled.
      if (!std::isfinite(px[0]) || !std::isfinite(px[1]) || !std::isfinite(px[2])) continue;
      const std::array<float, 3> lab = linearRgbToLab(std::max(px[0], 0.0f), std::max(px[1], 0.0f), std::max(px[2], 0.0f));
      if (!std::isfinite(lab[0]) || !std::isfinite(lab[1]) || !std::isfinite(lab[2])) continue;  // overflowed
      samples.insert(samples.end(), lab.begin(), lab.end());
    }
  }
  return samples;
}

LabStats labMeanCovariance(std::vector<float> const& samples, int firstChannel) {
  LabStats stats;
  const std::size_t count = samples.size() / 3;
  if (count == 0 || firstChannel < 0 || firstChannel > 2) return stats;
  const auto first = static_cast<std::size_t>(firstChannel);
  const auto n = static_cast<double>(count);
  for (std::size_t c = first; c < 3; ++c) {
    double sum = 0.0;
    for (std::size_t s = 0; s < count; ++s) sum += samples[s * 3 + c];
    stats.mean[c] = sum / n;
  }
  for (std::size_t i = first; i < 3; ++i) {
    for (std::size_t j = first; j < 3; ++j) {
      double sum = 0.0;
      for (std::size_t s = 0; s < count; ++s) {
        sum += (samples[s * 3 + i] - stats.mean[i]) * (samples[s * 3 + j] - stats.mean[j]);
      }
      stats.covariance[i - first][j - first] = sum / n;
    }
  }
  return stats;
}

Matrix3 symmetricMatrixPower(Matrix3 const& matrix, int n, double exponent) {
  Matrix3 result{};
  if (n < 1 || n > 3) return result;
  const auto size = static_cast<std::size_t>(n);
  Matrix3 a{};
  Matrix3 v{};
  for (std::size_t i = 0; i < size; ++i) {
    for (std::size_t j = 0; j < size; ++j) a[i][j] = matrix[i][j];
    v[i][i] = 1.0;
  }
  // Jacobi rotations until the off-diagonal part vanishes.
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0.0;
    for (std::size_t i = 0; i < size; ++i) {
      for (std::size_t j = i + 1; j < size; ++j) off += std::fabs(a[i][j]);
    }
    if (off < 1e-14) break;
    for (std::size_t i = 0; i < size; ++i) {
      for (std::size_t j = i + 1; j < size; ++j) {
        if (std::fabs(a[i][j]) < 1e-300) continue;
        const double theta = (a[j][j] - a[i][i]) / (2.0 * a[i][j]);
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (std::size_t k = 0; k < size; ++k) {
          const double ai = a[k][i];
          const double aj = a[k][j];
          a[k][i] = c * ai - s * aj;
          a[k][j] = s * ai + c * aj;
          const double vi = v[k][i];
          const double vj = v[k][j];
          v[k][i] = c * vi - s * vj;
          v[k][j] = s * vi + c * vj;
        }
        for (std::size_t k = 0; k < size; ++k) {
          const double ai = a[i][k];
          const double aj = a[j][k];
          a[i][k] = c * ai - s * aj;
          a[j][k] = s * ai + c * aj;
        }
      }
    }
  }
  std::array<double, 3> e{};
  for (std::size_t k = 0; k < size; ++k) e[k] = std::pow(std::max(a[k][k], 1e-9), exponent);
  for (std::size_t i = 0; i < size; ++i) {
    for (std::size_t j = 0; j < size; ++j) {
      double sum = 0.0;
      for (std::size_t k = 0; k < size; ++k) sum += v[i][k] * e[k] * v[j][k];
      result[i][j] = sum;
    }
  }
  return result;
}

std::vector<float> channelQuantiles(std::vector<float> const& samples, int channel) {
  std::vector<float> quantiles(kQuantileCount, 0.0f);
  if (channel < 0 || channel > 2) return quantiles;
  std::vector<float> values;
  values.reserve(samples.size() / 3);
  for (std::size_t s = static_cast<std::size_t>(channel); s < samples.size(); s += 3) {
    // A NaN has no place in an order (sorting with one is undefined).
    if (!std::isnan(samples[s])) values.push_back(samples[s]);
  }
  if (values.empty()) return quantiles;
  std::sort(values.begin(), values.end());
  const std::size_t m = values.size();
  for (int i = 0; i < kQuantileCount; ++i) {
    const double pos = static_cast<double>(i) / (kQuantileCount - 1) * static_cast<double>(m - 1);
    const auto k = static_cast<std::size_t>(pos);
    const auto f = static_cast<float>(pos - static_cast<double>(k));
    quantiles[static_cast<std::size_t>(i)] = values[k] * (1.0f - f) + values[std::min(k + 1, m - 1)] * f;
  }
  return quantiles;
}

ColorTransfer buildColorTransfer(int mode, bool keepLuminance, std::vector<float> const& source,
                                 std::vector<float> const& reference) {
  ColorTransfer transfer;
  transfer.mode = mode;
  transfer.keepLuminance = keepLuminance;
  if (source.size() < 3 || reference.size() < 3) return transfer;
  const int first = keepLuminance ? 1 : 0;
  const int n = 3 - first;
  if (mode != 0) {
    for (int c = first; c < 3; ++c) {
      transfer.sourceQuantiles[static_cast<std::size_t>(c)] = channelQuantiles(source, c);
      transfer.referenceQuantiles[static_cast<std::size_t>(c)] = channelQuantiles(reference, c);
    }
    return transfer;
  }
  const LabStats s = labMeanCovariance(source, first);
  const LabStats r = labMeanCovariance(reference, first);
  transfer.sourceMean = s.mean;
  transfer.referenceMean = r.mean;
  // Regularised so that a flat source still has an inverse square root.
  Matrix3 cs = s.covariance;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) cs[i][i] += 0.5;
  const Matrix3 root = symmetricMatrixPower(cs, n, 0.5);
  const Matrix3 inverseRoot = symmetricMatrixPower(cs, n, -0.5);
  const Matrix3 middle = symmetricMatrixPower(multiply(multiply(root, r.covariance), root), n, 0.5);
  const Matrix3 t = multiply(multiply(inverseRoot, middle), inverseRoot);
  if (n == 3) {
    transfer.matrix = t;
  } else {
    transfer.matrix[1][1] = t[0][0];
    transfer.matrix[1][2] = t[0][1];
    transfer.matrix[2][1] = t[1][0];
    transfer.matrix[2][2] = t[1][1];
  }
  return transfer;
}

}  // namespace velto::nodes::detail::styletransfer
