// velto.gen.gradient: a linear blend between two linear colours, left to
// right, top to bottom or out from the centre to the corners, in coordinates
// normalised to the image, so a preview shows the full-size pattern.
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

#include "core/color.h"
#include "nodes/common/generator_size.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kWidth = kGeneratorWidth;
constexpr std::string_view kHeight = kGeneratorHeight;
constexpr std::string_view kType = "type";
constexpr std::string_view kColorA = "colorA";
constexpr std::string_view kColorB = "colorB";

using Lanes = float __attribute__((vector_size(32)));
using IndexLanes = std::int32_t __attribute__((vector_size(32)));

// clamp(sqrt(fma(dx, dx, dy²)) / corner, 0, 1) of the radial blend for the
// pixels x0 … x0 + columns − 1 of a row (dy its distance from the centre),
// eight at a time with the same operations; 0 without a corner.
void radialRow(float* t, std::size_t columns, int x0, float dy, float cx, float corner) {
  const auto clampUnit = [](auto v) { return std::clamp(v, 0.0f, 1.0f); };
  std::size_t x = 0;
  if (corner > 0.0f) {
    const float dy2 = dy * dy;
    const IndexLanes steps = {0, 1, 2, 3, 4, 5, 6, 7};
    for (; x + 8 <= columns; x += 8) {
      const Lanes dx = __builtin_convertvector(x0 + static_cast<int>(x) + steps, Lanes) - cx;
      Lanes v = _mm256_sqrt_ps(_mm256_fmadd_ps(dx, dx, _mm256_set1_ps(dy2))) / corner;
      // std::clamp's order: the larger of v and 0 first, then the smaller of that and 1.
      v = v < 0.0f ? Lanes{} : v;
      v = 1.0f < v ? Lanes{} + 1.0f : v;
      std::memcpy(t + x, &v, sizeof(v));
    }
  }
  for (; x < columns; ++x) {
    const float dx = static_cast<float>(x0 + static_cast<int>(x)) - cx;
    t[x] = corner > 0.0f ? clampUnit(std::sqrt(std::fma(dx, dx, dy * dy)) / corner) : 0.0f;
  }
}

class GradientNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long width = std::get<long long>(ctx.param(kWidth));
    const long long height = std::get<long long>(ctx.param(kHeight));
    const long long type = std::get<long long>(ctx.param(kType));
    const core::Color ca = std::get<core::Color>(ctx.param(kColorA));
    const core::Color cb = std::get<core::Color>(ctx.param(kColorB));
    const float scale = ctx.renderScale();
    core::ImageDesc desc;
    desc.width = scaledSide(width, scale);
    desc.height = scaledSide(height, scale);
    desc.channels = 4;
    // Every sample inside the image is written below.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), desc, core::TileFill::ForOverwrite);
    if (!out) return;

    const int w = desc.width;
    const int h = desc.height;
    const float cx = static_cast<float>(w - 1) / 2.0f;
    const float cy = static_cast<float>(h - 1) / 2.0f;
    const float corner = std::sqrt(std::fma(cx, cx, cy * cy));
    const float a[4] = {ca.r, ca.g, ca.b, ca.a};
    const float span[4] = {cb.r - ca.r, cb.g - ca.g, cb.b - ca.b, cb.a - ca.a};
    const __m128 starts = _mm_loadu_ps(a);
    const __m128 spans = _mm_loadu_ps(span);
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      // A row's blend positions first, then its samples: the left-to-right
      // positions are the same on every row of the tile, the top-to-bottom
      // one is the same across a row.
      float t[core::kTileSize];
      const auto columns = static_cast<std::size_t>(tile.columns);
      if (type == 0) {
        for (std::size_t x = 0; x < columns; ++x) {
          const int px = tile.x0 + static_cast<int>(x);
          t[x] = std::clamp(w >= 2 ? static_cast<float>(px) / static_cast<float>(w - 1) : 0.0f, 0.0f, 1.0f);
        }
      }
      for (int y = 0; y < tile.rows; ++y) {
        const int py = tile.y0 + y;
        if (type == 1) {
          std::fill_n(t, columns, std::clamp(h >= 2 ? static_cast<float>(py) / static_cast<float>(h - 1) : 0.0f,
                                             0.0f, 1.0f));
        } else if (type != 0) {
          radialRow(t, columns, tile.x0, static_cast<float>(py) - cy, cx, corner);
        }
        float* p = tile.out + tileOffset(0, y, 4);
        for (std::size_t x = 0; x < columns; ++x) {
          _mm_storeu_ps(p + x * 4, _mm_fmadd_ps(_mm_set1_ps(t[x]), spans, starts));
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerGradientNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.gen.gradient";
  d.displayName = "Verlauf";
  d.category = "Generate";
  d.description =
      "Erzeugt einen linearen Verlauf zwischen zwei Farben, horizontal, vertikal oder radial von der Mitte aus. Läuft "
      "über normalisierte Koordinaten, damit der Vorschau genau dasselbe Muster zeigt wie die Vollauflösung.";
  d.version = {0, 1, 0};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      generatorSizeParam(kWidth),
      generatorSizeParam(kHeight),
      {.key = std::string(kType), .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Horizontal", "Vertikal", "Radial"}},
      {.key = std::string(kColorA), .label = "Farbe A", .kind = runtime::ParamKind::Color,
       .defaultValue = core::Color{0.0f, 0.0f, 0.0f, 1.0f}, .uiHint = "colorpicker"},
      {.key = std::string(kColorB), .label = "Farbe B", .kind = runtime::ParamKind::Color,
       .defaultValue = core::Color{1.0f, 1.0f, 1.0f, 1.0f}, .uiHint = "colorpicker"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<GradientNode>(d));
}

}  // namespace velto::nodes::detail
