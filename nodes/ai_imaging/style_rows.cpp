#include "nodes/ai_imaging/style_rows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "nodes/ai_imaging/lab_lanes.h"
#include "nodes/ai_imaging/style_pixels.h"

namespace velto::nodes::detail::styletransfer {

namespace {

// One channel's value carried from the source's quantiles to the
// reference's: linear between neighbouring entries, shifted beyond the ends,
// the middle of the matching reference entries on a run of equal ones.
float mapQuantile(std::vector<float> const& source, std::vector<float> const& reference, float v) {
  const std::size_t n = source.size();
  const std::size_t above = static_cast<std::size_t>(std::upper_bound(source.begin(), source.end(), v) - source.begin());
  const std::size_t atLeast =
      static_cast<std::size_t>(std::lower_bound(source.begin(), source.end(), v) - source.begin());
  if (above == 0) return reference[0] + (v - source[0]);
  if (atLeast == n) return reference[n - 1] + (v - source[n - 1]);
  if (above == atLeast) {
    const std::size_t i = atLeast;
    const float t = source[i] > source[i - 1] ? (v - source[i - 1]) / (source[i] - source[i - 1]) : 0.0f;
    return reference[i - 1] * (1.0f - t) + t * reference[i];
  }
  return (reference[atLeast] + reference[above - 1]) * 0.5f;
}

}  // namespace

std::array<float, 3> transferLab(ColorTransfer const& transfer, std::array<float, 3> const& lab) {
  std::array<float, 3> result = lab;
  const int first = transfer.keepLuminance ? 1 : 0;
  if (transfer.mode == 0) {
    for (int c = first; c < 3; ++c) {
      double sum = transfer.referenceMean[static_cast<std::size_t>(c)];
      for (int k = first; k < 3; ++k) {
        sum = std::fma(transfer.matrix[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)],
                       static_cast<double>(lab[static_cast<std::size_t>(k)]) -
                           transfer.sourceMean[static_cast<std::size_t>(k)],
                       sum);
      }
      result[static_cast<std::size_t>(c)] = static_cast<float>(sum);
    }
    return result;
  }
  for (int c = first; c < 3; ++c) {
    const auto i = static_cast<std::size_t>(c);
    std::vector<float> const& source = transfer.sourceQuantiles[i];
    std::vector<float> const& reference = transfer.referenceQuantiles[i];
    if (source.empty() || reference.size() != source.size()) continue;
    result[i] = mapQuantile(source, reference, lab[i]);
  }
  return result;
}

RowSource workImageRows(core::ImageBuffer const& image) {
  core::ImageBuffer const* source = &image;
  const int colourChannels = colourChannelCount(image.desc.channels);
  return [source, colourChannels](int y, float* out) {
    readRgbRow(*source, colourChannels, y, out);
    const std::size_t n = static_cast<std::size_t>(source->desc.width) * 3;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = out[i] > 0.0f ? out[i] : 0.0f;  // NaN and −0 give +0
      const float e = v <= 0.0031308f ? 12.92f * v : std::fma(std::pow(v, 0.41666666f), 1.055f, -0.055f);
      out[i] = e > 0.0f ? (e < 1.0f ? e : 1.0f) : 0.0f;
    }
  };
}

RowSource transferredRows(core::ImageBuffer const& image, ColorTransfer const& transfer) {
  core::ImageBuffer const* source = &image;
  ColorTransfer const* carried = &transfer;
  const int width = image.desc.width;
  const int colourChannels = colourChannelCount(image.desc.channels);
  return [source, carried, width, colourChannels](int y, float* out) {
    const auto count = static_cast<std::size_t>(width);
    readRgbRow(*source, colourChannels, y, out);
    for (std::size_t i = 0; i < count * 3; ++i) out[i] = out[i] < 0.0f ? 0.0f : out[i];  // a NaN stays
    linearRgbToLabRow(out, count);
    for (std::size_t p = 0; p < count * 3; p += 3) {
      const std::array<float, 3> lab = transferLab(*carried, {out[p], out[p + 1], out[p + 2]});
      out[p] = luminanceOfLightness(lab[0]);
      out[p + 1] = lab[1];
      out[p + 2] = lab[2];
    }
    colorize::labChromaToLinearRgbInGamutRow(out, count);
  };
}

}  // namespace velto::nodes::detail::styletransfer
