// velto.filter.magicwand: a grey selection mask of the colours within a
// tolerance of the colour at a seed point, compared in a scaled CIE L*a*b*
// (D65) of the linear input: the 4-connected area around the seed, or every
// matching pixel. Optional anti-aliased edge, Gaussian feather and inversion.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/mask/mask_pixels.h"
#include "nodes/mask/wand_math.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The 4-connected region around the seed whose distances lie within the
// threshold, marked when queued so that no index enters the queue twice.
template <class Index>
void floodFill(const std::vector<float>& distance, std::vector<std::uint8_t>& region, int width, int height,
               std::size_t seed, float threshold) {
  std::vector<Index> queue;
  queue.reserve(1024);
  region[seed] = 1;
  queue.push_back(static_cast<Index>(seed));
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const auto visit = [&](std::size_t i) {
    if (region[i] == 0 && distance[i] <= threshold) {
      region[i] = 1;
      queue.push_back(static_cast<Index>(i));
    }
  };
  for (std::size_t front = 0; front < queue.size(); ++front) {
    const std::size_t i = queue[front];
    const std::size_t x = i % w;
    const std::size_t y = i / w;
    if (x + 1 < w) visit(i + 1);
    if (x > 0) visit(i - 1);
    if (y + 1 < h) visit(i + w);
    if (y > 0) visit(i - w);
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
    std::optional<core::ImageBuffer> out = makeImageLike(ctx, descriptor(), src->desc, src);
    if (!out) return;

    const int px = seedIndex(seedX, w);
    const int py = seedIndex(seedY, h);
    const int r = roundedPixels(static_cast<double>(static_cast<float>(sampleRadius)) * static_cast<double>(scale));
    const WandLab seed = wandLab(boxMeanColour(*src, px, py, r));

    // The distance plane, later overwritten with the output values.
    const auto wide = static_cast<std::size_t>(w);
    const std::size_t count = wide * static_cast<std::size_t>(h);
    std::vector<float> plane(count);
    ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
      std::vector<float> row(wide * static_cast<std::size_t>(channels));
      for (std::size_t y = begin; y < end; ++y) {
        copyImageRow(*src, static_cast<int>(y), row.data());
        float* d = plane.data() + y * wide;
        for (std::size_t x = 0; x < wide; ++x) d[x] = wandDistance(wandLab(wandColour(row.data() + x * channels, channels)), seed);
      }
    });

    const float threshold = tolerance + 0.000001f;
    const std::size_t seedAt = static_cast<std::size_t>(py) * wide + static_cast<std::size_t>(px);
    std::vector<std::uint8_t> region;
    if (contiguous || !antiAlias) {
      region.assign(count, 0);
      if (contiguous) {
        if (count <= std::numeric_limits<std::uint32_t>::max()) {
          floodFill<std::uint32_t>(plane, region, w, h, seedAt, threshold);
        } else {
          floodFill<std::uint64_t>(plane, region, w, h, seedAt, threshold);
        }
      } else {
        ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) region[i] = plane[i] <= threshold ? 1 : 0;
        });
        region[seedAt] = 1;
      }
    }

    const float soft = std::max(0.0001f, 0.25f * tolerance);
    if (!antiAlias) {
      ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) plane[i] = region[i] != 0 ? 1.0f : 0.0f;
      });
    } else if (!contiguous) {
      ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) plane[i] = fallingSmoothstep((plane[i] - tolerance) / soft);
      });
    } else {
      const auto hh = static_cast<std::size_t>(h);
      ctx.parallelFor(hh, [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
          for (std::size_t x = 0; x < wide; ++x) {
            const std::size_t i = y * wide + x;
            if (region[i] != 0) {
              plane[i] = 1.0f;
              continue;
            }
            const bool ring = (x + 1 < wide && region[i + 1] != 0) || (x > 0 && region[i - 1] != 0) ||
                              (y + 1 < hh && region[i + wide] != 0) || (y > 0 && region[i - wide] != 0);
            plane[i] = ring ? fallingSmoothstep((plane[i] - tolerance) / soft) : 0.0f;
          }
        }
      });
    }
    region = {};

    blurPlane(ctx, plane, w, h, featherKernel(static_cast<double>(static_cast<float>(feather)) * scale * 0.5));
    if (invert) {
      ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) plane[i] = 1.0f - plane[i];
      });
    }

    withChannelCount(channels, [&](auto n) {
      constexpr int N = decltype(n)::value;
      if constexpr (N >= 1) {
        forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
          const float* in = src->tiles[tile.index]->data;
          for (int y = 0; y < tile.rows; ++y) {
            const float* m = plane.data() + static_cast<std::size_t>(tile.y0 + y) * wide + tile.x0;
            float* to = tile.out + tileOffset(0, y, N);
            const float* from = in + tileOffset(0, y, N);
            for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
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
