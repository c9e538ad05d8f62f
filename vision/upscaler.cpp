#include "vision/upscaler.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <span>
#include <utility>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/color/srgb_row_transfer.h"
#include "core/color/srgb_transfer.h"
#include "core/messages.h"
#include "core/text_format.h"
#include "core/tile_loop.h"
#include "vision/family_model.h"
#include "vision/model_tiles.h"
#include "vision/multi_array.h"
#include "vision/vision_request.h"

namespace velto::vision {

namespace {

constexpr int kInputTile = 256;
constexpr int kOutputTile = 1024;
constexpr std::size_t kInputTileValues = static_cast<std::size_t>(kInputTile) * kInputTile * 3;
constexpr std::size_t kOutputTileValues = static_cast<std::size_t>(kOutputTile) * kOutputTile * 3;
constexpr std::array<std::int64_t, 3> kOutputDims{3, kOutputTile, kOutputTile};
constexpr int kMaxOverlap = 127;
// The output side (4 W) must stay an int32.
constexpr int kMaxInputSide = INT_MAX / 4;

using Clock = std::chrono::steady_clock;

FamilyModelCache<UpscaleModelInstance>& upscaleCache() {
  static FamilyModelCache<UpscaleModelInstance> cache;
  return cache;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool outsideUnitRange(float v) noexcept { return !(v >= 0.0f && v <= 1.0f); }

bool timingLineWanted() {
  static const bool wanted = upscaleTimingEnabled();
  return wanted;
}

// The ramp of an output tile's rows and columns: 1, falling linearly over
// the 4 ov outermost samples on each side so overlapping tiles cross-fade.
std::array<float, kOutputTile> edgeRamp(int overlap) {
  std::array<float, kOutputTile> ramp;
  ramp.fill(1.0f);
  const int span = 4 * overlap;
  for (int i = 0; i < span; ++i) {
    const float w = (static_cast<float>(i) + 0.5f) / static_cast<float>(span);
    ramp[static_cast<std::size_t>(i)] = w;
    ramp[static_cast<std::size_t>(kOutputTile - 1 - i)] = w;
  }
  return ramp;
}

struct Timings {
  double colorSpace = 0.0;
  double tileFill = 0.0;
  double inference = 0.0;
  double blend = 0.0;
  double hdr = 0.0;
  double alpha = 0.0;
  double output = 0.0;
};

// One tap set of the bicubic 4x along an axis: four source indices and their
// normalised weights.
struct CubicTaps {
  std::array<int, 4> index{};
  std::array<double, 4> weight{};
};

double cubicKernel(double x) noexcept {
  const double a = std::fabs(x);
  if (a <= 1.0) return 1.5 * a * a * a - 2.5 * a * a + 1.0;
  if (a < 2.0) return -0.5 * (a * a * a - 5.0 * a * a + 8.0 * a - 4.0);
  return 0.0;
}

std::vector<CubicTaps> cubicTaps(int n) {
  const int outCount = 4 * n;
  std::vector<CubicTaps> taps(static_cast<std::size_t>(outCount));
  for (int i = 0; i < outCount; ++i) {
    const double s = n == 1 ? 0.0 : static_cast<double>(n - 1) * i / static_cast<double>(4 * n - 1);
    const int f = static_cast<int>(std::floor(s));
    CubicTaps& t = taps[static_cast<std::size_t>(i)];
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
      const int at = f - 1 + k;
      t.index[static_cast<std::size_t>(k)] = std::clamp(at, 0, n - 1);
      t.weight[static_cast<std::size_t>(k)] = cubicKernel(static_cast<double>(at) - s);
      sum += t.weight[static_cast<std::size_t>(k)];
    }
    for (double& w : t.weight) w = sum > 1e-8 ? w / sum : 0.0;
  }
  return taps;
}

// Fills the 256 x 256 input tile whose top left input pixel is (x0, y0) from
// the encoded colour, mirrored at the image borders.
void fillInputTile(const std::vector<float>& encoded, int width, int height, int x0, int y0,
                   std::array<int, kInputTile>& columns, std::vector<float>& tile) {
  for (int c = 0; c < kInputTile; ++c) columns[static_cast<std::size_t>(c)] = reflectIndex(x0 + c, width);
  float* to = tile.data();
  for (int r = 0; r < kInputTile; ++r) {
    const float* row = encoded.data() + static_cast<std::size_t>(reflectIndex(y0 + r, height)) *
                                            static_cast<std::size_t>(width) * 3;
    for (int c = 0; c < kInputTile; ++c, to += 3) {
      const float* from = row + static_cast<std::size_t>(columns[static_cast<std::size_t>(c)]) * 3;
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
    }
  }
}

// Adds an output tile at output position (ox, oy) into the sums, weighted by
// the edge ramps; parts outside the output are skipped.
void accumulateTile(const std::vector<float>& tile, const std::array<float, kOutputTile>& ramp, int ox, int oy,
                    int outWidth, int outHeight, std::vector<float>& colorSums, std::vector<float>& weightSums) {
  const int j0 = std::max(0, -ox);
  const int j1 = std::min(kOutputTile, outWidth - ox);
  const int i0 = std::max(0, -oy);
  const int i1 = std::min(kOutputTile, outHeight - oy);
  for (int i = i0; i < i1; ++i) {
    const float ri = ramp[static_cast<std::size_t>(i)];
    const std::size_t p0 = static_cast<std::size_t>(oy + i) * static_cast<std::size_t>(outWidth) +
                           static_cast<std::size_t>(ox + j0);
    float* color = colorSums.data() + p0 * 3;
    float* weight = weightSums.data() + p0;
    const float* from = tile.data() + (static_cast<std::size_t>(i) * kOutputTile + static_cast<std::size_t>(j0)) * 3;
    for (int j = j0; j < j1; ++j, color += 3, from += 3, ++weight) {
      const float w = ri * ramp[static_cast<std::size_t>(j)];
      color[0] = std::fma(w, from[0], color[0]);
      color[1] = std::fma(w, from[1], color[1]);
      color[2] = std::fma(w, from[2], color[2]);
      *weight += w;
    }
  }
}

std::string upscaleText(std::string_view german, std::string_view english) {
  return core::localizedMessage(german, english);
}

// The decode of one model value: the table with linear interpolation on
// [-0.1, 1.3] (a NaN fails the range test and stays NaN), the curve outside.
inline float decodeThroughTable(const float* table, float encoded) noexcept {
  if (encoded >= -0.1f && encoded <= 1.3f) {
    const float scaled = (encoded + 0.1f) / 1.4f * 8192.0f;
    const int k = std::clamp(static_cast<int>(scaled), 0, 8191);
    const float f = scaled - static_cast<float>(k);
    return table[k] + (table[k + 1] - table[k]) * f;
  }
  return nodes::detail::decodeSrgbMirrored(std::max(encoded, 0.0f));
}

#if defined(__AVX2__)
// decodeThroughTable of each of eight values: for the rare group with a value
// outside the table's range, out of line so that the eight-lane loop around
// decodeEight keeps its values in registers.
[[gnu::noinline]] __m256 decodeEachOfEight(const float* table, __m256 v) noexcept {
  alignas(32) float values[8];
  _mm256_store_ps(values, v);
  for (float& value : values) value = decodeThroughTable(table, value);
  return _mm256_load_ps(values);
}

// decodeThroughTable of eight values, bit for bit; a group with a value
// outside the table's range goes one by one.
inline __m256 decodeEight(const float* table, __m256 v) noexcept {
  const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(v, _mm256_set1_ps(-0.1f), _CMP_GE_OQ),
                                      _mm256_cmp_ps(v, _mm256_set1_ps(1.3f), _CMP_LE_OQ));
  if (_mm256_movemask_ps(inside) != 0xFF) [[unlikely]] return decodeEachOfEight(table, v);
  const __m256 scaled = _mm256_mul_ps(_mm256_div_ps(_mm256_add_ps(v, _mm256_set1_ps(0.1f)), _mm256_set1_ps(1.4f)),
                                      _mm256_set1_ps(8192.0f));
  const __m256i k =
      _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(scaled, _mm256_setzero_ps()), _mm256_set1_ps(8191.0f)));
  const __m256 f = _mm256_sub_ps(scaled, _mm256_cvtepi32_ps(k));
  const __m256 t0 = _mm256_i32gather_ps(table, k, 4);
  const __m256 t1 = _mm256_i32gather_ps(table + 1, k, 4);
  return _mm256_add_ps(t0, _mm256_mul_ps(_mm256_sub_ps(t1, t0), f));
}
#endif

// One output sample's colour: the weighted mean (0 where the weight is not
// above 1e-8), decoded, then scaled by the HDR ratio where the clamped plane
// exceeds 0.0001.
inline float composeSample(const float* table, float color, float weight, const float* raw,
                           const float* clamped) noexcept {
  float linear = decodeThroughTable(table, weight > 1e-8f ? color / weight : 0.0f);
  if (raw != nullptr && *clamped > 0.0001f) linear *= *raw / *clamped;
  return linear;
}

#if defined(__AVX2__)
// Eight pixels' colours, 24 interleaved values in three registers, written
// with their alphas as eight RGBA pixels.
inline void storeEightRgba(float* to, __m256 v0, __m256 v1, __m256 v2, __m256 alpha) noexcept {
  // Lanes 3 and 7 of each index take the alphas; the colours of a register
  // spanning two sources take the same index in both.
  const __m256i first = _mm256_setr_epi32(0, 1, 2, 0, 3, 4, 5, 1);
  const __m256i second = _mm256_setr_epi32(6, 7, 0, 2, 1, 2, 3, 3);
  const __m256i third = _mm256_setr_epi32(4, 5, 6, 4, 7, 0, 1, 5);
  const __m256i fourth = _mm256_setr_epi32(2, 3, 4, 6, 5, 6, 7, 7);
  _mm256_storeu_ps(to, _mm256_blend_ps(_mm256_permutevar8x32_ps(v0, first), _mm256_permutevar8x32_ps(alpha, first),
                                       0x88));
  _mm256_storeu_ps(to + 8, _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(v0, second),
                                                           _mm256_permutevar8x32_ps(v1, second), 0x74),
                                           _mm256_permutevar8x32_ps(alpha, second), 0x88));
  _mm256_storeu_ps(to + 16, _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(v1, third),
                                                            _mm256_permutevar8x32_ps(v2, third), 0x60),
                                            _mm256_permutevar8x32_ps(alpha, third), 0x88));
  _mm256_storeu_ps(to + 24, _mm256_blend_ps(_mm256_permutevar8x32_ps(v2, fourth),
                                            _mm256_permutevar8x32_ps(alpha, fourth), 0x88));
}
#endif

// Writes the `count` RGBA pixels of an output row from the planes' samples
// from pixel p0 on, eight at a time where the machine allows, with the same
// operations as the one-by-one rest. Hdr and AlphaPlane say which planes the
// pass has, settled once for all rows.
template <bool Hdr, bool AlphaPlane>
void composeRow(const float* table, const UpscaleOutputPlanes& planes, std::size_t p0, std::size_t count,
                float* to) noexcept {
  const float* color = planes.colorSums + p0 * 3;
  const float* weight = planes.weightSums + p0;
  const float* raw = Hdr ? planes.hdrRaw + p0 * 3 : nullptr;
  const float* clamped = Hdr ? planes.hdrClamped + p0 * 3 : nullptr;
  const float* alpha = AlphaPlane ? planes.alpha + p0 : nullptr;
  std::size_t x = 0;
#if defined(__AVX2__)
  // Which of the eight weights each of the 24 interleaved values takes.
  const __m256i spread[3] = {_mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2), _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5),
                             _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7)};
  const __m256 tiny = _mm256_set1_ps(1e-8f);
  const __m256 ratioFloor = _mm256_set1_ps(0.0001f);
  const __m256 constantAlpha = _mm256_set1_ps(planes.constantAlpha);
  for (; x + 8 <= count; x += 8) {
    const __m256 w = _mm256_loadu_ps(weight + x);
    __m256 linear[3];
#pragma GCC unroll 3
    for (std::size_t j = 0; j < 3; ++j) {
      const __m256 wj = _mm256_permutevar8x32_ps(w, spread[j]);
      const __m256 mean =
          _mm256_and_ps(_mm256_cmp_ps(wj, tiny, _CMP_GT_OQ), _mm256_div_ps(_mm256_loadu_ps(color + x * 3 + j * 8), wj));
      linear[j] = decodeEight(table, mean);
      if constexpr (Hdr) {
        const __m256 c = _mm256_loadu_ps(clamped + x * 3 + j * 8);
        const __m256 scaled = _mm256_mul_ps(linear[j], _mm256_div_ps(_mm256_loadu_ps(raw + x * 3 + j * 8), c));
        linear[j] = _mm256_blendv_ps(linear[j], scaled, _mm256_cmp_ps(c, ratioFloor, _CMP_GT_OQ));
      }
    }
    storeEightRgba(to + x * 4, linear[0], linear[1], linear[2], AlphaPlane ? _mm256_loadu_ps(alpha + x) : constantAlpha);
  }
#endif
  for (; x < count; ++x) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t i = x * 3 + c;
      to[x * 4 + c] = composeSample(table, color[i], weight[x], Hdr ? raw + i : nullptr, Hdr ? clamped + i : nullptr);
    }
    to[x * 4 + 3] = AlphaPlane ? alpha[x] : planes.constantAlpha;
  }
}

// Writes output tile k of the output pass, a row at a time, every pixel
// inside the image.
template <bool Hdr, bool AlphaPlane>
void composeOutputTile(const UpscaleOutputPlanes& planes, core::ImageBuffer& out, std::size_t k) {
  const int across = out.tilesAcross();
  const int tx = static_cast<int>(k % static_cast<std::size_t>(across));
  const int ty = static_cast<int>(k / static_cast<std::size_t>(across));
  float* data = out.mutableTile(tx, ty)->mutableData();
  const float* table = srgbDecodeTable().data();
  const int x0 = tx * core::kTileSize;
  const int y0 = ty * core::kTileSize;
  const auto columns = static_cast<std::size_t>(std::min(core::kTileSize, planes.width - x0));
  const int rows = std::min(core::kTileSize, planes.height - y0);
  for (int r = 0; r < rows; ++r) {
    const std::size_t p0 = static_cast<std::size_t>(y0 + r) * static_cast<std::size_t>(planes.width) +
                           static_cast<std::size_t>(x0);
    composeRow<Hdr, AlphaPlane>(table, planes, p0, columns, data + static_cast<std::size_t>(r) * core::kTileSize * 4);
  }
}

}  // namespace

std::shared_ptr<UpscaleModelInstance> loadUpscaleModel(const std::string& path, ComputeUnits units, std::string* error,
                                                       double* prepareSeconds) {
  FamilyLoad<UpscaleModelInstance> load =
      loadFamilyModel(upscaleCache(), "upscale-", path, units, FamilyUnitsRow::AllUnits);
  if (!load.instance) {
    if (error != nullptr) *error = std::move(load.error);
    return nullptr;
  }
  if (load.prepareSeconds > 0.0 && prepareSeconds != nullptr) *prepareSeconds = load.prepareSeconds;
  return load.instance;
}

bool predictUpscaleTile(UpscaleModelInstance& instance, const std::vector<float>& input, std::vector<float>& output,
                        std::string& error) {
  std::lock_guard<std::mutex> lock(instance.mutex);
  platform::MultiArray array = makeInputArray({1, 3, kInputTile, kInputTile});
  if (array.bytes.empty()) {
    error = "CoreML: Eingabe-Array ohne Datenzeiger.";
    return false;
  }
  interleavedToPlanar(input.data(), kInputTile, floatElements(array));
  platform::NamedFeatures features;
  features.emplace_back("input", multiArrayFeature(std::move(array)));
  std::optional<platform::FeatureMap> outputs = predictFamily(*instance.model, features, error);
  if (!outputs) return false;
  // An output of the right shape without data has its own text; everything
  // else about it is checked by the shared output check.
  const auto named = outputs->find("output");
  if (named != outputs->end() && named->second.kind == platform::FeatureKind::MultiArray) {
    const platform::MultiArray& candidate = named->second.array;
    const bool shaped = candidate.shape.size() == 4 && candidate.shape[1] == 3 && candidate.shape[2] == kOutputTile &&
                        candidate.shape[3] == kOutputTile;
    if (shaped && candidate.bytes.empty()) {
      error = upscaleText("CoreML: Ausgabe-Array ohne Datenzeiger.", "CoreML: the output array has no data pointer.");
      return false;
    }
  }
  const platform::MultiArray* result = checkedFamilyOutput(*outputs, "output", kOutputDims, error);
  if (result == nullptr) return false;
  // Every element is written below, so a reused vector is not cleared first.
  output.resize(kOutputTileValues);
  readInterleavedRgb(*result, kOutputTile, output.data());
  return true;
}

const std::array<float, 8193>& srgbDecodeTable() {
  static const std::array<float, 8193> table = [] {
    std::array<float, 8193> t{};
    for (std::size_t k = 0; k < 8192; ++k) {
      t[k] = nodes::detail::decodeSrgbMirrored(std::max(static_cast<float>(k) * 1.4f / 8192.0f - 0.1f, 0.0f));
    }
    t[8192] = 1.8232591f;  // the exact value at 1.3
    return t;
  }();
  return table;
}

float decodeUpscaleOutput(float encoded) noexcept { return decodeThroughTable(srgbDecodeTable().data(), encoded); }

bool upscaleTimingEnabled() {
  const char* value = std::getenv("VELTO_UPSCALE_TIMING");
  return value != nullptr && value[0] == '1' && value[1] == '\0';
}

std::vector<float> bicubicUpsample4x(const float* pixels, int width, int height, int channels) {
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t outWidth = static_cast<std::size_t>(width) * 4;
  const std::size_t outHeight = static_cast<std::size_t>(height) * 4;
  const std::vector<CubicTaps> across = cubicTaps(width);
  const std::vector<CubicTaps> down = cubicTaps(height);
  // Rows first, into a (4 width) x height intermediate image.
  std::vector<float> wide(outWidth * static_cast<std::size_t>(height) * ch);
  for (int y = 0; y < height; ++y) {
    const float* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * ch;
    float* to = wide.data() + static_cast<std::size_t>(y) * outWidth * ch;
    for (std::size_t x = 0; x < outWidth; ++x) {
      const CubicTaps& t = across[x];
      for (std::size_t c = 0; c < ch; ++c) {
        double sum = 0.0;
        for (std::size_t k = 0; k < 4; ++k) sum += t.weight[k] * row[static_cast<std::size_t>(t.index[k]) * ch + c];
        to[x * ch + c] = static_cast<float>(sum);
      }
    }
  }
  // Then columns, a whole output row at a time from four intermediate rows.
  std::vector<float> out(outWidth * outHeight * ch);
  const std::size_t rowValues = outWidth * ch;
  for (std::size_t y = 0; y < outHeight; ++y) {
    const CubicTaps& t = down[y];
    float* to = out.data() + y * rowValues;
    const float* r0 = wide.data() + static_cast<std::size_t>(t.index[0]) * rowValues;
    const float* r1 = wide.data() + static_cast<std::size_t>(t.index[1]) * rowValues;
    const float* r2 = wide.data() + static_cast<std::size_t>(t.index[2]) * rowValues;
    const float* r3 = wide.data() + static_cast<std::size_t>(t.index[3]) * rowValues;
    for (std::size_t i = 0; i < rowValues; ++i) {
      to[i] = static_cast<float>(t.weight[0] * r0[i] + t.weight[1] * r1[i] + t.weight[2] * r2[i] +
                                 t.weight[3] * r3[i]);
    }
  }
  return out;
}

core::ImageBuffer upscaleOutputPass(const UpscaleOutputPlanes& planes, core::BufferPool& pool,
                                    const core::ParallelForFn& parallelFor) {
  core::ImageDesc desc;
  desc.width = planes.width;
  desc.height = planes.height;
  desc.channels = 4;
  // Every pixel inside the image is written, so the tiles need no zero fill.
  core::ImageBuffer out(desc, pool, core::TileFill::ForOverwrite);
  const std::size_t count =
      static_cast<std::size_t>(out.tilesAcross()) * static_cast<std::size_t>(out.tilesDown());
  void (*const compose)(const UpscaleOutputPlanes&, core::ImageBuffer&, std::size_t) =
      planes.hdrRaw != nullptr ? (planes.alpha != nullptr ? composeOutputTile<true, true> : composeOutputTile<true, false>)
                               : (planes.alpha != nullptr ? composeOutputTile<false, true>
                                                          : composeOutputTile<false, false>);
  const std::unique_ptr<bool[]> reached(new bool[count]());
  const std::function<void(std::size_t, std::size_t)> body = [&](std::size_t begin, std::size_t end) {
    std::fill(reached.get() + begin, reached.get() + end, true);
    for (std::size_t k = begin; k < end; ++k) compose(planes, out, k);
  };
  if (parallelFor) {
    parallelFor(count, body);
  } else {
    body(0, count);
  }
  // A cancelled run's loop skips the ranges it has not begun: their tiles
  // read 0, as zero-filled tiles would.
  nodes::detail::zeroTilesNotReached(out, reached.get());
  return out;
}

UpscaleResult upscale4x(const core::ImageBuffer& image, const UpscaleModelPaths& paths, float denoise,
                        int tileOverlap, ComputeUnits units, core::BufferPool& pool,
                        const std::function<bool()>& isCancelled, const core::ParallelForFn& parallelFor) {
  UpscaleResult result;
  if (!isUsableVisionImage(image) || image.desc.width > kMaxInputSide || image.desc.height > kMaxInputSide) {
    result.error = upscaleText("KI-Skalierung: ungueltiges Eingangsbild.", "AI Upscale: invalid input image.");
    return result;
  }
  if (paths.generalPath.empty() || paths.midPath.empty() || paths.wdnPath.empty()) {
    result.error = upscaleText("KI-Skalierung: nicht alle drei Modell-Pakete gefunden.",
                               "AI Upscale: not all three model packages were found.");
    return result;
  }

  // The model choice: one model at 0, 0.5 and 1, a mix of the two
  // neighbours of its half in between.
  const float d = clampUnit(denoise);
  const bool lowerHalf = d <= 0.5f;
  const std::string& pathA = lowerHalf ? paths.generalPath : paths.midPath;
  const std::string& pathB = lowerHalf ? paths.midPath : paths.wdnPath;
  const float t = std::clamp(lowerHalf ? 2.0f * d : 2.0f * (d - 0.5f), 0.0f, 1.0f);
  std::string loadError;
  double secondsA = 0.0;
  double secondsB = 0.0;
  std::shared_ptr<UpscaleModelInstance> modelA;
  std::shared_ptr<UpscaleModelInstance> modelB;
  const auto loadFailed = [&] {
    result.error = !loadError.empty()
                       ? loadError
                       : upscaleText("KI-Skalierung: Modell nicht verfuegbar.", "AI Upscale: model unavailable.");
    return result;
  };
  if (t < 1.0f && !(modelA = loadUpscaleModel(pathA, units, &loadError, &secondsA))) return loadFailed();
  if (t > 0.0f && !(modelB = loadUpscaleModel(pathB, units, &loadError, &secondsB))) return loadFailed();

  const int width = image.desc.width;
  const int height = image.desc.height;
  const int outWidth = 4 * width;
  const int outHeight = 4 * height;
  const int overlap = std::clamp(tileOverlap, 0, kMaxOverlap);
  const int step = kInputTile - 2 * overlap;
  const int tilesAcross = std::max(1, (width + kInputTile - 1 - 2 * overlap) / step);
  const int tilesDown = std::max(1, (height + kInputTile - 1 - 2 * overlap) / step);
  const std::array<float, kOutputTile> ramp = edgeRamp(overlap);
  Timings timings;

  // The input colour: raw for the HDR planes, clamped and encoded for the
  // models.
  Clock::time_point start = Clock::now();
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<float> raw(pixels * 3);
  std::vector<float> encoded(pixels * 3);
  bool hdr = false;
  for (int y = 0; y < height; ++y) {
    const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3;
    readRgbRow(image, y, raw.data() + at);
    for (std::size_t i = at; i < at + static_cast<std::size_t>(width) * 3; ++i) {
      hdr = hdr || outsideUnitRange(raw[i]);
      encoded[i] = clampUnit(raw[i]);
    }
    nodes::detail::encodeSrgbMirroredRow(encoded.data() + at, encoded.data() + at, static_cast<std::size_t>(width) * 3);
  }
  timings.colorSpace = millisecondsSince(start);

  // The tile loop, one tile at a time on this thread.
  const std::size_t outPixels = static_cast<std::size_t>(outWidth) * static_cast<std::size_t>(outHeight);
  std::vector<float> colorSums(outPixels * 3);
  std::vector<float> weightSums(outPixels);
  std::vector<float> inputTile(kInputTileValues);
  std::vector<float> tileA;
  std::vector<float> tileB;
  std::array<int, kInputTile> columns{};
  const auto predictFailed = [&](const std::string& text) {
    result.error = upscaleText("KI-Skalierung: ", "AI Upscale: ") + text;
    return result;
  };
  for (int ty = 0; ty < tilesDown; ++ty) {
    for (int tx = 0; tx < tilesAcross; ++tx) {
      if (isCancelled && isCancelled()) {
        result.cancelled = true;
        return result;
      }
      const int x0 = tx * step - overlap;
      const int y0 = ty * step - overlap;
      start = Clock::now();
      fillInputTile(encoded, width, height, x0, y0, columns, inputTile);
      timings.tileFill += millisecondsSince(start);

      start = Clock::now();
      std::string predictError;
      if (modelA && modelB) {
        if (!predictUpscaleTile(*modelA, inputTile, tileA, predictError)) return predictFailed(predictError);
        if (!predictUpscaleTile(*modelB, inputTile, tileB, predictError)) return predictFailed(predictError);
        for (std::size_t i = 0; i < kOutputTileValues; ++i) tileA[i] = (1.0f - t) * tileA[i] + t * tileB[i];
      } else if (!predictUpscaleTile(modelB ? *modelB : *modelA, inputTile, tileA, predictError)) {
        return predictFailed(predictError);
      }
      timings.inference += millisecondsSince(start);

      start = Clock::now();
      accumulateTile(tileA, ramp, 4 * x0, 4 * y0, outWidth, outHeight, colorSums, weightSums);
      timings.blend += millisecondsSince(start);
    }
  }
  tileA = {};
  tileB = {};

  // The planes around the model: the HDR ratio and the alpha.
  start = Clock::now();
  std::vector<float> hdrRaw;
  std::vector<float> hdrClamped;
  if (hdr) {
    hdrRaw = bicubicUpsample4x(raw.data(), width, height, 3);
    // A NaN kept: where the clamped HDR plane is NaN the ratio is left out
    // rather than spread.
    for (float& v : raw) v = clampUnitKeepingNaN(v);
    hdrClamped = bicubicUpsample4x(raw.data(), width, height, 3);
  }
  timings.hdr = millisecondsSince(start);
  raw = {};
  encoded = {};

  start = Clock::now();
  std::vector<float> alpha;
  float constantAlpha = 1.0f;
  if (image.desc.channels == 4) {
    std::vector<float> plane(pixels);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        plane[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
            image.pixel(x, y, 3);
      }
    }
    const auto [low, high] = std::minmax_element(plane.begin(), plane.end());
    if (*high - *low <= 1e-6f) {
      constantAlpha = *low;
    } else {
      alpha = bicubicUpsample4x(plane.data(), width, height, 1);
    }
  }
  timings.alpha = millisecondsSince(start);

  start = Clock::now();
  UpscaleOutputPlanes planes;
  planes.width = outWidth;
  planes.height = outHeight;
  planes.colorSums = colorSums.data();
  planes.weightSums = weightSums.data();
  if (hdr) {
    planes.hdrRaw = hdrRaw.data();
    planes.hdrClamped = hdrClamped.data();
  }
  planes.alpha = alpha.empty() ? nullptr : alpha.data();
  planes.constantAlpha = constantAlpha;
  result.image = upscaleOutputPass(planes, pool, parallelFor);
  timings.output = millisecondsSince(start);

  result.ok = true;
  result.prepareSeconds = secondsA + secondsB;
  if (timingLineWanted()) {
    // Built without printf so a host locale with a decimal comma leaves it alone.
    const auto ms = [](double value) { return nodes::detail::formatFixedDecimals(value, 1) + "ms"; };
    const std::string line = "[VELTO_UPSCALE_TIMING] tiles=" + std::to_string(tilesAcross) + "x" +
                             std::to_string(tilesDown) + " colorSpace=" + ms(timings.colorSpace) +
                             " tileFill=" + ms(timings.tileFill) + " inference=" + ms(timings.inference) +
                             " blend=" + ms(timings.blend) + " hdr=" + ms(timings.hdr) + " alpha=" +
                             ms(timings.alpha) + " final=" + ms(timings.output) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return result;
}

}  // namespace velto::vision
