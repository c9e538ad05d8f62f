// velto.gen.shapemask: a soft ellipse or rectangle ("power window") at the
// size of its input, with centre, size, rotation and a feather that lies wholly
// outside the shape.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "nodes/common/context_params.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/print/shape_mask.h"
#include "runtime/node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

// Mask value of one sample: turn the point into the shape's own axes, find how far it lies outside
// the outline (d, negative inside), then map d through the feather to 0..1. shapeMaskRow repeats
// these steps in vector form, so a change here must be made there as well.
float shapeMaskValue(const ShapeMaskGeometry& g, float x, float y) {
  const float dx = x - g.cx;
  const float dy = y - g.cy;
  // With 90 degrees evaluate gives s = -1 and c = 0, so u = dy and v = -dx: a point below the
  // centre falls on the width axis, and a wide shape stands upright.
  const float u = dx * g.c - dy * g.s;
  const float v = dx * g.s + dy * g.c;
  float d;
  if (g.rectangle) {
    const float qx = std::abs(u) - g.rx;
    const float qy = std::abs(v) - g.ry;
    const float ox = qx > 0.0f ? qx : 0.0f;
    const float oy = qy > 0.0f ? qy : 0.0f;
    // Inside, the first term is the negative distance to the nearest side; outside, the root is
    // the distance to the side or corner. With rx = 10 and ry = 5, the point (13, 9) has qx = 3
    // and qy = 4, so d = 5, while (8, 0) gives -2.
    d = std::min(std::max(qx, qy), 0.0f) + std::sqrt(ox * ox + oy * oy);
  } else {
    // The ellipse is measured along the ray from the centre, not by the shortest distance to the
    // outline. With rx = 10 and ry = 5, the point (0, 8) has rho = 8, k = 1/25 and radius 5, so d
    // = 3.
    const float rho = std::sqrt(u * u + v * v);
    float radius = 0.0f;
    // At the centre there is no direction to divide out; the radius stays 0.
    if (rho > 1e-6f) {
      float k = 0.0f;
      if (g.rx > 1e-6f) {
        const float a = u / rho;
        k += a * a / (g.rx * g.rx);
      }
      if (g.ry > 1e-6f) {
        const float b = v / rho;
        k += b * b / (g.ry * g.ry);
      }
      if (k > 0.0f) radius = 1.0f / std::sqrt(k);
    }
    d = rho - radius;
  }
  float m;
  if (g.feather > 0.0f) {
    // t is 0 up to the outline and 1 a full feather outside it, with a smooth curve between. At a
    // quarter of the feather, t = 0.25 gives m = 1 - 0.0625 * 2.5 = 0.84.
    const float t = std::clamp(d / g.feather, 0.0f, 1.0f);
    m = 1.0f - t * t * (3.0f - 2.0f * t);
  } else {
    // Without a feather the outline itself still belongs to the shape.
    m = d <= 0.0f ? 1.0f : 0.0f;
  }
  // Inverting comes last, so the soft zone stays outside the shape and only its direction changes.
  return g.invert ? 1.0f - m : m;
}

// Fills m with the values of count samples starting at column x0 of row y. The AVX2 loop stores
// whole blocks of eight, so m needs room for count rounded up to a multiple of 8: a count of 13
// writes 16 floats.
void shapeMaskRow(const ShapeMaskGeometry& g, int x0, int count, float y, float* m) {
  int i = 0;
#if defined(__AVX2__)
  // shapeMaskValue's operations in the same order, lane by lane; its
  // branches become masks, and a lane whose branch is not taken computes the
  // other side too and drops it. std::max(a, b) is (a < b ? b : a), which
  // _mm256_max_ps(b, a) gives, NaN and -0 included; std::min likewise.
  const float dy = y - g.cy;
  // The parts of the rotation that depend on y alone are the same for the whole row.
  const __m256 dys = _mm256_set1_ps(dy * g.s);
  const __m256 dyc = _mm256_set1_ps(dy * g.c);
  const __m256 cx = _mm256_set1_ps(g.cx);
  const __m256 s = _mm256_set1_ps(g.s);
  const __m256 c = _mm256_set1_ps(g.c);
  const __m256 rx = _mm256_set1_ps(g.rx);
  const __m256 ry = _mm256_set1_ps(g.ry);
  const __m256 rx2 = _mm256_set1_ps(g.rx * g.rx);
  const __m256 ry2 = _mm256_set1_ps(g.ry * g.ry);
  const __m256 feather = _mm256_set1_ps(g.feather);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256 three = _mm256_set1_ps(3.0f);
  const __m256 tiny = _mm256_set1_ps(1e-6f);
  // Clears the sign bit, which is the absolute value of a float.
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // These depend on the geometry and not on the sample, so they can stay ordinary branches.
  const bool useRx = g.rx > 1e-6f;
  const bool useRy = g.ry > 1e-6f;
  for (; i < count; i += 8) {
    // Columns are added as integers and then converted, as in the scalar call, so both paths start
    // from the same x.
    const __m256 x = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x0 + i), steps));
    const __m256 dx = _mm256_sub_ps(x, cx);
    const __m256 u = _mm256_sub_ps(_mm256_mul_ps(dx, c), dys);
    const __m256 v = _mm256_add_ps(_mm256_mul_ps(dx, s), dyc);
    __m256 d;
    if (g.rectangle) {
      const __m256 qx = _mm256_sub_ps(_mm256_and_ps(u, absMask), rx);
      const __m256 qy = _mm256_sub_ps(_mm256_and_ps(v, absMask), ry);
      // The comparison mask keeps qx where it is positive and leaves 0 elsewhere.
      const __m256 ox = _mm256_and_ps(qx, _mm256_cmp_ps(qx, zero, _CMP_GT_OQ));
      const __m256 oy = _mm256_and_ps(qy, _mm256_cmp_ps(qy, zero, _CMP_GT_OQ));
      const __m256 inner = _mm256_min_ps(zero, _mm256_max_ps(qy, qx));
      d = _mm256_add_ps(inner, _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(ox, ox), _mm256_mul_ps(oy, oy))));
    } else {
      const __m256 rho = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(u, u), _mm256_mul_ps(v, v)));
      __m256 k = zero;
      if (useRx) {
        const __m256 a = _mm256_div_ps(u, rho);
        k = _mm256_add_ps(k, _mm256_div_ps(_mm256_mul_ps(a, a), rx2));
      }
      if (useRy) {
        const __m256 b = _mm256_div_ps(v, rho);
        k = _mm256_add_ps(k, _mm256_div_ps(_mm256_mul_ps(b, b), ry2));
      }
      // With rho = 0 the divisions above yield NaN. Ordered comparisons are false for such lanes,
      // so the mask sets their radius to 0, as the scalar branch does.
      const __m256 taken = _mm256_and_ps(_mm256_cmp_ps(rho, tiny, _CMP_GT_OQ), _mm256_cmp_ps(k, zero, _CMP_GT_OQ));
      const __m256 radius = _mm256_and_ps(_mm256_div_ps(one, _mm256_sqrt_ps(k)), taken);
      d = _mm256_sub_ps(rho, radius);
    }
    __m256 value;
    if (g.feather > 0.0f) {
      // std::clamp(v, 0, 1) is (v < 0 ? 0 : 1 < v ? 1 : v).
      const __m256 t = _mm256_max_ps(zero, _mm256_min_ps(one, _mm256_div_ps(d, feather)));
      value = _mm256_sub_ps(one, _mm256_mul_ps(_mm256_mul_ps(t, t), _mm256_sub_ps(three, _mm256_mul_ps(two, t))));
    } else {
      value = _mm256_and_ps(one, _mm256_cmp_ps(d, zero, _CMP_LE_OQ));
    }
    if (g.invert) value = _mm256_sub_ps(one, value);
    _mm256_storeu_ps(m + i, value);
  }
#endif
  // Does the whole row in builds without AVX2; after the vector loop i has already reached count
  // and nothing is left.
  for (; i < count; ++i) m[i] = shapeMaskValue(g, static_cast<float>(x0 + i), y);
}

namespace {

// Writes the row's mask values m to the first M channels of `columns` pixels
// of N channels, and for four channels the input's alpha beside them.
template <int N>
void writeMaskRow(float* __restrict to, const float* __restrict from, const float* __restrict m, int columns) {
  // One and two channels all take the mask; with four, the first three take it and the last keeps
  // the input's alpha.
  constexpr int M = N < 3 ? N : 3;
  int x = 0;
#if defined(__AVX2__)
  if constexpr (N == 4) {
    // Two pixels a register: each value spread over its pixel's four lanes,
    // the alpha lanes then taken from the input.
    const __m256i spread[4] = {_mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3),
                               _mm256_setr_epi32(4, 4, 4, 4, 5, 5, 5, 5), _mm256_setr_epi32(6, 6, 6, 6, 7, 7, 7, 7)};
    // Eight mask values fill 32 floats in four stores of two pixels each. Pixels that do not fill
    // a block of eight go to the scalar loop below.
    for (; x + 8 <= columns; x += 8) {
      const __m256 values = _mm256_loadu_ps(m + x);
      for (int k = 0; k < 4; ++k) {
        const int at = (x + 2 * k) * 4;
        // Bits 3 and 7 of 0x88 pick the alpha lanes of the two pixels from the input; the other
        // six lanes carry the mask.
        _mm256_storeu_ps(to + at, _mm256_blend_ps(_mm256_permutevar8x32_ps(values, spread[k]),
                                                  _mm256_loadu_ps(from + at), 0x88));
      }
    }
  }
#endif
  for (; x < columns; ++x) {
    for (int c = 0; c < M; ++c) to[x * N + c] = m[x];
    if constexpr (N >= 4) to[x * N + 3] = from[x * N + 3];
  }
}

class ShapeMaskNode final : public runtime::INode {
 public:
  using INode::INode;

  // Turns the relative parameters into pixel geometry once, then fills each tile row by row:
  // shapeMaskRow computes the values and writeMaskRow spreads them over the channels.
  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const float W = static_cast<float>(src->desc.width);
    const float H = static_cast<float>(src->desc.height);
    ShapeMaskGeometry g;
    g.rectangle = intParam(ctx, "shape") == 1;
    g.invert = boolParam(ctx, "invert");
    g.cx = static_cast<float>(doubleParam(ctx, "centerX")) * W;
    g.cy = static_cast<float>(doubleParam(ctx, "centerY")) * H;
    // The parameter is the full width as a share of the image, hence the half: 0.5 on a width of
    // 1000 gives rx = 250. Each axis scales with its own side, so equal values give a circle only
    // on a square image.
    g.rx = std::max(static_cast<float>(doubleParam(ctx, "sizeWidth")), 0.0f) * 0.5f * W;
    g.ry = std::max(static_cast<float>(doubleParam(ctx, "sizeHeight")), 0.0f) * 0.5f * H;
    // A share of the image diagonal: 0.05 on 3000 x 4000 is 250 pixels.
    g.feather = std::max(static_cast<float>(doubleParam(ctx, "feather")), 0.0f) * std::sqrt(W * W + H * H);
    // The negative divisor converts degrees to radians and flips the sign: turning the sample
    // backwards turns the shape forwards.
    const float angle = static_cast<float>(doubleParam(ctx, "rotation")) * 3.14159274f / -180.0f;
    g.s = std::sin(angle);
    g.c = std::cos(angle);

    // Every sample inside the image is written: the mask's channels and, for
    // four, the input's alpha.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    // Makes the channel count a compile-time constant so that writeMaskRow can be specialised for
    // it.
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
        // The output is created from the input's own description, so the same tile index and row
        // offsets apply to both.
        const float* in = src->tiles[tile.index]->data;
        // Local to each tile call, so tiles share only the geometry, which is not changed after
        // this point.
        alignas(32) float m[core::kTileSize];
        for (int y = 0; y < tile.rows; ++y) {
          // Coordinates count from the image's corner, not the tile's, so the shape runs on
          // unbroken across tile borders.
          shapeMaskRow(g, tile.x0, tile.columns, static_cast<float>(tile.y0 + y), m);
          writeMaskRow<N>(tile.out + tileOffset(0, y, N), in + tileOffset(0, y, N), m, tile.columns);
        }
      });
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  // Each output pixel reads only its own input pixel (alpha). The descriptor's
  // whole-image flag still keeps the node out of LUT bakes and region
  // cropping, as its value depends on position and image size.
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

runtime::ParamSpec slider(const char* key, const char* label, double value, double min, double max,
                          const char* unit = "") {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value, .min = min, .max = max,
          .uiHint = "slider", .unit = unit};
}

}  // namespace

// The parameter keys must match those evaluate reads, and the shape labels must keep their order,
// since evaluate takes index 1 as the rectangle. The image input is required because it gives the
// size and the alpha.
bool registerShapeMaskNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.gen.shapemask";
  d.displayName = "Formmaske";
  d.category = "Generate";
  d.description =
      "Erzeugt eine geometrische Graustufen-Maske (Kreis/Ellipse oder Rechteck) mit Mitte, Größe, Rotation und "
      "weicher Kante. Ein „Power Window“ zur Weiterverwendung in Maskenmix oder als Maskeneingang eines Filters.";
  d.version = {0, 1, 0};
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"mask", types.image.id, false}};
  d.params = {
      {.key = "shape", .label = "Form", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Kreis/Ellipse", "Rechteck"}},
      slider("centerX", "Mitte X", 0.5, 0.0, 1.0),
      slider("centerY", "Mitte Y", 0.5, 0.0, 1.0),
      slider("sizeWidth", "Größe Breite", 0.5, 0.0, 2.0),
      slider("sizeHeight", "Größe Höhe", 0.5, 0.0, 2.0),
      slider("rotation", "Rotation", 0.0, -180.0, 180.0, "°"),
      slider("feather", "Weiche Kante", 0.05, 0.0, 1.0),
      {.key = "invert", .label = "Invertieren", .kind = runtime::ParamKind::Bool, .defaultValue = false},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ShapeMaskNode>(d));
}

}  // namespace velto::nodes::detail
