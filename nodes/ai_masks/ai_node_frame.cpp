#include "nodes/ai_masks/ai_node_frame.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

#include "core/fresh_vector.h"
#include "core/messages.h"
#include "core/scratch_buffer.h"
#include "models/model_lookup.h"
#include "nodes/ai_masks/plane_lanes.h"
#include "nodes/common/image_node.h"
#include "nodes/vision/vision_node.h"
#include "vision/vision_request.h"

namespace velto::nodes::detail {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

// The horizontal running-sum pass over `rows` rows of n samples from row
// `first` of src (rows n apart), row k written to to(k). Four rows advance
// together so that their dependent additions overlap; each row's own
// sequence of operations is the plain running sum.
template <class RowOut>
void boxRowsPass(const float* src, int n, int first, int rows, int r, const RowOut& to) {
  const double inv = 1.0 / static_cast<double>(2 * r + 1);
  const auto stride = static_cast<std::size_t>(n);
  auto at = [n](int k) { return static_cast<std::size_t>(std::clamp(k, 0, n - 1)); };
  int row = first;
  for (; row + 4 <= first + rows; row += 4) {
    const float* in[4];
    float* out[4];
    double sum[4] = {0.0, 0.0, 0.0, 0.0};
    for (int l = 0; l < 4; ++l) {
      in[l] = src + static_cast<std::size_t>(row + l) * stride;
      out[l] = to(row + l);
    }
    for (int k = -r; k <= r; ++k) {
      const std::size_t j = at(k);
      for (int l = 0; l < 4; ++l) sum[l] += in[l][j];
    }
    for (int l = 0; l < 4; ++l) out[l][0] = static_cast<float>(sum[l] * inv);
    for (int i = 1; i < n; ++i) {
      const std::size_t gone = at(i - r - 1);
      const std::size_t come = at(i + r);
      for (int l = 0; l < 4; ++l) {
        sum[l] -= in[l][gone];
        sum[l] += in[l][come];
        out[l][i] = static_cast<float>(sum[l] * inv);
      }
    }
  }
  for (; row < first + rows; ++row) {
    const float* in = src + static_cast<std::size_t>(row) * stride;
    float* out = to(row);
    double sum = 0.0;
    for (int k = -r; k <= r; ++k) sum += in[at(k)];
    out[0] = static_cast<float>(sum * inv);
    for (int i = 1; i < n; ++i) {
      sum -= in[at(i - r - 1)];
      sum += in[at(i + r)];
      out[i] = static_cast<float>(sum * inv);
    }
  }
}

#if defined(__AVX__)
// The same running sums for 8 × G rows at once (G groups of eight): each
// group's rows are transposed into lanes, ends repeated, so every step adds
// and subtracts the samples of eight rows across two vectors of doubles, in
// the order and precision of the row's own plain running sum.
template <int G>
void boxRowsLanes(const float* src, int n, int first, int r, float* work, float* const (&out)[8 * G]) {
  const __m256d inv = _mm256_set1_pd(1.0 / static_cast<double>(2 * r + 1));
  const auto stride = static_cast<std::size_t>(n);
  const std::size_t padded = stride + 2 * static_cast<std::size_t>(r);
  // Group g's lanes: position m (sample clamp(m − r, 0, n − 1)) at
  // lanes[g][8m .. 8m + 8); its sums after them.
  float* lanes[G];
  float* sums[G];
  for (int g = 0; g < G; ++g) {
    lanes[g] = work + static_cast<std::size_t>(g) * 8 * (padded + stride);
    sums[g] = lanes[g] + 8 * padded;
    const float* in = src + static_cast<std::size_t>(first + 8 * g) * stride;
    plane_lanes::rowsIntoLanes(in, stride, n, lanes[g] + 8 * static_cast<std::size_t>(r));
    const __m256 head = _mm256_loadu_ps(lanes[g] + 8 * static_cast<std::size_t>(r));
    const __m256 tail = _mm256_loadu_ps(lanes[g] + 8 * (static_cast<std::size_t>(r) + stride - 1));
    for (std::size_t m = 0; m < static_cast<std::size_t>(r); ++m) {
      _mm256_storeu_ps(lanes[g] + 8 * m, head);
      _mm256_storeu_ps(lanes[g] + 8 * (static_cast<std::size_t>(r) + stride + m), tail);
    }
  }
  auto low = [](const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); };
  auto high = [](const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p + 4)); };
  auto put = [&inv](float* p, __m256d a, __m256d b) {
    _mm_storeu_ps(p, _mm256_cvtpd_ps(_mm256_mul_pd(a, inv)));
    _mm_storeu_ps(p + 4, _mm256_cvtpd_ps(_mm256_mul_pd(b, inv)));
  };
  __m256d a[G];
  __m256d b[G];
  for (int g = 0; g < G; ++g) {
    a[g] = _mm256_setzero_pd();
    b[g] = _mm256_setzero_pd();
  }
  for (std::size_t m = 0; m <= 2 * static_cast<std::size_t>(r); ++m) {
    for (int g = 0; g < G; ++g) {
      a[g] = _mm256_add_pd(a[g], low(lanes[g] + 8 * m));
      b[g] = _mm256_add_pd(b[g], high(lanes[g] + 8 * m));
    }
  }
  for (int g = 0; g < G; ++g) put(sums[g], a[g], b[g]);
  for (std::size_t i = 1; i < stride; ++i) {
    const std::size_t gone = 8 * (i - 1);
    const std::size_t come = 8 * (i + 2 * static_cast<std::size_t>(r));
    for (int g = 0; g < G; ++g) {
      a[g] = _mm256_add_pd(_mm256_sub_pd(a[g], low(lanes[g] + gone)), low(lanes[g] + come));
      b[g] = _mm256_add_pd(_mm256_sub_pd(b[g], high(lanes[g] + gone)), high(lanes[g] + come));
      put(sums[g] + 8 * i, a[g], b[g]);
    }
  }
  for (int g = 0; g < G; ++g) plane_lanes::lanesIntoRows(sums[g], n, out + 8 * g);
}
#endif

// The working floats boxRows needs for rows of n samples and radius r.
std::size_t boxRowsWorkFloats(int n, int r) {
  return 16 * (2 * static_cast<std::size_t>(n) + 2 * static_cast<std::size_t>(r));
}

// Horizontal running sums of rows [first, first + rows) into to(k): sixteen or
// eight rows at a time in lanes where the processor has them, the rest with
// the plain pass; every row's sums are those of the plain pass.
template <class RowOut>
void boxRows(const float* src, int n, int first, int rows, int r, float* work, const RowOut& to) {
  int row = first;
#if defined(__AVX__)
  // Lanes hold the row with r samples repeated at either end: for windows far
  // wider than the row the plain pass, which reads the ends in place, needs
  // less memory.
  if (r <= n) {
    for (; row + 16 <= first + rows; row += 16) {
      float* out[16];
      for (int l = 0; l < 16; ++l) out[l] = to(row + l);
      boxRowsLanes<2>(src, n, row, r, work, out);
    }
    for (; row + 8 <= first + rows; row += 8) {
      float* out[8];
      for (int l = 0; l < 8; ++l) out[l] = to(row + l);
      boxRowsLanes<1>(src, n, row, r, work, out);
    }
  }
#else
  (void)work;
#endif
  if (row < first + rows) boxRowsPass(src, n, row, first + rows - row, r, to);
}

// Output rows of the clamped box mean taken per step: the horizontal sums
// they need are made in parallel over rows, then their vertical sums in
// parallel over columns.
constexpr int kBoxStepRows = 128;
// Columns a worker takes in the vertical pass.
constexpr std::size_t kBoxStripColumns = 512;

std::vector<float> boxMeanClampedWith(const plane_lanes::RangeLoop& loop, const std::vector<float>& src, int width,
                                      int height, int radius) {
  std::vector<float> out = core::freshVector<float>(src.size());
  if (width < 1 || height < 1 ||
      src.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return out;
  }
  const int r = std::max(radius, 0);
  // The vertical pass walks the rows in order, one running sum per column, so
  // each step touches contiguous memory. It reads the horizontal sums of rows
  // i − r − 1 and i + r (clamped), which are made a step of rows ahead into a
  // ring that holds every row still needed.
  const auto w = static_cast<std::size_t>(width);
  const int ring = std::min(kBoxStepRows + 2 * r + 2, height);
  std::vector<float> rows(static_cast<std::size_t>(ring) * w);
  auto slot = [&](int k) { return rows.data() + static_cast<std::size_t>(k % ring) * w; };
  auto row = [&](int k) { return static_cast<const float*>(slot(std::clamp(k, 0, height - 1))); };
  const double inv = 1.0 / static_cast<double>(2 * r + 1);
  std::vector<double> sums(w, 0.0);
  const std::size_t strips = (w + kBoxStripColumns - 1) / kBoxStripColumns;
  int made = 0;  // horizontal sums of rows [0, made) exist
  for (int i0 = 0; i0 < height; i0 += kBoxStepRows) {
    const int i1 = std::min(i0 + kBoxStepRows, height);
    const int need = std::min(i1 - 1 + r, height - 1) + 1;
    const int groups = (need - made + 15) / 16;
    loop(static_cast<std::size_t>(groups), [&](std::size_t begin, std::size_t end) {
      const core::ScratchBuffer work(boxRowsWorkFloats(width, r));
      const int a = made + static_cast<int>(begin) * 16;
      const int b = std::min(made + static_cast<int>(end) * 16, need);
      boxRows(src.data(), width, a, b - a, r, work.data(), slot);
    });
    made = need;
    loop(strips, [&](std::size_t begin, std::size_t end) {
      const std::size_t x0 = begin * kBoxStripColumns;
      const std::size_t x1 = std::min(end * kBoxStripColumns, w);
      double* s = sums.data();
      for (int i = i0; i < i1; ++i) {
        float* to = out.data() + static_cast<std::size_t>(i) * w;
        if (i == 0) {
          for (int k = -r; k <= r; ++k) {
            const float* in = row(k);
            for (std::size_t x = x0; x < x1; ++x) s[x] += in[x];
          }
          for (std::size_t x = x0; x < x1; ++x) to[x] = static_cast<float>(s[x] * inv);
          continue;
        }
        const float* come = row(i + r);
        const float* gone = row(i - r - 1);
        for (std::size_t x = x0; x < x1; ++x) {
          double v = s[x] - gone[x];
          v += come[x];
          s[x] = v;
          to[x] = static_cast<float>(v * inv);
        }
      }
    });
  }
  return out;
}

}  // namespace

std::uint64_t mixModelGeneration(std::uint64_t fingerprint, std::uint64_t generation) noexcept {
  if (generation == 0) return fingerprint;
  return (((fingerprint ^ kFnvOffset) * kFnvPrime) ^ generation) * kFnvPrime;
}

std::uint64_t aiNodeSalt(std::uint64_t fingerprint) noexcept {
  return mixModelGeneration(fingerprint, vision::modelAvailabilityGeneration.load(std::memory_order_acquire));
}

std::uint64_t packageFingerprint(const std::string& path) {
  return path.empty() ? 0 : vision::modelFingerprint(path);
}

std::uint64_t hairChainFingerprint(std::uint64_t selfie, std::uint64_t sam, std::uint64_t fineEdge,
                                   std::uint64_t matting) noexcept {
  return ((selfie * kGolden + sam) * kGolden + fineEdge) * kGolden + matting;
}

std::uint64_t skinNodeSalt(std::uint64_t faceParsing, std::uint64_t hairSalt) noexcept {
  return faceParsing + hairSalt * kGolden;
}

vision::ComputeUnits computeUnitsA(long long option) noexcept {
  if (option == 1) return vision::ComputeUnits::CpuAndGpu;
  if (option == 2) return vision::ComputeUnits::CpuOnly;
  return vision::ComputeUnits::All;
}

vision::ComputeUnits computeUnitsB(long long option) noexcept {
  return option == 2 ? vision::ComputeUnits::CpuOnly : vision::ComputeUnits::CpuAndGpu;
}

std::string modelPreparedMessage(std::string_view dePrefix, std::string_view enPrefix, double seconds) {
  const std::string number = formatOneDecimal(seconds);
  return core::localizedMessage(std::string(dePrefix) + number + " s).", std::string(enPrefix) + number + " s).");
}

runtime::ParamSpec computeUnitsParam() {
  return visionEnumParam("computeUnits", "Rechen-Einheit", 0, {"Automatisch", "CPU+GPU", "Nur CPU"});
}

core::ImageDesc greyImageDesc(int width, int height) {
  core::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.channels = 4;
  return desc;
}

std::vector<float> resizePlaneCornerAligned(const std::vector<float>& src, int srcWidth, int srcHeight, int width,
                                            int height, float fill) {
  const bool sourceComplete = srcWidth >= 1 && srcHeight >= 1 &&
                              src.size() >= static_cast<std::size_t>(srcWidth) * static_cast<std::size_t>(srcHeight);
  if (srcWidth == width && srcHeight == height && sourceComplete) return src;
  if (width < 1 || height < 1) return {};
  std::vector<float> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), fill);
  if (!sourceComplete) return out;
  struct Tap {
    int i0;
    int i1;
    double f;
  };
  auto taps = [](int srcLen, int len) {
    std::vector<Tap> t(static_cast<std::size_t>(len));
    for (int i = 0; i < len; ++i) {
      const double s = srcLen == 1 ? 0.0 : static_cast<double>(srcLen - 1) * i / (std::max(len, 2) - 1);
      const double fl = std::floor(s);
      const int i0 = std::clamp(static_cast<int>(fl), 0, srcLen - 1);
      t[static_cast<std::size_t>(i)] = {i0, std::min(i0 + 1, srcLen - 1), s - fl};
    }
    return t;
  };
  const std::vector<Tap> xs = taps(srcWidth, width);
  const std::vector<Tap> ys = taps(srcHeight, height);
  const auto sw = static_cast<std::size_t>(srcWidth);
  for (int y = 0; y < height; ++y) {
    const Tap& ty = ys[static_cast<std::size_t>(y)];
    const float* r0 = src.data() + static_cast<std::size_t>(ty.i0) * sw;
    const float* r1 = src.data() + static_cast<std::size_t>(ty.i1) * sw;
    float* out_row = out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    for (int x = 0; x < width; ++x) {
      const Tap& tx = xs[static_cast<std::size_t>(x)];
      const double top = tx.f * r0[tx.i1] + (1.0 - tx.f) * r0[tx.i0];
      const double bottom = tx.f * r1[tx.i1] + (1.0 - tx.f) * r1[tx.i0];
      out_row[x] = static_cast<float>(ty.f * bottom + (1.0 - ty.f) * top);
    }
  }
  return out;
}

void writeGreyImage(runtime::EvalContext& ctx, core::ImageBuffer& image, const std::vector<float>& plane) {
  const int width = image.desc.width;
  const int height = image.desc.height;
  if (width < 1 || height < 1 || image.desc.channels != 4) return;
  if (plane.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) return;
  forEachOutputTile(ctx, image, [&](const TileSpan& tile) {
    for (int r = 0; r < tile.rows; ++r) {
      const float* from = plane.data() + static_cast<std::size_t>(tile.y0 + r) * static_cast<std::size_t>(width) +
                          static_cast<std::size_t>(tile.x0);
      float* to = tile.out + tileOffset(0, r, 4);
      for (std::size_t c = 0; c < static_cast<std::size_t>(tile.columns); ++c) {
        const float v = from[c];
        to[4 * c] = v;
        to[4 * c + 1] = v;
        to[4 * c + 2] = v;
        to[4 * c + 3] = 1.0f;
      }
    }
  });
}

std::vector<float> luminanceGuidePlane(const core::ImageBuffer& image) {
  const int width = image.desc.width;
  const int height = image.desc.height;
  if (width < 1 || height < 1) return {};
  std::vector<float> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0f);
  const int channels = image.desc.channels;
  if (channels < 1 || channels > 4 || image.tiles.empty()) return out;
  const auto n = static_cast<std::size_t>(channels);
  for (int ty = 0; ty < image.tilesDown(); ++ty) {
    for (int tx = 0; tx < image.tilesAcross(); ++tx) {
      const float* data = image.tile(tx, ty)->data;
      const int columns = std::min(core::kTileSize, width - core::kTileSize * tx);
      const int rows = std::min(core::kTileSize, height - core::kTileSize * ty);
      for (int r = 0; r < rows; ++r) {
        const float* from = data + static_cast<std::size_t>(r) * core::kTileSize * n;
        float* to = out.data() + static_cast<std::size_t>(core::kTileSize * ty + r) * static_cast<std::size_t>(width) +
                    static_cast<std::size_t>(core::kTileSize * tx);
        for (int c = 0; c < columns; ++c) {
          const float* p = from + static_cast<std::size_t>(c) * n;
          to[c] = channels < 3 ? p[0] : std::fma(0.0722f, p[2], 0.2126f * p[0] + 0.7152f * p[1]);
        }
      }
    }
  }
  return out;
}

std::vector<float> boxMeanClamped(const std::vector<float>& src, int width, int height, int radius) {
  return boxMeanClampedWith(plane_lanes::serialLoop(), src, width, height, radius);
}

std::vector<float> boxMeanClamped(runtime::EvalContext& ctx, const std::vector<float>& src, int width, int height,
                                  int radius) {
  return boxMeanClampedWith(plane_lanes::contextLoop(ctx), src, width, height, radius);
}

namespace {

// The guided filter with the box mean boxMean(src, width, height, radius).
template <class BoxMean>
std::vector<float> guidedFilterWith(const BoxMean& boxMeanClamped, const std::vector<float>& plane,
                                    const std::vector<float>& guide, int width, int height, int radius) {
  const std::size_t n = static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0));
  if (n == 0 || plane.size() < n || guide.size() < n) return plane;
  std::vector<float> work = core::freshVector<float>(n);
  for (std::size_t i = 0; i < n; ++i) work[i] = guide[i] * guide[i];
  const std::vector<float> meanI = boxMeanClamped(guide, width, height, radius);
  const std::vector<float> meanII = boxMeanClamped(work, width, height, radius);
  for (std::size_t i = 0; i < n; ++i) work[i] = guide[i] * plane[i];
  const std::vector<float> meanP = boxMeanClamped(plane, width, height, radius);
  const std::vector<float> meanIp = boxMeanClamped(work, width, height, radius);
  std::vector<float> a = core::freshVector<float>(n);
  std::vector<float> b = core::freshVector<float>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float varI = std::fma(-meanI[i], meanI[i], meanII[i]);
    const float cov = std::fma(-meanI[i], meanP[i], meanIp[i]);
    a[i] = cov / (varI + 0.01f);
    b[i] = std::fma(-a[i], meanI[i], meanP[i]);
  }
  const std::vector<float> meanA = boxMeanClamped(a, width, height, radius);
  const std::vector<float> meanB = boxMeanClamped(b, width, height, radius);
  for (std::size_t i = 0; i < n; ++i) work[i] = std::fma(meanA[i], guide[i], meanB[i]);
  return work;
}

}  // namespace

std::vector<float> guidedFilterPlane(const std::vector<float>& plane, const std::vector<float>& guide, int width,
                                     int height, int radius) {
  const auto mean = [](const std::vector<float>& src, int w, int h, int r) { return boxMeanClamped(src, w, h, r); };
  return guidedFilterWith(mean, plane, guide, width, height, radius);
}

std::vector<float> guidedFilterPlane(runtime::EvalContext& ctx, const std::vector<float>& plane,
                                     const std::vector<float>& guide, int width, int height, int radius) {
  const auto mean = [&ctx](const std::vector<float>& src, int w, int h, int r) {
    return boxMeanClamped(ctx, src, w, h, r);
  };
  return guidedFilterWith(mean, plane, guide, width, height, radius);
}

void clampPlane01(std::vector<float>& plane) {
  for (float& v : plane) v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

int roundedPixels(double value, int limit) noexcept {
  if (!(value == value)) return 0;
  const double r = std::round(value);
  if (r >= limit) return limit;
  if (r <= -limit) return -limit;
  return static_cast<int>(r);
}

}  // namespace velto::nodes::detail
