#include "nodes/filter/min_max_filter.h"

#include "core/dense_image.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <limits>

namespace velto::nodes::detail {

namespace {

// Columns the vertical pass walks together: each output row of a strip reads
// one short run of each window row, so the window's rows stay in the first
// cache level while the strip moves down, instead of one sample per full-row
// stride.
constexpr std::size_t kStripSamples = 256;

std::size_t sampleCount(int width, int height, int channels) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(channels);
}

// Whether width × height × channels samples fit in `available`, without
// overflowing on the way.
bool fitsIn(int width, int height, int channels, std::size_t available) {
  if (width < 1 || height < 1 || channels < 1) return false;
  const std::size_t perRow = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  return static_cast<std::size_t>(height) <= available / perRow;
}

// out[j] = the running extremum of lines[0][j], lines[1][j], … lines[n − 1][j]
// in that order, for j in [0, count).
template <bool IsMax>
void foldLines(const float* const* lines, std::size_t n, float* out, std::size_t count) {
  std::size_t j = 0;
  for (; j + 4 * kLanes <= count; j += 4 * kLanes) {
    const float* p = lines[0] + j;
    Lanes a0 = loadLanes(p), a1 = loadLanes(p + 8), a2 = loadLanes(p + 16), a3 = loadLanes(p + 24);
    for (std::size_t k = 1; k < n; ++k) {
      const float* q = lines[k] + j;
      a0 = keepExtremum<IsMax>(a0, loadLanes(q));
      a1 = keepExtremum<IsMax>(a1, loadLanes(q + 8));
      a2 = keepExtremum<IsMax>(a2, loadLanes(q + 16));
      a3 = keepExtremum<IsMax>(a3, loadLanes(q + 24));
    }
    storeLanes(out + j, a0);
    storeLanes(out + j + 8, a1);
    storeLanes(out + j + 16, a2);
    storeLanes(out + j + 24, a3);
  }
  for (; j + kLanes <= count; j += kLanes) {
    Lanes a = loadLanes(lines[0] + j);
    for (std::size_t k = 1; k < n; ++k) a = keepExtremum<IsMax>(a, loadLanes(lines[k] + j));
    storeLanes(out + j, a);
  }
  for (; j < count; ++j) {
    float a = lines[0][j];
    for (std::size_t k = 1; k < n; ++k) a = keepExtremum<IsMax>(a, lines[k][j]);
    out[j] = a;
  }
}

// A radius past the last position of a line gives the same windows (and the
// same first sample) as one reaching exactly to it.
int lineRadius(int radius, int length) { return std::clamp(radius, 0, std::max(length - 1, 0)); }

template <bool IsMax>
void rowRange(const RowSource& source, float* dst, int radius, std::size_t begin, std::size_t end) {
  const std::size_t ch = static_cast<std::size_t>(source.channels);
  const std::size_t r = static_cast<std::size_t>(radius);
  const std::size_t rowSamples = static_cast<std::size_t>(source.width) * ch;
  std::vector<float> padded((static_cast<std::size_t>(source.width) + 2 * r) * ch);
  std::vector<const float*> lines(2 * r + 1);
  for (std::size_t t = 0; t < lines.size(); ++t) lines[t] = padded.data() + t * ch;
  for (std::size_t y = begin; y < end; ++y) {
    readPaddedRow(source, static_cast<int>(y), radius, padded.data());
    foldLines<IsMax>(lines.data(), lines.size(), dst + y * rowSamples, rowSamples);
  }
}

template <bool IsMax>
void stripRange(const float* src, float* dst, int width, int height, int channels, int radius, std::size_t begin,
                std::size_t end) {
  const std::size_t rowSamples = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  std::vector<const float*> lines(2 * static_cast<std::size_t>(radius) + 1);
  for (std::size_t s = begin; s < end; ++s) {
    const std::size_t first = s * kStripSamples;
    const std::size_t count = std::min(kStripSamples, rowSamples - first);
    for (int y = 0; y < height; ++y) {
      for (std::size_t t = 0; t < lines.size(); ++t) {
        const int row = std::clamp(y - radius + static_cast<int>(t), 0, height - 1);
        lines[t] = src + static_cast<std::size_t>(row) * rowSamples + first;
      }
      foldLines<IsMax>(lines.data(), lines.size(), dst + static_cast<std::size_t>(y) * rowSamples + first, count);
    }
  }
}

template <bool IsMax>
void discRange(const RowSource& source, float* dst, int height, const std::vector<std::pair<int, int>>& offsets,
               std::size_t begin, std::size_t end) {
  int padX = 0;
  int spanY = 0;
  for (const auto& [dx, dy] : offsets) {
    padX = std::max(padX, std::abs(dx));
    spanY = std::max(spanY, std::abs(dy));
  }
  const std::size_t ch = static_cast<std::size_t>(source.channels);
  const std::size_t rowSamples = static_cast<std::size_t>(source.width) * ch;
  PaddedRowRing ring(source, height, padX, spanY);
  std::vector<const float*> lines(offsets.size());
  for (std::size_t y = begin; y < end; ++y) {
    for (std::size_t k = 0; k < offsets.size(); ++k) {
      const auto [dx, dy] = offsets[k];
      lines[k] = ring.row(static_cast<int>(y) + dy) + static_cast<std::size_t>(dx + padX) * ch;
    }
    foldLines<IsMax>(lines.data(), lines.size(), dst + y * rowSamples, rowSamples);
  }
}

}  // namespace

void minMaxRows(runtime::EvalContext& ctx, const RowSource& source, float* dst, int height, int radius,
                MinMax mode) {
  const int r = lineRadius(radius, source.width);
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    if (mode == MinMax::Min) {
      rowRange<false>(source, dst, r, begin, end);
    } else {
      rowRange<true>(source, dst, r, begin, end);
    }
  });
}

void minMaxColumns(runtime::EvalContext& ctx, const float* src, float* dst, int width, int height, int channels,
                   int radius, MinMax mode) {
  const int r = lineRadius(radius, height);
  const std::size_t rowSamples = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  const std::size_t strips = (rowSamples + kStripSamples - 1) / kStripSamples;
  ctx.parallelFor(strips, [&](std::size_t begin, std::size_t end) {
    if (mode == MinMax::Min) {
      stripRange<false>(src, dst, width, height, channels, r, begin, end);
    } else {
      stripRange<true>(src, dst, width, height, channels, r, begin, end);
    }
  });
}

void minMaxDisc(runtime::EvalContext& ctx, const RowSource& source, float* dst, int height,
                const std::vector<std::pair<int, int>>& offsets, MinMax mode) {
  if (offsets.empty()) return;
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    if (mode == MinMax::Min) {
      discRange<false>(source, dst, height, offsets, begin, end);
    } else {
      discRange<true>(source, dst, height, offsets, begin, end);
    }
  });
}

void squareMinMaxPass(runtime::EvalContext& ctx, const std::vector<float>& src, std::vector<float>& dst,
                      int width, int height, int channels, int radius, bool horizontal, MinMax mode) {
  if (!fitsIn(width, height, channels, std::min(src.size(), dst.size()))) return;
  if (horizontal) {
    const RowSource source{nullptr, src.data(), width, channels};
    minMaxRows(ctx, source, dst.data(), height, radius, mode);
  } else {
    minMaxColumns(ctx, src.data(), dst.data(), width, height, channels, radius, mode);
  }
}

std::vector<float> squareMinMaxFilter(runtime::EvalContext& ctx, const std::vector<float>& src, int width,
                                      int height, int channels, int radius, MinMax mode) {
  // Image-sized arrays come mapped and zeroed at once, not page by page
  // inside the parallel passes.
  std::vector<float> result = freshSampleVector(src.size());
  if (!fitsIn(width, height, channels, src.size())) return result;
  const std::unique_ptr<float[]> rows = passArray(sampleCount(width, height, channels));
  minMaxRows(ctx, RowSource{nullptr, src.data(), width, channels}, rows.get(), height, radius, mode);
  // Rows a cancelled run skipped hold no values: the result stays zero.
  if (ctx.isCancelled()) return result;
  minMaxColumns(ctx, rows.get(), result.data(), width, height, channels, radius, mode);
  return result;
}

std::vector<std::pair<int, int>> discOffsets(int radius) {
  const int r = std::max(radius, 0);
  std::vector<std::pair<int, int>> offsets;
  const long long r2 = static_cast<long long>(r) * r;
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      if (static_cast<long long>(dx) * dx + static_cast<long long>(dy) * dy <= r2) offsets.emplace_back(dx, dy);
    }
  }
  return offsets;
}

void circleMinMaxPass(runtime::EvalContext& ctx, const std::vector<float>& src, std::vector<float>& dst,
                      int width, int height, int channels, const std::vector<std::pair<int, int>>& offsets,
                      MinMax mode) {
  if (!fitsIn(width, height, channels, std::min(src.size(), dst.size()))) return;
  minMaxDisc(ctx, RowSource{nullptr, src.data(), width, channels}, dst.data(), height, offsets, mode);
}

std::vector<float> minMaxFilter(runtime::EvalContext& ctx, const std::vector<float>& src, int width, int height,
                                int channels, int radius, long long shape, MinMax mode) {
  if (shape != 1) return squareMinMaxFilter(ctx, src, width, height, channels, radius, mode);
  std::vector<float> result = freshSampleVector(src.size());
  circleMinMaxPass(ctx, src, result, width, height, channels, discOffsets(std::min(radius, width + height)), mode);
  return result;
}

}  // namespace velto::nodes::detail
