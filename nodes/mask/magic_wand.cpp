// velto.filter.magicwand: a grey selection mask of the colours within a
// tolerance of the colour at a seed point, compared in a scaled CIE L*a*b*
// (D65) of the linear input: the 4-connected area around the seed, or every
// matching pixel. Optional anti-aliased edge, Gaussian feather and inversion.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/dense_image.h"
#include "core/fresh_vector.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/mask/mask_pixels.h"
#include "nodes/mask/wand_math.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// A pixel's mark: outside the tolerance, within it, and (contiguous) within
// it and joined to the seed.
constexpr std::uint8_t kOutside = 0;
constexpr std::uint8_t kWithin = 1;
constexpr std::uint8_t kJoined = 2;

// The first index from `from` on, below `to`, whose mark is kWithin (Within)
// or is not (!Within); `to` when there is none, `from` when it lies past `to`.
template <bool Within>
std::size_t seekMark(const std::uint8_t* row, std::size_t from, std::size_t to) {
#if defined(__AVX2__)
  const __m256i within = _mm256_set1_epi8(static_cast<char>(kWithin));
  for (; from + 32 <= to; from += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + from));
    auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, within)));
    if constexpr (!Within) bits = ~bits;
    if (bits != 0) return from + static_cast<std::size_t>(std::countr_zero(bits));
  }
#endif
  while (from < to && (row[from] == kWithin) != Within) ++from;
  return from;
}

// The marks of `n` distances: kWithin up to the threshold, kOutside above it
// or for NaN.
void markRow(const float* __restrict distances, std::size_t n, float threshold, std::uint8_t* __restrict marks) {
  for (std::size_t x = 0; x < n; ++x) marks[x] = distances[x] <= threshold ? kWithin : kOutside;
}

// Marks kJoined the 4-connected region of kWithin pixels around the seed,
// which belongs to it whatever its own mark. The region is a matter of
// connection alone, so it can grow a run of a row at a time: each run joined
// looks for kWithin pixels in the rows above and below its extent, and joins
// the whole run around each one it finds.
void joinToSeed(std::uint8_t* marks, int width, int height, int seedX, int seedY) {
  // Three ints (a column fits one): 12 bytes a run, where a row holds at most
  // one run for every two of its pixels, plus one.
  struct Run {
    int y;
    int from;
    int to;
  };
  const auto w = static_cast<std::size_t>(width);
  std::vector<Run> pending;
  pending.reserve(1024);
  const auto join = [&](int y, std::size_t x) {
    std::uint8_t* row = marks + static_cast<std::size_t>(y) * w;
    std::size_t from = x;
    while (from > 0 && row[from - 1] == kWithin) --from;
    const std::size_t to = seekMark<false>(row, x + 1, w);
    std::memset(row + from, kJoined, to - from);
    pending.push_back({y, static_cast<int>(from), static_cast<int>(to)});
    return to;
  };
  marks[static_cast<std::size_t>(seedY) * w + static_cast<std::size_t>(seedX)] = kWithin;
  join(seedY, static_cast<std::size_t>(seedX));
  while (!pending.empty()) {
    const Run run = pending.back();
    pending.pop_back();
    const auto from = static_cast<std::size_t>(run.from);
    const auto to = static_cast<std::size_t>(run.to);
    for (const int y : {run.y - 1, run.y + 1}) {
      if (y < 0 || y >= height) continue;
      const std::uint8_t* row = marks + static_cast<std::size_t>(y) * w;
      for (std::size_t x = seekMark<true>(row, from, to); x < to; x = seekMark<true>(row, x, to)) x = join(y, x);
    }
  }
}

// A seed coordinate: fraction × size rounded, halves away from zero, within
// the image.
int seedIndex(double fraction, int size) {
  const double v = std::round(static_cast<double>(static_cast<float>(fraction)) * size);
  if (!(v > 0.0)) return 0;
  return v >= size - 1 ? size - 1 : static_cast<int>(v);
}

class MagicWandNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double seedX = std::get<double>(ctx.param("x"));
    const double seedY = std::get<double>(ctx.param("y"));
    const auto tolerance = static_cast<float>(std::get<double>(ctx.param("tolerance")));
    const bool contiguous = std::get<bool>(ctx.param("contiguous"));
    const double feather = std::get<double>(ctx.param("feather"));
    const double sampleRadius = std::get<double>(ctx.param("sampleRadius"));
    const bool antiAlias = std::get<bool>(ctx.param("antiAlias"));
    const bool invert = std::get<bool>(ctx.param("invert"));
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src || !requirePixels(ctx, descriptor(), 0, *src)) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    const int channels = src->desc.channels;
    const float scale = ctx.renderScale();
    // Every sample inside the image is written below, so its tiles come
    // without the zero fill.
    std::optional<core::ImageBuffer> out;
    if (imageHasTiles(*src)) {
      out = newImageLike(ctx, *src, channels, core::TileFill::ForOverwrite);
      out->desc.originPath = src->desc.originPath;
      out->desc.placement = src->desc.placement;
    } else {
      out = makeImageLike(ctx, descriptor(), src->desc, src);
    }
    if (!out) return;
    if (channels < 1) {
      // No samples, so no mask to compute.
      setImageOutput(ctx, descriptor(), 0, std::move(*out));
      return;
    }

    const int px = seedIndex(seedX, w);
    const int py = seedIndex(seedY, h);
    const int r = roundedPixels(static_cast<double>(static_cast<float>(sampleRadius)) * static_cast<double>(scale));
    const WandLab seed = wandLab(boxMeanColour(*src, px, py, r));

    const auto wide = static_cast<std::size_t>(w);
    const std::size_t count = wide * static_cast<std::size_t>(h);
    const float threshold = tolerance + 0.000001f;
    const float soft = std::max(0.0001f, 0.25f * tolerance);
    const core::ParallelForFn pages = [&ctx](std::size_t n, const std::function<void(std::size_t, std::size_t)>& body) {
      ctx.parallelFor(n, body);
    };
    // The region, where a hard edge or the ring of a soft one needs it: the
    // pixels joined to the seed, or all those within the tolerance.
    const bool marked = contiguous || !antiAlias;
    const std::uint8_t regionMark = contiguous ? kJoined : kWithin;
    std::unique_ptr<std::uint8_t[]> marks;
    if (marked) marks = std::make_unique_for_overwrite<std::uint8_t[]>(count);
    // The distances, where a soft edge reads them; with a feather, later the
    // mask values.
    std::vector<float> plane;
    if (antiAlias) plane = core::freshVector<float>(count, pages);

    withChannelCount(channels, [&](auto n) {
      constexpr int N = decltype(n)::value;
      if constexpr (N >= 1) {
        ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
          float distances[core::kTileSize];
          for (std::size_t y = begin; y < end; ++y) {
            const int ty = static_cast<int>(y / core::kTileSize);
            const std::size_t inTile = tileOffset(0, static_cast<int>(y % core::kTileSize), N);
            for (int tx = 0; tx < src->tilesAcross(); ++tx) {
              const int x0 = tx * core::kTileSize;
              const auto columns = static_cast<std::size_t>(std::min(core::kTileSize, w - x0));
              const std::size_t at = y * wide + static_cast<std::size_t>(x0);
              float* d = antiAlias ? plane.data() + at : distances;
              wandDistanceRow<N>(src->tile(tx, ty)->data + inTile, columns, seed, d);
              if (marked) markRow(d, columns, threshold, marks.get() + at);
            }
          }
        });
      }
    });

    const std::size_t seedAt = static_cast<std::size_t>(py) * wide + static_cast<std::size_t>(px);
    if (marked && !ctx.isCancelled()) {
      if (contiguous) {
        joinToSeed(marks.get(), w, h, px, py);
      } else {
        marks[seedAt] = kWithin;
      }
    }

    // The mask values of pixels [x0, x0 + n) of row y, before the feather
    // and the inversion; v may be the row's distances in the plane.
    const auto maskRow = [&](std::size_t y, std::size_t x0, std::size_t n, float* v) {
      const std::size_t at = y * wide + x0;
      if (!antiAlias) {
        for (std::size_t x = 0; x < n; ++x) v[x] = marks[at + x] >= regionMark ? 1.0f : 0.0f;
        return;
      }
      if (!contiguous) {
        for (std::size_t x = 0; x < n; ++x) v[x] = fallingSmoothstep((plane[at + x] - tolerance) / soft);
        return;
      }
      const std::size_t hh = static_cast<std::size_t>(h);
      for (std::size_t x = 0; x < n; ++x) {
        const std::size_t i = at + x;
        if (marks[i] == kJoined) {
          v[x] = 1.0f;
          continue;
        }
        const std::size_t c = x0 + x;
        const bool ring = (c + 1 < wide && marks[i + 1] == kJoined) || (c > 0 && marks[i - 1] == kJoined) ||
                          (y + 1 < hh && marks[i + wide] == kJoined) || (y > 0 && marks[i - wide] == kJoined);
        v[x] = ring ? fallingSmoothstep((plane[i] - tolerance) / soft) : 0.0f;
      }
    };

    const FeatherKernel kernel = featherKernel(static_cast<double>(static_cast<float>(feather)) * scale * 0.5);
    const bool blurred = kernel.radius >= 1;
    if (blurred) {
      if (plane.empty()) plane = core::freshVector<float>(count, pages);
      ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) maskRow(y, 0, wide, plane.data() + y * wide);
      });
      marks.reset();
      blurPlane(ctx, plane, w, h, kernel);
    }

    withChannelCount(channels, [&](auto n) {
      constexpr int N = decltype(n)::value;
      if constexpr (N >= 1) {
        forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
          const float* in = src->tiles[tile.index]->data;
          const auto columns = static_cast<std::size_t>(tile.columns);
          float values[core::kTileSize];
          for (int y = 0; y < tile.rows; ++y) {
            const auto row = static_cast<std::size_t>(tile.y0 + y);
            const float* m = values;
            if (blurred) {
              m = plane.data() + row * wide + static_cast<std::size_t>(tile.x0);
            } else {
              maskRow(row, static_cast<std::size_t>(tile.x0), columns, values);
            }
            if (invert) {
              for (std::size_t x = 0; x < columns; ++x) values[x] = 1.0f - m[x];
              m = values;
            }
            float* to = tile.out + tileOffset(0, y, N);
            const float* from = in + tileOffset(0, y, N);
            for (std::size_t x = 0; x < columns; ++x) {
#pragma GCC unroll 4
              for (std::size_t c = 0; c < (N < 4 ? N : 3); ++c) to[x * N + c] = m[x];
              if constexpr (N == 4) to[x * 4 + 3] = from[x * 4 + 3];
            }
          }
        });
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerMagicWandNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.magicwand";
  d.displayName = "Zauberstab";
  d.category = "Filter";
  d.description =
      "Erzeugt eine Graustufen-Maske des Farbbereichs um einen Startpunkt. „Toleranz“ bestimmt, welche Farben "
      "dazugehören; ohne „Zusammenhängend“ werden alle passenden Pixel des Bildes ausgewählt.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"matte", types.image.id, false}};
  const auto real = [](const char* key, const char* label, double value, double max) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value,
                              .min = 0.0, .max = max, .uiHint = "slider"};
  };
  const auto flag = [](const char* key, const char* label, bool value) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Bool, .defaultValue = value};
  };
  d.params = {
      real("x", "X", 0.5, 1.0),
      real("y", "Y", 0.5, 1.0),
      real("tolerance", "Toleranz", 0.15, 1.0),
      flag("contiguous", "Zusammenhängend", true),
      real("feather", "Weiche Kante", 0.0, 100.0),
      real("sampleRadius", "Abtastradius", 0.0, 50.0),
      flag("antiAlias", "Kantenglättung", false),
      flag("invert", "Invertieren", false),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<MagicWandNode>(d));
}

}  // namespace velto::nodes::detail
