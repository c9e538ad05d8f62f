// velto.filter.wiener: adaptive denoising. Every sample is pulled toward the
// mean of its (2r + 1)² window by a gain that grows with how far the window's
// variance exceeds the noise variance: flat areas are smoothed, edges and
// texture kept. A noise variance of 0 is estimated from the image as the
// median variance of blocks of the window's size. Alpha is filtered too.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "core/gaussian_blur.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/sample_order.h"
#include "nodes/filter/filter_luminance.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kRadius = "radius";
constexpr std::string_view kNoiseVariance = "noiseVariance";

// Radii beyond this only come from contexts that skip the parameter bounds
// (8); the window is held to it.
constexpr double kMaxRadius = 1024.0;

// The median of the block variances of the dense image, blocks 2r + 1 pixels
// square from the top left (smaller at the right and bottom edges), each
// judged by its luminance (channel 0 for one or two channels). The upper of
// the two middle values for an even count; NaN variances sort last. 0 when
// there are no blocks.
float estimateNoiseVariance(runtime::EvalContext& ctx, const std::vector<float>& pixels, int width, int height,
                            int channels, int radius) {
  const int side = 2 * radius + 1;
  const int blocksX = (width + 2 * radius) / side;
  const int blocksY = (height + 2 * radius) / side;
  if (blocksX <= 0 || blocksY <= 0) return 0.0f;
  std::vector<float> variances(static_cast<std::size_t>(blocksX) * static_cast<std::size_t>(blocksY));
  ctx.parallelFor(static_cast<std::size_t>(blocksY), [&](std::size_t begin, std::size_t end) {
    for (std::size_t by = begin; by < end; ++by) {
      const int y0 = static_cast<int>(by) * side;
      const int y1 = std::min(height, y0 + side);
      for (int bx = 0; bx < blocksX; ++bx) {
        const int x0 = bx * side;
        const int x1 = std::min(width, x0 + side);
        double sum = 0.0;
        double squares = 0.0;
        for (int y = y0; y < y1; ++y) {
          for (int x = x0; x < x1; ++x) {
            const float* p = pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                              static_cast<std::size_t>(x)) *
                                                 static_cast<std::size_t>(channels);
            const auto v = static_cast<double>(channels >= 3 ? filterLuminance(p) : p[0]);
            sum += v;
            squares = std::fma(v, v, squares);
          }
        }
        const double n = static_cast<double>(x1 - x0) * static_cast<double>(y1 - y0);
        const double mean = sum / n;
        variances[by * static_cast<std::size_t>(blocksX) + static_cast<std::size_t>(bx)] =
            static_cast<float>(std::fma(-mean, mean, squares / n));
      }
    }
  });
  const auto middle = variances.begin() + static_cast<std::ptrdiff_t>(variances.size() / 2);
  std::nth_element(variances.begin(), middle, variances.end(), NanLastLess{});
  return *middle;
}

// Sums of the samples and of their squares over 2r + 1 neighbours of one
// row, edge pixels repeated: sums[x × channels + k] for every pixel.
void rowWindowSums(const float* row, int width, int channels, int radius, double* sums, double* squares) {
  const auto n = static_cast<std::size_t>(channels);
  for (int x = 0; x < width; ++x) {
    double* s = sums + static_cast<std::size_t>(x) * n;
    double* q = squares + static_cast<std::size_t>(x) * n;
    std::fill(s, s + n, 0.0);
    std::fill(q, q + n, 0.0);
    for (int dx = -radius; dx <= radius; ++dx) {
      const float* p = row + static_cast<std::size_t>(std::clamp(x + dx, 0, width - 1)) * n;
      for (std::size_t k = 0; k < n; ++k) {
        const auto v = static_cast<double>(p[k]);
        s[k] += v;
        q[k] = std::fma(v, v, q[k]);
      }
    }
  }
}

class WienerNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long radius = std::get<long long>(ctx.param(kRadius));
    const double noiseVariance = std::get<double>(ctx.param(kNoiseVariance));
    const double scaled = std::round(static_cast<double>(radius) * static_cast<double>(ctx.renderScale()));
    const int r = static_cast<int>(std::clamp(scaled, 1.0, kMaxRadius));
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    const int c = src->desc.channels;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    if (!imageHasTiles(*src)) {
      setImageOutput(ctx, descriptor(), 0, std::move(*out));
      return;
    }
    std::vector<float> pixels = freshSampleVector(denseSampleCount(w, h, c));
    ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
      copyTilesToDense(*src, pixels.data(), static_cast<int>(begin), static_cast<int>(end));
    });
    const float noise = noiseVariance > 0.0 ? static_cast<float>(noiseVariance)
                                            : estimateNoiseVariance(ctx, pixels, w, h, c, r);

    // Window sums as sums of row sums: each range keeps the row sums of the
    // 2r + 1 rows around its current row in a ring and adds them in row order,
    // so a result does not depend on where a range starts.
    std::vector<float> result = freshSampleVector(denseSampleCount(w, h, c));
    const std::size_t rowSamples = static_cast<std::size_t>(w) * static_cast<std::size_t>(c);
    const int span = 2 * r + 1;
    const double count = static_cast<double>(span) * static_cast<double>(span);
    ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
      std::vector<double> ringSums(static_cast<std::size_t>(span) * rowSamples);
      std::vector<double> ringSquares(ringSums.size());
      std::vector<int> ringRow(static_cast<std::size_t>(span), -1);
      std::vector<double> sums(rowSamples);
      std::vector<double> squares(rowSamples);
      const auto slotOf = [&](int y) {
        const int clamped = std::clamp(y, 0, h - 1);
        const auto slot = static_cast<std::size_t>(clamped % span);
        if (ringRow[slot] != clamped) {
          rowWindowSums(pixels.data() + static_cast<std::size_t>(clamped) * rowSamples, w, c, r,
                        ringSums.data() + slot * rowSamples, ringSquares.data() + slot * rowSamples);
          ringRow[slot] = clamped;
        }
        return slot;
      };
      for (std::size_t row = begin; row < end; ++row) {
        const int y = static_cast<int>(row);
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(squares.begin(), squares.end(), 0.0);
        for (int dy = -r; dy <= r; ++dy) {
          const std::size_t slot = slotOf(y + dy);
          const double* s = ringSums.data() + slot * rowSamples;
          const double* q = ringSquares.data() + slot * rowSamples;
          for (std::size_t i = 0; i < rowSamples; ++i) {
            sums[i] += s[i];
            squares[i] += q[i];
          }
        }
        const float* in = pixels.data() + row * rowSamples;
        float* o = result.data() + row * rowSamples;
        for (std::size_t i = 0; i < rowSamples; ++i) {
          const double mean = sums[i] / count;
          const auto m = static_cast<float>(mean);
          const auto variance = static_cast<float>(squares[i] / count - mean * mean);
          const float limit = std::max(variance, noise);
          const float gain = limit > 0.0f ? std::max(variance - noise, 0.0f) / limit : 0.0f;
          o[i] = std::fma(gain, in[i] - m, m);
        }
      }
    });
    ctx.parallelFor(out->tiles.size(), CopyDenseToTiles{out->tilesAcross(), &*out, w, c, result.data()});
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerWienerNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.wiener";
  d.displayName = "Wiener-Filter";
  d.category = "Filter";
  d.description =
      "Adaptive Entrauschung: Ruhige Flächen werden stark geglättet, Kanten und Texturen bleiben weitgehend "
      "erhalten. Bei „Rauschvarianz“ 0 schätzt der Node das Rauschen automatisch.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = std::string(kRadius), .label = "Radius", .kind = runtime::ParamKind::Int, .defaultValue = 2LL,
       .min = 1LL, .max = 8LL, .uiHint = "spinbox"},
      {.key = std::string(kNoiseVariance), .label = "Rauschvarianz", .kind = runtime::ParamKind::Float,
       .defaultValue = 0.0, .min = 0.0, .max = 0.1, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<WienerNode>(d));
}

}  // namespace velto::nodes::detail
