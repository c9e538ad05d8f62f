#include "nodes/ai_imaging/style_transfer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/color/srgb_row_transfer.h"
#include "nodes/ai_imaging/style_pixels.h"
#include "nodes/ai_imaging/style_rows.h"
#include "nodes/basic/lab_chroma.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail::styletransfer {

namespace {

constexpr float kPi = 3.1415927f;

std::size_t sizeOf(int width, int height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// Reflection at the ends that does not repeat the edge sample.
int mirror(int p, int length) {
  if (length < 2) return 0;
  const int period = 2 * length - 2;
  int m = p % period;
  if (m < 0) m += period;
  return m < length ? m : period - m;
}

// The blend weight of sample r of tile j along one axis: a raised-cosine
// rise over the overlap with the tile before and a fall over the overlap with
// the tile after, which add up to 1 where tiles meet.
float rampWeight(std::vector<int> const& positions, std::size_t j, int tileSize, int r) {
  float w = 1.0f;
  if (j >= 1) {
    const int o = positions[j - 1] + tileSize - positions[j];
    if (r < o) w = 0.5f - 0.5f * std::cos(kPi * (static_cast<float>(r) + 0.5f) / static_cast<float>(o));
  }
  if (j + 1 < positions.size()) {
    const int o = positions[j] + tileSize - positions[j + 1];
    if (o >= 1 && r >= tileSize - o) {
      w *= 0.5f - 0.5f * std::cos(kPi * (static_cast<float>(tileSize - r) - 0.5f) / static_cast<float>(o));
    }
  }
  return w;
}

float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

}  // namespace

std::vector<WeightSpan> buildTentWeights(int sourceSize, int destinationSize) {
  if (sourceSize < 1 || destinationSize < 1) return {};
  std::vector<WeightSpan> spans(static_cast<std::size_t>(destinationSize));
  const double scale = static_cast<double>(sourceSize) / static_cast<double>(destinationSize);
  const double support = std::max(scale, 1.0);
  std::vector<double> w;
  for (int i = 0; i < destinationSize; ++i) {
    const double centre = scale * (static_cast<double>(i) + 0.5);
    const int first = static_cast<int>(std::max(std::floor(centre - support), 0.0));
    const int last = std::min(static_cast<int>(std::ceil(centre + support)) - 1, sourceSize - 1);
    WeightSpan& span = spans[static_cast<std::size_t>(i)];
    double sum = 0.0;
    w.clear();
    for (int j = first; j <= last; ++j) {
      w.push_back(std::max(1.0 - std::fabs(static_cast<double>(j) + 0.5 - centre) / support, 0.0));
      sum += w.back();
    }
    if (first <= last && sum > 0.0) {
      span.first = first;
      span.weights.reserve(w.size());
      for (double v : w) span.weights.push_back(static_cast<float>(v / sum));
    } else {
      span.first = std::min(std::max(static_cast<int>(centre), 0), sourceSize - 1);
      span.weights.assign(1, 1.0f);
    }
  }
  return spans;
}

RgbImage resampleRows(int sourceWidth, int sourceHeight, RowSource const& rows, int destinationWidth,
                      int destinationHeight) {
  if (sourceWidth < 1 || sourceHeight < 1 || destinationWidth < 1 || destinationHeight < 1) return {};
  const std::vector<WeightSpan> across = buildTentWeights(sourceWidth, destinationWidth);
  const std::vector<WeightSpan> down = buildTentWeights(sourceHeight, destinationHeight);
  const std::size_t dstRow = static_cast<std::size_t>(destinationWidth) * 3;
  std::vector<float> row(static_cast<std::size_t>(sourceWidth) * 3, 0.0f);
  std::vector<float> between(dstRow * static_cast<std::size_t>(sourceHeight), 0.0f);
  for (int y = 0; y < sourceHeight; ++y) {
    rows(y, row.data());
    float* to = between.data() + static_cast<std::size_t>(y) * dstRow;
    for (int x = 0; x < destinationWidth; ++x) {
      const WeightSpan& span = across[static_cast<std::size_t>(x)];
      float const* from = row.data() + static_cast<std::size_t>(span.first) * 3;
      float r = 0.0f;
      float g = 0.0f;
      float b = 0.0f;
      for (std::size_t k = 0; k < span.weights.size(); ++k) {
        const float wk = span.weights[k];
        r += wk * from[k * 3];
        g += wk * from[k * 3 + 1];
        b += wk * from[k * 3 + 2];
      }
      to[static_cast<std::size_t>(x) * 3] = r;
      to[static_cast<std::size_t>(x) * 3 + 1] = g;
      to[static_cast<std::size_t>(x) * 3 + 2] = b;
    }
  }
  RgbImage result;
  result.width = destinationWidth;
  result.height = destinationHeight;
  result.rgb.assign(dstRow * static_cast<std::size_t>(destinationHeight), 0.0f);
  for (int y = 0; y < destinationHeight; ++y) {
    const WeightSpan& span = down[static_cast<std::size_t>(y)];
    float* to = result.rgb.data() + static_cast<std::size_t>(y) * dstRow;
    for (std::size_t k = 0; k < span.weights.size(); ++k) {
      const float wk = span.weights[k];
      float const* from = between.data() + (static_cast<std::size_t>(span.first) + k) * dstRow;
      for (std::size_t i = 0; i < dstRow; ++i) to[i] += wk * from[i];
    }
  }
  return result;
}

ImageSize workImageSize(int width, int height, int longSide) {
  if (width < 1 || height < 1) return {};
  const double scale = static_cast<double>(longSide) / static_cast<double>(std::max(width, height));
  return {std::max(static_cast<int>(std::llround(scale * width)), 1),
          std::max(static_cast<int>(std::llround(scale * height)), 1)};
}

RgbImage workImage(core::ImageBuffer const& image, int longSide) {
  if (!isUsableImage(image)) return {};
  const ImageSize size = workImageSize(image.desc.width, image.desc.height, longSide);
  return resampleRows(image.desc.width, image.desc.height, workImageRows(image), size.width, size.height);
}

std::vector<int> tilePositions(int length, int tileSize, int overlap) {
  if (length <= tileSize) return {0};
  const std::int64_t step = std::max(tileSize - overlap, 1);
  const std::int64_t n = std::max<std::int64_t>((static_cast<std::int64_t>(length) - overlap - 1 + step) / step, 2);
  std::vector<int> positions(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    positions[static_cast<std::size_t>(i)] = static_cast<int>(
        std::llround(static_cast<double>(length - tileSize) * static_cast<double>(i) / static_cast<double>(n - 1)));
  }
  return positions;
}

bool stylizeTiled(RgbImage const& work, int tileSize, int overlap, TileFunction const& tile, RgbImage* out) {
  const int width = work.width;
  const int height = work.height;
  if (width < 1 || height < 1 || out == nullptr || tileSize < 1 || work.rgb.size() != sizeOf(width, height) * 3) {
    return false;
  }
  const int ov = std::clamp(overlap, 0, tileSize - 1);
  const std::vector<int> xs = tilePositions(width, tileSize, ov);
  const std::vector<int> ys = tilePositions(height, tileSize, ov);
  const auto t = static_cast<std::size_t>(tileSize);
  std::vector<float> sums(sizeOf(width, height) * 3, 0.0f);
  std::vector<float> weights(sizeOf(width, height), 0.0f);
  std::vector<float> in(t * t * 3);
  std::vector<float> result(t * t * 3);
  std::vector<int> sourceX(t);
  std::vector<int> sourceY(t);
  std::vector<float> wx(t);
  std::vector<float> wy(t);
  for (std::size_t j = 0; j < ys.size(); ++j) {
    const int y0 = ys[j];
    const int rows = std::min(tileSize, height - y0);
    for (int r = 0; r < tileSize; ++r) sourceY[static_cast<std::size_t>(r)] = mirror(y0 + r, height);
    for (int r = 0; r < rows; ++r) wy[static_cast<std::size_t>(r)] = rampWeight(ys, j, tileSize, r);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const int x0 = xs[i];
      const int columns = std::min(tileSize, width - x0);
      for (int c = 0; c < tileSize; ++c) sourceX[static_cast<std::size_t>(c)] = mirror(x0 + c, width);
      for (int c = 0; c < columns; ++c) wx[static_cast<std::size_t>(c)] = rampWeight(xs, i, tileSize, c);
      float* to = in.data();
      for (std::size_t r = 0; r < t; ++r) {
        float const* row = work.rgb.data() + static_cast<std::size_t>(sourceY[r]) * static_cast<std::size_t>(width) * 3;
        for (std::size_t c = 0; c < t; ++c, to += 3) {
          float const* from = row + static_cast<std::size_t>(sourceX[c]) * 3;
          to[0] = from[0];
          to[1] = from[1];
          to[2] = from[2];
        }
      }
      if (!tile(in, result) || result.size() != in.size()) return false;
      for (int r = 0; r < rows; ++r) {
        const std::size_t at = static_cast<std::size_t>(y0 + r) * static_cast<std::size_t>(width) +
                               static_cast<std::size_t>(x0);
        float const* from = result.data() + static_cast<std::size_t>(r) * t * 3;
        for (int c = 0; c < columns; ++c) {
          const float w = wy[static_cast<std::size_t>(r)] * wx[static_cast<std::size_t>(c)];
          const std::size_t p = at + static_cast<std::size_t>(c);
          for (std::size_t k = 0; k < 3; ++k) sums[p * 3 + k] += w * from[static_cast<std::size_t>(c) * 3 + k];
          weights[p] += w;
        }
      }
    }
  }
  out->width = width;
  out->height = height;
  out->rgb.assign(sums.size(), 0.0f);
  for (std::size_t p = 0; p < weights.size(); ++p) {
    if (weights[p] > 0.0f) {
      for (std::size_t k = 0; k < 3; ++k) out->rgb[p * 3 + k] = sums[p * 3 + k] / weights[p];
    }
  }
  return true;
}

std::vector<BilinearTap> bilinearTaps(int sourceSize, int count) {
  std::vector<BilinearTap> taps(static_cast<std::size_t>(std::max(count, 0)));
  if (sourceSize < 1) return taps;
  const auto s = static_cast<float>(sourceSize);
  const auto n = static_cast<float>(count);
  for (int i = 0; i < count; ++i) {
    const float p = std::clamp((static_cast<float>(i) + 0.5f) * s / n - 0.5f, 0.0f, s - 1.0f);
    BilinearTap& tap = taps[static_cast<std::size_t>(i)];
    tap.i0 = std::min(static_cast<int>(p), sourceSize - 1);
    tap.i1 = std::min(tap.i0 + 1, sourceSize - 1);
    tap.t = p - static_cast<float>(tap.i0);
  }
  return taps;
}

RowSource upsampledRows(RgbImage const& styled, int width, int height) {
  if (styled.width < 1 || styled.height < 1 || width < 1 || height < 1 ||
      styled.rgb.size() != sizeOf(styled.width, styled.height) * 3) {
    return {};
  }
  struct Taps {
    std::vector<BilinearTap> x;
    std::vector<BilinearTap> y;
  };
  auto taps = std::make_shared<Taps>(Taps{bilinearTaps(styled.width, width), bilinearTaps(styled.height, height)});
  RgbImage const* source = &styled;
  return [taps, source, width](int row, float* out) {
    const BilinearTap& ty = taps->y[static_cast<std::size_t>(row)];
    const std::size_t stride = static_cast<std::size_t>(source->width) * 3;
    float const* r0 = source->rgb.data() + static_cast<std::size_t>(ty.i0) * stride;
    float const* r1 = source->rgb.data() + static_cast<std::size_t>(ty.i1) * stride;
    for (int x = 0; x < width; ++x) {
      const BilinearTap& tx = taps->x[static_cast<std::size_t>(x)];
      const std::size_t a = static_cast<std::size_t>(tx.i0) * 3;
      const std::size_t b = static_cast<std::size_t>(tx.i1) * 3;
      for (std::size_t c = 0; c < 3; ++c) {
        const float top = r0[a + c] * (1.0f - tx.t) + tx.t * r0[b + c];
        const float bottom = r1[a + c] * (1.0f - tx.t) + tx.t * r1[b + c];
        out[static_cast<std::size_t>(x) * 3 + c] = clamp01(top * (1.0f - ty.t) + ty.t * bottom);
      }
    }
    // Values in [0, 1]: the mirrored curve is the plain one there.
    decodeSrgbMirroredRow(out, out, static_cast<std::size_t>(width) * 3);
  };
}

core::ImageBuffer composeStyled(core::ImageBuffer const& input, RowSource const& rows, float strength,
                                bool keepLuminance, core::BufferPool& pool, core::ParallelForFn const& parallelFor) {
  if (!isUsableImage(input) || !rows) return {};
  const float s = strength > 0.0f ? (strength < 1.0f ? strength : 1.0f) : 0.0f;
  const int width = input.desc.width;
  const int colourChannels = colourChannelCount(input.desc.channels);
  ComposedImage out(input, pool);
  RowBands bands(static_cast<std::size_t>(input.desc.height));
  runRange(parallelFor, bands.bands(), [&](std::size_t begin, std::size_t end) {
    const std::size_t n = static_cast<std::size_t>(width) * 3;
    std::vector<float> target(n);
    std::vector<float> colour(n);
    bands.deal(end - begin, [&](std::size_t first, std::size_t last) {
      for (std::size_t y = first; y < last; ++y) {
        rows(static_cast<int>(y), target.data());
        readRgbRow(input, colourChannels, static_cast<int>(y), colour.data());
        for (std::size_t p = 0; keepLuminance && p < n; p += 3) {
          float const* in = colour.data() + p;
          float* t = target.data() + p;
          const float luminance = luminanceOf(in[0], in[1], in[2]);
          if (luminance > 0.0f) {
            const std::array<float, 3> lab =
                linearRgbToLab(t[0] < 0.0f ? 0.0f : t[0], t[1] < 0.0f ? 0.0f : t[1], t[2] < 0.0f ? 0.0f : t[2]);
            const std::array<float, 3> rgb = colorize::labChromaToLinearRgbInGamut(luminance, lab[1], lab[2]);
            t[0] = rgb[0];
            t[1] = rgb[1];
            t[2] = rgb[2];
          } else {
            // No luminance to give the row colour's chroma: the pixel stays
            // as it is (black stays black).
            t[0] = in[0];
            t[1] = in[1];
            t[2] = in[2];
          }
        }
        // Sample by sample, so that the loop runs in vector lanes.
        float* __restrict in = colour.data();
        float const* __restrict t = target.data();
        for (std::size_t i = 0; i < n; ++i) {
          const float o = in[i] + s * (t[i] - in[i]);
          in[i] = std::isfinite(o) ? o : in[i];
        }
        out.writeRow(static_cast<int>(y), colour.data());
      }
    });
  });
  return out.take();
}

}  // namespace velto::nodes::detail::styletransfer

namespace velto::nodes::detail::colorize {

namespace {

bool hasNegative(std::array<float, 3> const& rgb) { return rgb[0] < 0.0f || rgb[1] < 0.0f || rgb[2] < 0.0f; }

}  // namespace

std::array<float, 3> labChromaToLinearRgbInGamut(float luminance, float a, float b) {
  std::array<float, 3> rgb = labChromaToLinearRgb(luminance, a, b);
  if (!hasNegative(rgb)) return rgb;
  float good = 0.0f;
  float bad = 1.0f;
  for (int i = 0; i < 14; ++i) {
    const float m = (good + bad) * 0.5f;
    if (hasNegative(labChromaToLinearRgb(luminance, m * a, m * b))) {
      bad = m;
    } else {
      good = m;
    }
  }
  rgb = labChromaToLinearRgb(luminance, good * a, good * b);
  for (float& v : rgb) v = v < 0.0f ? 0.0f : v;
  return rgb;
}

}  // namespace velto::nodes::detail::colorize
