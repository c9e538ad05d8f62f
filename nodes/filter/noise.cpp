// velto.gen.noise: uniform noise around 0.5 from a seed, one value per pixel
// (Mono) or per colour channel (RGB), alpha 1. Each value is a hash of the
// seed and the pixel's whole-image position, so the image is the same for any
// split of the work; its spread shrinks with the render scale.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <immintrin.h>

#include "nodes/common/generator_size.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kWidth = kGeneratorWidth;
constexpr std::string_view kHeight = kGeneratorHeight;
constexpr std::string_view kSeed = "seed";
constexpr std::string_view kMode = "mode";

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// SplitMix64's output function.
constexpr std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The sample of colour channel c of a pixel hash: 53 random bits as a double
// in [0, 1), rounded to float, spread by the amplitude around 0.5.
inline float noiseSample(std::uint64_t pixel, std::uint64_t c, float amplitude) {
  const std::uint64_t v = mix(pixel + kGolden + c * 0xC2B2AE35ull);
  const auto u = static_cast<float>(static_cast<double>(v >> 11) * 0x1.0p-53);
  return std::fma(u - 0.5f, amplitude, 0.5f);
}

// Four pixels' 64-bit words and the same steps on them, lane by lane.
using Words = std::uint64_t __attribute__((vector_size(32)));

// z * k modulo 2^64 in each lane, for a k the same in all: AVX2 multiplies
// 32-bit halves only. The product of the low halves is taken whole; of the
// two cross products only their sum modulo 2^32 reaches the result, as its
// high half, so both come from one 32-bit multiply of z by k's halves
// swapped.
inline Words mulLanes(Words z, std::uint64_t k) {
  const auto v = reinterpret_cast<__m256i>(z);
  const __m256i low = _mm256_mul_epu32(v, _mm256_set1_epi64x(static_cast<long long>(k & 0xFFFFFFFFull)));
  const __m256i cross = _mm256_mullo_epi32(v, _mm256_set1_epi64x(static_cast<long long>((k << 32) | (k >> 32))));
  const __m256i high = _mm256_and_si256(_mm256_add_epi32(cross, _mm256_slli_epi64(cross, 32)),
                                        _mm256_set1_epi64x(static_cast<long long>(0xFFFFFFFF00000000ull)));
  return reinterpret_cast<Words>(_mm256_add_epi64(low, high));
}

inline Words mixLanes(Words z) {
  z = mulLanes(z ^ (z >> 30), 0xBF58476D1CE4E5B9ull);
  z = mulLanes(z ^ (z >> 27), 0x94D049BB133111EBull);
  return z ^ (z >> 31);
}

// noiseSample of four pixel hashes. The low 52 of the 53 bits as the mantissa
// of 1.0 give x = 1 + low / 2^52 exactly; the 53 bits / 2^53 are then x / 2
// when the top bit (bit 63 of the hash, the sign of its word read as a
// double) is set and (x - 1) / 2 when not, both exact.
inline __m128 noiseLanes(Words pixel, std::uint64_t c, __m128 amplitude) {
  const Words v = mixLanes(pixel + static_cast<std::uint64_t>(kGolden + c * 0xC2B2AE35ull));
  const auto x = reinterpret_cast<__m256d>((v >> 11) | 0x3FF0000000000000ull);
  const __m256d one = _mm256_blendv_pd(_mm256_set1_pd(1.0), _mm256_setzero_pd(), reinterpret_cast<__m256d>(v));
  const __m128 u = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_sub_pd(x, one), _mm256_set1_pd(0.5)));
  return _mm_fmadd_ps(_mm_sub_ps(u, _mm_set1_ps(0.5f)), amplitude, _mm_set1_ps(0.5f));
}

class NoiseNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long width = std::get<long long>(ctx.param(kWidth));
    const long long height = std::get<long long>(ctx.param(kHeight));
    const long long seed = std::get<long long>(ctx.param(kSeed));
    const long long mode = std::get<long long>(ctx.param(kMode));
    const float scale = ctx.renderScale();
    core::ImageDesc desc;
    desc.width = scaledSide(width, scale);
    desc.height = scaledSide(height, scale);
    desc.channels = 4;
    const float amplitude = std::clamp(scale, 0.0f, 1.0f);
    // Every sample inside the image is written below.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), desc, core::TileFill::ForOverwrite);
    if (!out) return;

    const std::uint64_t key = mix(static_cast<std::uint64_t>(seed) + kGolden) + kGolden;
    const bool mono = mode == 0;
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      // The column part of a pixel's hash is the same on every row of the
      // tile: settled once per column.
      std::uint64_t columnHash[core::kTileSize];
      for (int x = 0; x < tile.columns; ++x) {
        columnHash[x] = mix(key + static_cast<std::uint64_t>(tile.x0 + x) * 0x9E3779B1ull);
      }
      const __m128 spread = _mm_set1_ps(amplitude);
      const auto columns = static_cast<std::size_t>(tile.columns);
      for (int y = 0; y < tile.rows; ++y) {
        const std::uint64_t row = kGolden + static_cast<std::uint64_t>(tile.y0 + y) * 0x85EBCA6Bull;
        float* p = tile.out + tileOffset(0, y, 4);
        std::size_t x = 0;
        for (; x + 4 <= columns; x += 4, p += 16) {
          Words column;
          std::memcpy(&column, columnHash + x, sizeof(column));
          const Words pixel = mixLanes(row + column);
          __m128 s0 = noiseLanes(pixel, 0, spread);
          __m128 s1 = mono ? s0 : noiseLanes(pixel, 1, spread);
          __m128 s2 = mono ? s0 : noiseLanes(pixel, 2, spread);
          __m128 s3 = _mm_set1_ps(1.0f);
          _MM_TRANSPOSE4_PS(s0, s1, s2, s3);
          _mm_storeu_ps(p, s0);
          _mm_storeu_ps(p + 4, s1);
          _mm_storeu_ps(p + 8, s2);
          _mm_storeu_ps(p + 12, s3);
        }
        for (; x < columns; ++x, p += 4) {
          const std::uint64_t pixel = mix(row + columnHash[x]);
          p[0] = noiseSample(pixel, 0, amplitude);
          p[1] = mono ? p[0] : noiseSample(pixel, 1, amplitude);
          p[2] = mono ? p[0] : noiseSample(pixel, 2, amplitude);
          p[3] = 1.0f;
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerNoiseNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.gen.noise";
  d.displayName = "Rauschen";
  d.category = "Generate";
  d.description =
      "Erzeugt gleichverteiltes Zufallsrauschen aus einem „Startwert“, einkanalig oder pro Farbkanal unabhängig. Die "
      "Vorschau zeigt ein anderes Muster als das Vollbild, aber mit gleicher Stärke und Streuung.";
  d.version = {0, 1, 0};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      generatorSizeParam(kWidth),
      generatorSizeParam(kHeight),
      {.key = std::string(kSeed), .label = "Startwert", .kind = runtime::ParamKind::Int, .defaultValue = 1LL,
       .min = 0LL, .max = 1000000000LL, .uiHint = "spinbox"},
      {.key = std::string(kMode), .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Mono", "RGB"}},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<NoiseNode>(d));
}

}  // namespace velto::nodes::detail
