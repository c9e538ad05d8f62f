// velto.transform.seamcarve: content-aware resizing. One lowest-energy
// connected path of pixels (a seam) after another is removed to shrink or
// doubled to grow, columns first, then rows (on the transposed image). The
// energy is the Sobel gradient magnitude of the luminance, optionally of a
// smoothed luminance, recomputed after every seam.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "core/gaussian_blur.h"
#include "core/planes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/restoration/colour_samples.h"
#include "runtime/eval_context.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The fixed Gaussian of standard deviation 1 and radius 3.
const std::vector<float> kSmoothing{0.004433048f, 0.054005582f, 0.24203624f, 0.39905027f,
                                    0.24203624f,  0.054005582f, 0.004433048f};

constexpr std::array<std::array<float, 3>, 3> kSobelX{{{-1.0f, 0.0f, 1.0f}, {-2.0f, 0.0f, 2.0f}, {-1.0f, 0.0f, 1.0f}}};
constexpr std::array<std::array<float, 3>, 3> kSobelY{{{-1.0f, -2.0f, -1.0f}, {0.0f, 0.0f, 0.0f}, {1.0f, 2.0f, 1.0f}}};

std::vector<float> seamEnergy(core::ComputeContext& ctx, const std::vector<float>& pixels, int width, int height,
                              int channels, long long mode) {
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<float> plane(count);
  const auto ch = static_cast<std::size_t>(channels);
  forEachIndex(ctx, count, [&](std::size_t i) {
    const float* p = pixels.data() + i * ch;
    plane[i] = channels > 2 ? std::fma(0.0722f, p[2], std::fma(0.2126f, p[0], 0.7152f * p[1])) : p[0];
  });
  if (mode == 1) {
    std::vector<float> across(count);
    gaussianBlurPass(ctx, plane, across, kSmoothing, width, height, 1, 3, true);
    gaussianBlurPass(ctx, across, plane, kSmoothing, width, height, 1, 3, false);
  }
  const std::vector<float> gx = convolve3x3(ctx, plane, width, height, kSobelX);
  const std::vector<float> gy = convolve3x3(ctx, plane, width, height, kSobelY);
  forEachIndex(ctx, count, [&](std::size_t i) {
    const float x = gx[i] * 0.25f;
    const float y = gy[i] * 0.25f;
    plane[i] = std::sqrt(x * x + y * y);
  });
  return plane;
}

// Whether cost a beats cost b when a lies left of b: a lower or equal cost
// wins, except that a cost that is not a number never wins and two infinite
// costs keep b.
inline bool leftWins(float a, float b) {
  if (std::isnan(b)) return !std::isnan(a);
  if (a == std::numeric_limits<float>::infinity() && b == a) return false;
  return a <= b;
}

// The column of every row of the lowest-cost vertical seam, top to bottom.
std::vector<int> findSeam(const std::vector<float>& energy, int width, int height) {
  const auto w = static_cast<std::size_t>(width);
  std::vector<float> cost(energy.begin(), energy.begin() + static_cast<std::ptrdiff_t>(w));
  std::vector<float> next(w);
  std::vector<std::int8_t> steps(w * static_cast<std::size_t>(height), 0);
  for (int y = 1; y < height; ++y) {
    const float* e = energy.data() + static_cast<std::size_t>(y) * w;
    std::int8_t* step = steps.data() + static_cast<std::size_t>(y) * w;
    for (int x = 0; x < width; ++x) {
      int best = x;
      if (x > 0 && leftWins(cost[static_cast<std::size_t>(x - 1)], cost[static_cast<std::size_t>(x)])) best = x - 1;
      if (x + 1 < width && cost[static_cast<std::size_t>(x + 1)] < cost[static_cast<std::size_t>(best)]) best = x + 1;
      step[x] = static_cast<std::int8_t>(best - x);
      next[static_cast<std::size_t>(x)] = e[x] + cost[static_cast<std::size_t>(best)];
    }
    cost.swap(next);
  }
  std::vector<int> seam(static_cast<std::size_t>(height));
  int x = 0;
  for (int i = 1; i < width; ++i) {
    if (cost[static_cast<std::size_t>(i)] < cost[static_cast<std::size_t>(x)]) x = i;
  }
  for (int y = height - 1; y >= 0; --y) {
    seam[static_cast<std::size_t>(y)] = x;
    x += steps[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
  }
  return seam;
}

// Removes or doubles vertical seams until the buffer is `target` wide. Rows
// are moved in place: forward when shrinking (every row moves left), backward
// when growing. Each seam is a full pass over the image, so a cancelled
// evaluation stops between seams (false).
bool carveSeams(runtime::EvalContext& ctx, std::vector<float>& pixels, int& width, int height, int channels,
                int target, long long mode) {
  const auto ch = static_cast<std::size_t>(channels);
  while (width != target) {
    if (ctx.isCancelled()) return false;
    const std::vector<int> seam = findSeam(seamEnergy(ctx, pixels, width, height, channels, mode), width, height);
    const auto w = static_cast<std::size_t>(width);
    if (width > target) {
      float* data = pixels.data();
      for (int y = 0; y < height; ++y) {
        const float* from = data + static_cast<std::size_t>(y) * w * ch;
        float* to = data + static_cast<std::size_t>(y) * (w - 1) * ch;
        const auto s = static_cast<std::size_t>(seam[static_cast<std::size_t>(y)]);
        std::memmove(to, from, s * ch * sizeof(float));
        std::memmove(to + s * ch, from + (s + 1) * ch, (w - 1 - s) * ch * sizeof(float));
      }
      pixels.resize((w - 1) * static_cast<std::size_t>(height) * ch);
      --width;
    } else {
      pixels.resize((w + 1) * static_cast<std::size_t>(height) * ch);
      float* data = pixels.data();
      for (int y = height - 1; y >= 0; --y) {
        const float* from = data + static_cast<std::size_t>(y) * w * ch;
        float* to = data + static_cast<std::size_t>(y) * (w + 1) * ch;
        const auto s = static_cast<std::size_t>(seam[static_cast<std::size_t>(y)]);
        // The tail first (it moves furthest), then the inserted pixel, then the head.
        std::memmove(to + (s + 2) * ch, from + (s + 1) * ch, (w - 1 - s) * ch * sizeof(float));
        std::array<float, 4> inserted{};
        for (std::size_t c = 0; c < ch; ++c) {
          const float here = from[s * ch + c];
          inserted[c] = s + 1 < w ? 0.5f * (here + from[(s + 1) * ch + c]) : here;
        }
        std::memmove(to, from, (s + 1) * ch * sizeof(float));
        std::copy(inserted.begin(), inserted.begin() + static_cast<std::ptrdiff_t>(ch), to + (s + 1) * ch);
      }
      ++width;
    }
  }
  return true;
}

std::vector<float> transposed(core::ComputeContext& ctx, const std::vector<float>& pixels, int width, int height,
                              int channels) {
  const auto ch = static_cast<std::size_t>(channels);
  std::vector<float> out(pixels.size());
  forEachIndex(ctx, static_cast<std::size_t>(height), [&](std::size_t y) {
    for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
      const float* from = pixels.data() + (y * static_cast<std::size_t>(width) + x) * ch;
      std::copy(from, from + ch, out.data() + (x * static_cast<std::size_t>(height) + y) * ch);
    }
  });
  return out;
}

// round(factor x size), halves away from zero, at least 1. Every added seam
// costs a full pass over the image, so at most `size` seams are added (twice
// the size; the declared range adds at most half); a factor that is not a
// number keeps the size.
int targetSize(float factor, int size) {
  const double t = std::round(static_cast<double>(factor) * size);
  if (std::isnan(t)) return size;
  return static_cast<int>(std::clamp(t, 1.0, 2.0 * size));
}

class SeamCarveNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const auto widthFactor = static_cast<float>(std::get<double>(ctx.param("width")));
    const auto heightFactor = static_cast<float>(std::get<double>(ctx.param("height")));
    const long long mode = std::get<long long>(ctx.param("energy"));
    if (widthFactor == 1.0f && heightFactor == 1.0f) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    if (!requirePixels(ctx, descriptor(), 0, *src)) return;
    int width = src->desc.width;
    int height = src->desc.height;
    const int channels = src->desc.channels;
    const int tw = targetSize(widthFactor, width);
    const int th = targetSize(heightFactor, height);
    core::ImageDesc desc = src->desc;
    desc.width = tw;
    desc.height = th;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), desc);
    if (!out) return;
    out->desc.originPath = src->desc.originPath;

    std::vector<float> pixels;
    try {
      pixels = readColourSamples(ctx, *src, width, height, channels);
      if (!carveSeams(ctx, pixels, width, height, channels, tw, mode)) return;
      pixels = transposed(ctx, pixels, width, height, channels);
      if (!carveSeams(ctx, pixels, height, width, channels, th, mode)) return;
      pixels = transposed(ctx, pixels, height, width, channels);
    } catch (const std::bad_alloc&) {
      reportImageTooLarge(ctx, descriptor(), std::max(tw, src->desc.width), std::max(th, src->desc.height), channels);
      return;
    }

    ctx.parallelFor(static_cast<std::size_t>(out->tilesAcross()) * static_cast<std::size_t>(out->tilesDown()),
                    CopyDenseToTiles{out->tilesAcross(), &*out, tw, channels, pixels.data()});
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerSeamCarveNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.transform.seamcarve";
  d.displayName = "Seam Carving";
  d.category = "Transform";
  d.description =
      "EXPERIMENTELL: inhaltssensitive Größenänderung, statt gleichmäßig zu skalieren oder starr zuzuschneiden, "
      "entfernt/verdoppelt der Node einen energieärmsten Pfad (Seam) nach dem anderen, sodass energiereiche Objekte "
      "möglichst unangetastet bleiben und energiearmer Hintergrund zuerst schrumpft/wächst.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = "width", .label = "Breite", .kind = runtime::ParamKind::Float, .defaultValue = 1.0, .min = 0.5,
       .max = 1.5, .uiHint = "slider"},
      {.key = "height", .label = "Höhe", .kind = runtime::ParamKind::Float, .defaultValue = 1.0, .min = 0.5,
       .max = 1.5, .uiHint = "slider"},
      {.key = "energy", .label = "Energie", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Gradient", "Gradient (geglättet)"}},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<SeamCarveNode>(d));
}

}  // namespace velto::nodes::detail
