#include "nodes/ai_masks/ai_node_frame.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

#include "core/fresh_vector.h"
#include "core/messages.h"
#include "models/model_lookup.h"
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
  std::vector<float> out = core::freshVector<float>(src.size());
  if (width < 1 || height < 1 ||
      src.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return out;
  }
  const int r = std::max(radius, 0);
  // The vertical pass walks the rows in order, one running sum per column, so
  // each step touches contiguous memory. It reads the horizontal sums of rows
  // i − r − 1 and i + r (clamped), which the horizontal pass makes just in
  // time, four rows at once, into a ring that holds every row still needed.
  const auto w = static_cast<std::size_t>(width);
  const int ring = std::min(2 * r + 2, height) + 4;
  std::vector<float> rows(static_cast<std::size_t>(ring) * w);
  auto slot = [&](int k) { return rows.data() + static_cast<std::size_t>(k % ring) * w; };
  int made = 0;  // horizontal sums of rows [0, made) exist
  auto row = [&](int k) {
    const int y = std::clamp(k, 0, height - 1);
    if (y >= made) {
      const int count = std::min(std::max(y + 1 - made, 4), height - made);
      boxRowsPass(src.data(), width, made, count, r, slot);
      made += count;
    }
    return static_cast<const float*>(slot(y));
  };
  const double inv = 1.0 / static_cast<double>(2 * r + 1);
  std::vector<double> sums(w, 0.0);
  for (int k = -r; k <= r; ++k) {
    const float* in = row(k);
    for (std::size_t x = 0; x < w; ++x) sums[x] += in[x];
  }
  for (std::size_t x = 0; x < w; ++x) out[x] = static_cast<float>(sums[x] * inv);
  for (int i = 1; i < height; ++i) {
    const float* come = row(i + r);
    const float* gone = row(i - r - 1);
    float* to = out.data() + static_cast<std::size_t>(i) * w;
    for (std::size_t x = 0; x < w; ++x) {
      double s = sums[x] - gone[x];
      s += come[x];
      sums[x] = s;
      to[x] = static_cast<float>(s * inv);
    }
  }
  return out;
}

std::vector<float> guidedFilterPlane(const std::vector<float>& plane, const std::vector<float>& guide, int width,
                                     int height, int radius) {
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
