// velto.analyze.clipping: the shares of pixels whose sRGB-view luminance is at
// or below a black point and at or above a white point.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <variant>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

namespace {

struct ClippingRecord {
  std::uint64_t shadow = 0;
  std::uint64_t highlight = 0;
  std::uint64_t total = 0;
};

// The clipping points and the linear range whose pixels lie between them.
struct ClippingLevels {
  float blackPoint = 0.0f;
  float whitePoint = 0.0f;
  float settledLow = 0.0f;   // NaN when no such range exists
  float settledHigh = 0.0f;
};

ClippingLevels clippingLevels(float blackPoint, float whitePoint) {
  return {blackPoint, whitePoint, leastLinearLuminanceAbove(blackPoint), greatestLinearLuminanceBelow(whitePoint)};
}

// Whether pixel p (three colours or more) lies in the settled range.
inline bool settledPixel(const float* p, const ClippingLevels& levels) {
  return (p[0] >= levels.settledLow) & (p[1] >= levels.settledLow) & (p[2] >= levels.settledLow) &
         (p[0] <= levels.settledHigh) & (p[1] <= levels.settledHigh) & (p[2] <= levels.settledHigh);
}

// Copies the pixels of `row` that are not settled to `pending` in order and
// returns how many there are.
template <int N>
int gatherUnsettled(const float* row, int columns, const ClippingLevels& levels, float* pending) {
  int k = 0;
  int x = 0;
#if defined(__AVX2__)
  if constexpr (N == 4) {
    // Eight pixels in four registers of two each; alpha's lanes always pass.
    const __m256 low = _mm256_set1_ps(levels.settledLow);
    const __m256 high = _mm256_set1_ps(levels.settledHigh);
    const __m256 alpha = _mm256_castsi256_ps(_mm256_setr_epi32(0, 0, 0, -1, 0, 0, 0, -1));
    for (; x + 8 <= columns; x += 8) {
      const float* p = row + static_cast<std::size_t>(x) * 4;
      __m256 inside[4];
      for (int i = 0; i < 4; ++i) {
        const __m256 v = _mm256_loadu_ps(p + 8 * i);
        inside[i] = _mm256_or_ps(
            _mm256_and_ps(_mm256_cmp_ps(v, low, _CMP_GE_OQ), _mm256_cmp_ps(v, high, _CMP_LE_OQ)), alpha);
      }
      const __m256 all = _mm256_and_ps(_mm256_and_ps(inside[0], inside[1]), _mm256_and_ps(inside[2], inside[3]));
      if (_mm256_movemask_ps(all) == 0xff) continue;
      for (int i = 0; i < 4; ++i) {
        const int mask = _mm256_movemask_ps(inside[i]);
        for (int half = 0; half < 2; ++half) {
          if (((mask >> (4 * half)) & 0xf) == 0xf) continue;
          std::memcpy(pending + static_cast<std::size_t>(k) * 4, p + 8 * i + 4 * half, sizeof(float) * 4);
          ++k;
        }
      }
    }
  }
#endif
  for (; x < columns; ++x) {
    const float* p = row + static_cast<std::size_t>(x) * N;
    if (settledPixel(p, levels)) continue;
    std::memcpy(pending + static_cast<std::size_t>(k) * N, p, sizeof(float) * N);
    ++k;
  }
  return k;
}

// One tile row counted. A pixel whose red, green and blue all lie in
// [settledLow, settledHigh] has a luminance above the black point and below
// the white point, so it counts in neither share and skips the curve; the
// others are gathered and measured as before. Pixels without blue read it as
// 0 and take the curve whole.
// gcc 12 warns that `pending` may be read uninitialised: the encoder reads the
// `measured` pixels gatherUnsettled wrote just before, no more.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <int N>
void countClippedRow(const float* row, int columns, const ClippingLevels& levels, ClippingRecord& r) {
  float luminance[core::kTileSize];
  int measured = columns;
  if constexpr (N >= 3) {
    float pending[core::kTileSize * N];
    measured = gatherUnsettled<N>(row, columns, levels, pending);
    encodedLuminanceRow<N>(pending, measured, luminance);
  } else {
    encodedLuminanceRow<N>(row, columns, luminance);
  }
  // Both thresholds inclusive; a NaN luminance counts in neither share.
  int shadow = 0;
  int highlight = 0;
  for (int x = 0; x < measured; ++x) {
    shadow += luminance[x] <= levels.blackPoint ? 1 : 0;
    highlight += luminance[x] >= levels.whitePoint ? 1 : 0;
  }
  r.shadow += static_cast<std::uint64_t>(shadow);
  r.highlight += static_cast<std::uint64_t>(highlight);
  r.total += static_cast<std::uint64_t>(columns);
}
#pragma GCC diagnostic pop

class ClippingNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    const ClippingLevels levels = clippingLevels(static_cast<float>(std::get<double>(ctx.param("blackPoint"))),
                                                 static_cast<float>(std::get<double>(ctx.param("whitePoint"))));
    const ClippingRecord total = reduceTileRows(
        ctx, *image, ClippingRecord{},
        [&levels](auto channels, const float* row, int columns, ClippingRecord& r) {
          countClippedRow<decltype(channels)::value>(row, columns, levels, r);
        },
        [](ClippingRecord& t, const ClippingRecord& r) {
          t.shadow += r.shadow;
          t.highlight += r.highlight;
          t.total += r.total;
        });
    const auto n = static_cast<double>(total.total);
    setTypedOutput(ctx, descriptor(), 0, total.total > 0 ? static_cast<double>(total.shadow) / n : 0.0);
    setTypedOutput(ctx, descriptor(), 1, total.total > 0 ? static_cast<double>(total.highlight) / n : 0.0);
  }
};

}  // namespace

bool registerClippingNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.clipping", "Beschneidungswarnung",
      "Belichtungswächter: misst den Anteil der Pixel, deren Luminanz (in der sRGB-Sicht) an oder unter blackPoint "
      "bzw. an oder über whitePoint liegt (beide Schwellenwerte inklusiv). Praktisch als Steuersignal, um Unter- oder "
      "Überbelichtung zu erkennen, ohne das Histogramm selbst anzusehen.");
  d.outputs = {{"shadowClip", types.scalar.id, false}, {"highlightClip", types.scalar.id, false}};
  d.params = {analyzeFloat("blackPoint", "Schwarzpunkt", 0.002, 0.0, 0.5, "range"),
              analyzeFloat("whitePoint", "Weißpunkt", 0.998, 0.5, 1.0, "slider")};
  return registerAnalyzeNode<ClippingNode>(registry, d);
}

}  // namespace velto::nodes::detail
