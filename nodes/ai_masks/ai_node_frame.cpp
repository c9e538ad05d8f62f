#include "nodes/ai_masks/ai_node_frame.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/fresh_vector.h"
#include "core/messages.h"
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

// A strip of columns [c0, c1) of the horizontal running sums of a pass: each
// row's sum at column c0 − 1 comes from carryIn[row] (where c0 is 0 there is
// none: the sum starts over the first window, as the plain pass starts), and
// its sum at column c1 − 1 goes to carryOut[row] where that is given. The
// sums of a row in strips are those of the row in one pass, as each strip
// goes on with the same running sum.
struct SumStrip {
  int c0 = 0;
  int c1 = 0;
  const double* carryIn = nullptr;
  double* carryOut = nullptr;
};

// The horizontal running-sum pass over `rows` rows of n samples from row
// `first` of src (rows n apart), row k's sums of the strip's columns written
// to to(k) from its column c0 on. Four rows advance together so that their
// dependent additions overlap; each row's own sequence of operations is the
// plain running sum.
template <class RowOut>
void boxRowsPass(const float* src, int n, int first, int rows, int r, const SumStrip& strip, const RowOut& to) {
  const double inv = 1.0 / static_cast<double>(2 * r + 1);
  const auto stride = static_cast<std::size_t>(n);
  auto at = [n](int k) { return static_cast<std::size_t>(std::clamp(k, 0, n - 1)); };
  int row = first;
  auto run = [&](int count) {
    const float* in[4];
    float* out[4];
    double sum[4] = {0.0, 0.0, 0.0, 0.0};
    for (int l = 0; l < count; ++l) {
      in[l] = src + static_cast<std::size_t>(row + l) * stride;
      out[l] = to(row + l) - strip.c0;
    }
    int i = strip.c0;
    if (i == 0) {
      for (int k = -r; k <= r; ++k) {
        const std::size_t j = at(k);
        for (int l = 0; l < count; ++l) sum[l] += in[l][j];
      }
      for (int l = 0; l < count; ++l) out[l][0] = static_cast<float>(sum[l] * inv);
      i = 1;
    } else {
      for (int l = 0; l < count; ++l) sum[l] = strip.carryIn[row + l];
    }
    for (; i < strip.c1; ++i) {
      const std::size_t gone = at(i - r - 1);
      const std::size_t come = at(i + r);
      for (int l = 0; l < count; ++l) {
        sum[l] -= in[l][gone];
        sum[l] += in[l][come];
        out[l][i] = static_cast<float>(sum[l] * inv);
      }
    }
    if (strip.carryOut != nullptr) {
      for (int l = 0; l < count; ++l) strip.carryOut[row + l] = sum[l];
    }
  };
  for (; row + 4 <= first + rows; row += 4) run(4);
  for (; row < first + rows; ++row) run(1);
}

// The working floats boxRows needs for strips of `columns` columns and radius r.
std::size_t boxRowsWorkFloats(int columns, int r) {
  return 16 * (static_cast<std::size_t>(columns) + 2 * static_cast<std::size_t>(r) + 1);
}

#if defined(__AVX__)
// The same running sums for 8 × G rows at once (G groups of eight): each
// group's samples the strip reads are transposed into lanes, ends repeated,
// so every step adds and subtracts the samples of eight rows across two
// vectors of doubles, in the order and precision of the row's own plain
// running sum. The means of eight columns are transposed back in registers
// and stored into the eight rows.
template <int G>
void boxRowsLanes(const float* src, int n, int first, int r, const SumStrip& strip, float* work,
                  float* const (&out)[8 * G]) {
  const __m256d inv = _mm256_set1_pd(1.0 / static_cast<double>(2 * r + 1));
  const auto stride = static_cast<std::size_t>(n);
  const auto len = static_cast<std::size_t>(strip.c1 - strip.c0);
  const auto span = 2 * static_cast<std::size_t>(r) + 1;
  // Position m holds sample clamp(base + m, 0, n − 1): column i's window
  // leaves sample i − r − 1 at position i − c0 and takes sample i + r at
  // position i − c0 + 2r + 1.
  const int base = strip.c0 - r - 1;
  const std::size_t positions = len + span;
  const auto m0 = static_cast<std::size_t>(std::max(-base, 0));
  const auto m1 = static_cast<std::size_t>(
      std::min<long long>(static_cast<long long>(n) - base, static_cast<long long>(positions)));
  // Group g's lanes: position m at lanes[g][8m .. 8m + 8).
  float* lanes[G];
  for (int g = 0; g < G; ++g) {
    lanes[g] = work + static_cast<std::size_t>(g) * 8 * positions;
    const float* in = src + static_cast<std::size_t>(first + 8 * g) * stride;
    plane_lanes::rowsIntoLanes(in + (static_cast<long long>(base) + static_cast<long long>(m0)), stride,
                               static_cast<int>(m1 - m0), lanes[g] + 8 * m0);
    const __m256 head = _mm256_loadu_ps(lanes[g] + 8 * m0);
    const __m256 tail = _mm256_loadu_ps(lanes[g] + 8 * (m1 - 1));
    for (std::size_t m = 0; m < m0; ++m) _mm256_storeu_ps(lanes[g] + 8 * m, head);
    for (std::size_t m = m1; m < positions; ++m) _mm256_storeu_ps(lanes[g] + 8 * m, tail);
  }
  auto low = [](const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); };
  auto high = [](const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p + 4)); };
  auto mean = [&inv](__m256d a, __m256d b) {
    return _mm256_set_m128(_mm256_cvtpd_ps(_mm256_mul_pd(b, inv)), _mm256_cvtpd_ps(_mm256_mul_pd(a, inv)));
  };
  // The means of up to eight columns from column `start` of the strip, one
  // vector of the eight rows per column, into the rows.
  __m256 block[G][8];
  auto flush = [&](std::size_t start, std::size_t count) {
    for (int g = 0; g < G; ++g) {
      if (count == 8) {
        plane_lanes::transposeEight(block[g]);
        for (std::size_t l = 0; l < 8; ++l) _mm256_storeu_ps(out[8 * g + static_cast<int>(l)] + start, block[g][l]);
        continue;
      }
      alignas(32) float columns[8][8];
      for (std::size_t q = 0; q < count; ++q) _mm256_store_ps(columns[q], block[g][q]);
      for (std::size_t l = 0; l < 8; ++l) {
        for (std::size_t q = 0; q < count; ++q) out[8 * g + static_cast<int>(l)][start + q] = columns[q][l];
      }
    }
  };
  __m256d a[G];
  __m256d b[G];
  std::size_t t = 0;
  if (strip.c0 == 0) {
    for (int g = 0; g < G; ++g) {
      a[g] = _mm256_setzero_pd();
      b[g] = _mm256_setzero_pd();
    }
    for (std::size_t m = 1; m <= span; ++m) {
      for (int g = 0; g < G; ++g) {
        a[g] = _mm256_add_pd(a[g], low(lanes[g] + 8 * m));
        b[g] = _mm256_add_pd(b[g], high(lanes[g] + 8 * m));
      }
    }
    for (int g = 0; g < G; ++g) block[g][0] = mean(a[g], b[g]);
    t = 1;
  } else {
    for (int g = 0; g < G; ++g) {
      a[g] = _mm256_loadu_pd(strip.carryIn + first + 8 * g);
      b[g] = _mm256_loadu_pd(strip.carryIn + first + 8 * g + 4);
    }
  }
  std::size_t start = 0;  // the strip column of block[g][0]
  for (; t < len; ++t) {
    const std::size_t gone = 8 * t;
    const std::size_t come = 8 * (t + span);
    for (int g = 0; g < G; ++g) {
      a[g] = _mm256_add_pd(_mm256_sub_pd(a[g], low(lanes[g] + gone)), low(lanes[g] + come));
      b[g] = _mm256_add_pd(_mm256_sub_pd(b[g], high(lanes[g] + gone)), high(lanes[g] + come));
      block[g][t - start] = mean(a[g], b[g]);
    }
    if (t + 1 - start == 8) {
      flush(start, 8);
      start = t + 1;
    }
  }
  if (len > start) flush(start, len - start);
  if (strip.carryOut != nullptr) {
    for (int g = 0; g < G; ++g) {
      _mm256_storeu_pd(strip.carryOut + first + 8 * g, a[g]);
      _mm256_storeu_pd(strip.carryOut + first + 8 * g + 4, b[g]);
    }
  }
}
#endif

// Horizontal running sums of the strip's columns of rows [first, first +
// rows) into to(k): sixteen or eight rows at a time in lanes where the
// processor has them, the rest with the plain pass; every row's sums are
// those of the plain pass.
template <class RowOut>
void boxRows(const float* src, int n, int first, int rows, int r, const SumStrip& strip, float* work,
             const RowOut& to) {
  int row = first;
#if defined(__AVX__)
  // Lanes hold the strip's columns with r + 1 samples on either side: for
  // windows far wider than the strip the plain pass, which reads the samples
  // in place, needs less memory.
  if (r <= strip.c1 - strip.c0) {
    for (; row + 16 <= first + rows; row += 16) {
      float* out[16];
      for (int l = 0; l < 16; ++l) out[l] = to(row + l);
      boxRowsLanes<2>(src, n, row, r, strip, work, out);
    }
    for (; row + 8 <= first + rows; row += 8) {
      float* out[8];
      for (int l = 0; l < 8; ++l) out[l] = to(row + l);
      boxRowsLanes<1>(src, n, row, r, strip, work, out);
    }
  }
#else
  (void)work;
#endif
  if (row < first + rows) boxRowsPass(src, n, row, first + rows - row, r, strip, to);
}

// Output rows of the clamped box mean taken per step: the horizontal sums
// they need are made, then their vertical sums.
constexpr int kBoxStepRows = 128;
// Columns of the plane a strip of the clamped box mean takes at least.
constexpr int kBoxStripColumns = 1000;

// The clamped box mean in strips of columns, each making the horizontal sums
// of its own columns and then their vertical sums. A row's running sum passes
// from strip to strip (SumStrip), a step of rows at a time, so strips run side
// by side a step apart; the vertical sums of a column stay in its strip. One
// thread alone or any number of them get through all strips.
class BoxStrips {
 public:
  BoxStrips(const std::vector<float>& src, int width, int height, int radius, float* out)
      : src_(src.data()), w_(width), h_(height), r_(radius), out_(out), chain_(width, radius, kBoxStripColumns) {
    const int count = chain_.count();
    // The vertical pass walks the rows in order, one running sum per column,
    // so each step touches contiguous memory. It reads the horizontal sums of
    // rows i − r − 1 and i + r (clamped), which are made a step of rows ahead
    // into a ring that holds every row still needed.
    ring_ = std::min(kBoxStepRows + 2 * r_ + 2, h_);
    std::size_t floats = 0;
    std::size_t doubles = 0;
    for (int j = 0; j < count; ++j) {
      Strip s;
      s.sums.c0 = chain_.start(j);
      s.sums.c1 = chain_.start(j + 1);
      const auto len = static_cast<std::size_t>(s.sums.c1 - s.sums.c0);
      s.rows = floats;
      floats += static_cast<std::size_t>(ring_) * len;
      s.work = floats;
      floats += boxRowsWorkFloats(s.sums.c1 - s.sums.c0, r_);
      s.columnSums = doubles;
      doubles += len;
      strips_.push_back(s);
    }
    const std::size_t carries = static_cast<std::size_t>(count - 1) * static_cast<std::size_t>(h_);
    floats_.resize(floats);
    doubles_.resize(doubles + carries);
    for (int j = 0; j + 1 < count; ++j) {
      double* carry = doubles_.data() + doubles + static_cast<std::size_t>(j) * static_cast<std::size_t>(h_);
      strips_[static_cast<std::size_t>(j)].sums.carryOut = carry;
      strips_[static_cast<std::size_t>(j) + 1].sums.carryIn = carry;
    }
  }

  int count() const noexcept { return chain_.count(); }

  void work() {
    chain_.work([this](int j) { run(j); });
  }

 private:
  struct Strip {
    SumStrip sums;
    std::size_t rows = 0;        // its ring of horizontal sums in floats_
    std::size_t work = 0;        // its lanes in floats_
    std::size_t columnSums = 0;  // its vertical sums in doubles_
  };

  void run(int j) {
    const Strip& s = strips_[static_cast<std::size_t>(j)];
    const int r = r_;
    const int h = h_;
    const auto len = static_cast<std::size_t>(s.sums.c1 - s.sums.c0);
    const auto w = static_cast<std::size_t>(w_);
    float* const rows = floats_.data() + s.rows;
    auto slot = [&](int k) { return rows + static_cast<std::size_t>(k % ring_) * len; };
    auto row = [&](int k) { return static_cast<const float*>(slot(std::clamp(k, 0, h - 1))); };
    const double inv = 1.0 / static_cast<double>(2 * r + 1);
    double* const sums = doubles_.data() + s.columnSums;
    int made = 0;  // horizontal sums of rows [0, made) exist
    for (int i0 = 0; i0 < h; i0 += kBoxStepRows) {
      const int i1 = std::min(i0 + kBoxStepRows, h);
      const int need = std::min(i1 - 1 + r, h - 1) + 1;
      chain_.awaitRows(j, need);
      boxRows(src_, w_, made, need - made, r, s.sums, floats_.data() + s.work, slot);
      made = need;
      chain_.madeRows(j, made);
      for (int i = i0; i < i1; ++i) {
        float* to = out_ + static_cast<std::size_t>(i) * w + static_cast<std::size_t>(s.sums.c0);
        if (i == 0) {
          std::fill_n(sums, len, 0.0);
          for (int k = -r; k <= r; ++k) {
            const float* in = row(k);
            for (std::size_t x = 0; x < len; ++x) sums[x] += in[x];
          }
          for (std::size_t x = 0; x < len; ++x) to[x] = static_cast<float>(sums[x] * inv);
          continue;
        }
        const float* come = row(i + r);
        const float* gone = row(i - r - 1);
        auto step = [&](std::size_t x) {
          double v = sums[x] - gone[x];
          v += come[x];
          sums[x] = v;
          to[x] = static_cast<float>(v * inv);
        };
        std::size_t x = 0;
#if defined(__AVX__)
        // The output is written once and read much later: whole vectors go
        // straight to memory, past the caches, without reading it first.
        const std::size_t head = std::min(len, (32 - reinterpret_cast<std::uintptr_t>(to) % 32) % 32 / sizeof(float));
        for (; x < head; ++x) step(x);
        const __m256d scale = _mm256_set1_pd(inv);
        for (; x + 8 <= len; x += 8) {
          __m256d a = _mm256_sub_pd(_mm256_loadu_pd(sums + x), _mm256_cvtps_pd(_mm_loadu_ps(gone + x)));
          __m256d b = _mm256_sub_pd(_mm256_loadu_pd(sums + x + 4), _mm256_cvtps_pd(_mm_loadu_ps(gone + x + 4)));
          a = _mm256_add_pd(a, _mm256_cvtps_pd(_mm_loadu_ps(come + x)));
          b = _mm256_add_pd(b, _mm256_cvtps_pd(_mm_loadu_ps(come + x + 4)));
          _mm256_storeu_pd(sums + x, a);
          _mm256_storeu_pd(sums + x + 4, b);
          _mm256_stream_ps(to + x, _mm256_set_m128(_mm256_cvtpd_ps(_mm256_mul_pd(b, scale)),
                                                   _mm256_cvtpd_ps(_mm256_mul_pd(a, scale))));
        }
#endif
        for (; x < len; ++x) step(x);
      }
    }
#if defined(__AVX__)
    // Streamed stores are seen by other threads only after a fence.
    _mm_sfence();
#endif
  }

  const float* src_;
  const int w_;
  const int h_;
  const int r_;
  float* const out_;
  plane_lanes::StripChain chain_;  // rows: those whose horizontal sums a strip has made
  int ring_ = 1;
  std::vector<Strip> strips_;
  std::vector<float> floats_;
  std::vector<double> doubles_;
};

std::vector<float> boxMeanClampedWith(const plane_lanes::RangeLoop& loop, const std::vector<float>& src, int width,
                                      int height, int radius) {
  std::vector<float> out = core::freshVector<float>(src.size(), loop);
  if (width < 1 || height < 1 ||
      src.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return out;
  }
  BoxStrips strips(src, width, height, std::max(radius, 0), out.data());
  loop(static_cast<std::size_t>(strips.count()), [&](std::size_t, std::size_t) { strips.work(); });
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
