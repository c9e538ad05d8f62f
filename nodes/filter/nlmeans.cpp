// velto.filter.nlmeans: non-local means denoising. Each output pixel is the
// mean of the pixels of a square search window, each weighted by how alike
// the square patch around it is to the patch around the output pixel
// (compared on the colour channels; every channel, alpha included, is
// averaged with those weights). The pixel itself takes part with the largest
// candidate weight.
//
// Away from the border every coordinate lies inside the image, and the patch
// distances of one candidate offset are box sums of one plane of squared
// differences; they are computed that way, offset by offset, for bands of
// rows. Pixels near the border, whose clamped patches do not shift with the
// candidate, are computed one by one.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/gaussian_blur.h"
#include "core/dense_image.h"
#include "core/planes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kStrength = "strength";
constexpr std::string_view kPatchRadius = "patchRadius";
constexpr std::string_view kSearchRadius = "searchRadius";

// Radii beyond this only come from contexts that skip the parameter bounds
// (4 and 12); they are held to it.
constexpr double kMaxRadius = 64.0;
constexpr int kBandRows = 16;

// round(radius × scale), halves away from zero, at least 1.
int scaledRadius(long long radius, float scale) {
  const double r = std::round(static_cast<double>(radius) * static_cast<double>(scale));
  return static_cast<int>(std::clamp(r, 1.0, kMaxRadius));
}

struct NlMeansJob {
  std::vector<std::vector<float>> planes;  // one per channel
  int width = 0;
  int height = 0;
  int channels = 0;
  int compared = 0;  // channels the patches are compared on
  int patch = 0;     // pr
  int search = 0;    // sr
  double invH2 = 0.0;
  double area = 0.0;

  float at(int c, int x, int y) const {
    return planes[static_cast<std::size_t>(c)]
                 [static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }
  double weight(double distance) const {
    return std::exp(invH2 * (-distance / (area * static_cast<double>(compared))));
  }
};

// Per-pixel sums of a band: channel accumulators, weight total, largest weight.
struct Accumulators {
  std::vector<double> sums;
  std::vector<double> total;
  std::vector<double> largest;
};

// The weighted sums of pixel (x, y), every coordinate clamped to the image.
void directPixel(const NlMeansJob& job, int x, int y, double* sums, double& total, double& largest) {
  const int w = job.width;
  const int h = job.height;
  const int pr = job.patch;
  const int sr = job.search;
  for (int dy = -sr; dy <= sr; ++dy) {
    for (int dx = -sr; dx <= sr; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const int qx = std::clamp(x + dx, 0, w - 1);
      const int qy = std::clamp(y + dy, 0, h - 1);
      double distance = 0.0;
      for (int py = -pr; py <= pr; ++py) {
        const int ay = std::clamp(y + py, 0, h - 1);
        const int by = std::clamp(qy + py, 0, h - 1);
        for (int px = -pr; px <= pr; ++px) {
          const int ax = std::clamp(x + px, 0, w - 1);
          const int bx = std::clamp(qx + px, 0, w - 1);
          for (int c = 0; c < job.compared; ++c) {
            const double d = static_cast<double>(job.at(c, ax, ay)) - static_cast<double>(job.at(c, bx, by));
            distance = std::fma(d, d, distance);
          }
        }
      }
      const double wq = job.weight(distance);
      largest = std::max(largest, wq);
      for (int c = 0; c < job.channels; ++c) sums[c] = std::fma(wq, static_cast<double>(job.at(c, qx, qy)), sums[c]);
      total += wq;
    }
  }
}

// Rows [y0, y1) of the band, all of whose rows lie at least sr + pr from the
// top and bottom: the columns as far from the left and right border, offset
// by offset.
void interiorRows(const NlMeansJob& job, int y0, int y1, int bandY0, Accumulators& acc, std::vector<double>& diff,
                  std::vector<double>& rowSums) {
  const int w = job.width;
  const int pr = job.patch;
  const int sr = job.search;
  const int x0 = sr + pr;
  const int x1 = w - sr - pr;  // exclusive
  const int rows = y1 - y0 + 2 * pr;
  const auto width = static_cast<std::size_t>(w);
  for (int dy = -sr; dy <= sr; ++dy) {
    for (int dx = -sr; dx <= sr; ++dx) {
      if (dx == 0 && dy == 0) continue;
      // Squared differences of the rows the patches read, then their sums
      // along each patch row.
      for (int v = 0; v < rows; ++v) {
        const int y = y0 - pr + v;
        double* e = diff.data() + static_cast<std::size_t>(v) * width;
        for (int u = x0 - pr; u < x1 + pr; ++u) {
          double s = 0.0;
          for (int c = 0; c < job.compared; ++c) {
            const double d = static_cast<double>(job.at(c, u, y)) - static_cast<double>(job.at(c, u + dx, y + dy));
            s = std::fma(d, d, s);
          }
          e[u] = s;
        }
        double* hs = rowSums.data() + static_cast<std::size_t>(v) * width;
        for (int x = x0; x < x1; ++x) {
          double s = 0.0;
          for (int px = -pr; px <= pr; ++px) s += e[x + px];
          hs[x] = s;
        }
      }
      for (int y = y0; y < y1; ++y) {
        const std::size_t bandRow = static_cast<std::size_t>(y - bandY0) * width;
        for (int x = x0; x < x1; ++x) {
          double distance = 0.0;
          for (int py = 0; py <= 2 * pr; ++py) {
            distance += rowSums[static_cast<std::size_t>(y - y0 + py) * width + static_cast<std::size_t>(x)];
          }
          const double wq = job.weight(distance);
          const std::size_t p = bandRow + static_cast<std::size_t>(x);
          acc.largest[p] = std::max(acc.largest[p], wq);
          double* sums = acc.sums.data() + p * static_cast<std::size_t>(job.channels);
          for (int c = 0; c < job.channels; ++c) {
            sums[c] = std::fma(wq, static_cast<double>(job.at(c, x + dx, y + dy)), sums[c]);
          }
          acc.total[p] += wq;
        }
      }
    }
  }
}

class NlMeansNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double strength = std::get<double>(ctx.param(kStrength));
    NlMeansJob job;
    job.patch = scaledRadius(std::get<long long>(ctx.param(kPatchRadius)), ctx.renderScale());
    job.search = scaledRadius(std::get<long long>(ctx.param(kSearchRadius)), ctx.renderScale());
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    if (!imageHasTiles(*src)) {
      setImageOutput(ctx, descriptor(), 0, std::move(*out));
      return;
    }
    job.width = src->desc.width;
    job.height = src->desc.height;
    job.channels = src->desc.channels;
    job.compared = std::min(job.channels, 3);
    for (int c = 0; c < job.channels; ++c) job.planes.push_back(extractChannelPlane(ctx, *src, c));
    job.invH2 = 1.0 / (strength * strength);
    job.area = static_cast<double>(2 * job.patch + 1) * static_cast<double>(2 * job.patch + 1);

    const int w = job.width;
    const int h = job.height;
    const int n = job.channels;
    const int edge = job.search + job.patch;  // rows and columns nearer the border are computed directly
    const bool interiorColumns = w - 2 * edge > 0;
    std::vector<float> result(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * static_cast<std::size_t>(n));
    const int bands = (h + kBandRows - 1) / kBandRows;
    ctx.parallelFor(static_cast<std::size_t>(bands), [&](std::size_t begin, std::size_t end) {
      const auto width = static_cast<std::size_t>(w);
      const std::size_t cells = static_cast<std::size_t>(kBandRows) * width;
      Accumulators acc{std::vector<double>(cells * static_cast<std::size_t>(n)), std::vector<double>(cells),
                       std::vector<double>(cells)};
      std::vector<double> diff(static_cast<std::size_t>(kBandRows + 2 * job.patch) * width);
      std::vector<double> rowSums(diff.size());
      for (std::size_t band = begin; band < end; ++band) {
        const int y0 = static_cast<int>(band) * kBandRows;
        const int y1 = std::min(h, y0 + kBandRows);
        std::fill(acc.sums.begin(), acc.sums.end(), 0.0);
        std::fill(acc.total.begin(), acc.total.end(), 0.0);
        std::fill(acc.largest.begin(), acc.largest.end(), 0.0);
        const int inner0 = std::max(y0, edge);
        const int inner1 = std::min(y1, h - edge);
        if (interiorColumns && inner0 < inner1) interiorRows(job, inner0, inner1, y0, acc, diff, rowSums);
        for (int y = y0; y < y1; ++y) {
          const bool innerRow = interiorColumns && y >= inner0 && y < inner1;
          for (int x = 0; x < w; ++x) {
            const std::size_t p = static_cast<std::size_t>(y - y0) * width + static_cast<std::size_t>(x);
            double* sums = acc.sums.data() + p * static_cast<std::size_t>(n);
            if (!innerRow || x < edge || x >= w - edge) directPixel(job, x, y, sums, acc.total[p], acc.largest[p]);
            const double largest = acc.largest[p];
            const double total = largest + acc.total[p];
            float* o = result.data() + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) *
                                           static_cast<std::size_t>(n);
            // Every weight can underflow to 0 (a pixel far from all its
            // candidates at a small strength): it keeps its own value.
            if (total == 0.0) {
              for (int c = 0; c < n; ++c) o[c] = job.at(c, x, y);
              continue;
            }
            for (int c = 0; c < n; ++c) {
              o[c] = static_cast<float>(std::fma(largest, static_cast<double>(job.at(c, x, y)), sums[c]) / total);
            }
          }
        }
      }
    });
    ctx.parallelFor(out->tiles.size(), CopyDenseToTiles{out->tilesAcross(), &*out, w, n, result.data()});
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerNlMeansNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.nlmeans";
  d.displayName = "Non-Local Means";
  d.category = "Filter";
  d.description =
      "Entrauscht, indem für jeden Pixel ähnliche Bildausschnitte im Suchfenster gefunden und gewichtet gemittelt "
      "werden. Rauschen wird geglättet, ohne Kanten und Textur zu verwischen.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = std::string(kStrength), .label = "Stärke", .kind = runtime::ParamKind::Float, .defaultValue = 0.1,
       .min = 0.01, .max = 1.0, .uiHint = "slider"},
      {.key = std::string(kPatchRadius), .label = "Patch-Radius", .kind = runtime::ParamKind::Int,
       .defaultValue = 1LL, .min = 1LL, .max = 4LL, .uiHint = "spinbox"},
      {.key = std::string(kSearchRadius), .label = "Such-Radius", .kind = runtime::ParamKind::Int,
       .defaultValue = 5LL, .min = 2LL, .max = 12LL, .uiHint = "spinbox"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<NlMeansNode>(d));
}

}  // namespace velto::nodes::detail
