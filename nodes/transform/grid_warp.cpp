// velto.transform.gridwarp: the image bent through a coarse grid of control
// points whose offsets, given as text, are interpolated between the points;
// resampled once.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nodes/common/image_node.h"
#include "nodes/transform/grid_points.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

enum GridEdge : long long { kGridTransparent = 0, kGridClamp = 1, kGridMirror = 2 };

// The most control points along either side of the grid.
constexpr int kMaxGridSide = 16;

// The pixels of a row whose grid columns are found together.
constexpr int kRowGroup = 64;

// Keys cubic, a = −0.5, in float.
float keys(float u) {
  const float t = std::fabs(u);
  if (t < 1.0f) return (1.5f * t - 2.5f) * t * t + 1.0f;
  if (t < 2.0f) return ((-0.5f * t + 2.5f) * t - 4.0f) * t + 2.0f;
  return 0.0f;
}

// A coordinate outside [−0.5, size − 0.5] reflected back into it.
double reflect(double v, int size) {
  if (v >= -0.5 && v <= size - 0.5) return v;
  if (size <= 1) return -0.5;
  const double period = 2.0 * size;
  double m = std::fmod(v + 0.5, period);
  if (m < 0) m += period;
  if (m > size) m = period - m;
  return m - 0.5;
}

struct Grid {
  int cols = 2;
  int rows = 2;
  std::vector<GridOffset> offsets;
  bool bicubic = false;
  int width = 1;
  int height = 1;
  double strength = 1.0;
  bool mirror = false;

  const GridOffset& at(int i, int j) const { return offsets[static_cast<std::size_t>(j) * cols + i]; }

  GridOffset offset(double gx, double gy) const {
    const int ix = static_cast<int>(gx);
    const int iy = static_cast<int>(gy);
    if (bicubic) {
      const float fx = static_cast<float>(gx - ix);
      const float fy = static_cast<float>(gy - iy);
      const float wx[4] = {keys(fx + 1.0f), keys(fx), keys(fx - 1.0f), keys(fx - 2.0f)};
      const float wy[4] = {keys(fy + 1.0f), keys(fy), keys(fy - 1.0f), keys(fy - 2.0f)};
      GridOffset sum;
      for (int r = 0; r < 4; ++r) {
        const int row = std::clamp(iy - 1 + r, 0, rows - 1);
        GridOffset rowSum;
        for (int c = 0; c < 4; ++c) {
          const GridOffset& o = at(std::clamp(ix - 1 + c, 0, cols - 1), row);
          rowSum.dx += o.dx * wx[c];
          rowSum.dy += o.dy * wx[c];
        }
        sum.dx += rowSum.dx * wy[r];
        sum.dy += rowSum.dy * wy[r];
      }
      return sum;
    }
    const int i0 = std::clamp(ix, 0, cols - 2);
    const int j0 = std::clamp(iy, 0, rows - 2);
    const double tx = std::clamp(gx - i0, 0.0, 1.0);
    const double ty = std::clamp(gy - j0, 0.0, 1.0);
    const auto blend = [&](float GridOffset::*part) {
      const double top = static_cast<double>(at(i0 + 1, j0).*part) * tx + static_cast<double>(at(i0, j0).*part) * (1 - tx);
      const double bottom =
          static_cast<double>(at(i0 + 1, j0 + 1).*part) * tx + static_cast<double>(at(i0, j0 + 1).*part) * (1 - tx);
      return static_cast<float>(bottom * ty + top * (1 - ty));
    };
    return {blend(&GridOffset::dx), blend(&GridOffset::dy)};
  }

  void map(int px, int py, double& sx, double& sy) const {
    const double gx = ((px + 0.5) / width) * (cols - 1);
    const double gy = ((py + 0.5) / height) * (rows - 1);
    const GridOffset o = offset(gx, gy);
    sx = px - width * static_cast<double>(o.dx) * strength;
    sy = py - height * static_cast<double>(o.dy) * strength;
    if (mirror) {
      sx = reflect(sx, width);
      sy = reflect(sy, height);
    }
  }

  // map for pixels (x0 + c, py), c below count, with the bilinear grid: the
  // row's grid position, its two grid rows (as doubles) and its weights are
  // settled once, each pixel then blends its two columns of them as offset
  // does.
  void bilinearRow(int x0, int py, int count, double* xs, double* ys) const {
    const double gy = ((py + 0.5) / height) * (rows - 1);
    const int j0 = std::clamp(static_cast<int>(gy), 0, rows - 2);
    const double ty = std::clamp(gy - j0, 0.0, 1.0);
    const double uy = 1 - ty;
    double upper[2][kMaxGridSide];
    double lower[2][kMaxGridSide];
    for (int i = 0; i < cols; ++i) {
      upper[0][i] = static_cast<double>(at(i, j0).dx);
      upper[1][i] = static_cast<double>(at(i, j0).dy);
      lower[0][i] = static_cast<double>(at(i, j0 + 1).dx);
      lower[1][i] = static_cast<double>(at(i, j0 + 1).dy);
    }
    const double last = cols - 1;
    // The grid columns of a group of pixels first, in a loop the compiler
    // vectorises (the same division on each pixel), then the blends.
    double gxs[kRowGroup];
    for (int first = 0; first < count; first += kRowGroup) {
      const int n = std::min(kRowGroup, count - first);
      for (int c = 0; c < n; ++c) gxs[c] = ((x0 + first + c + 0.5) / width) * last;
      for (int c = 0; c < n; ++c) {
        const int px = x0 + first + c;
        const double gx = gxs[c];
        const int i0 = std::clamp(static_cast<int>(gx), 0, cols - 2);
        const double tx = std::clamp(gx - i0, 0.0, 1.0);
        const double ux = 1 - tx;
        const auto blend = [&](int part) {
          const double top = upper[part][i0 + 1] * tx + upper[part][i0] * ux;
          const double bottom = lower[part][i0 + 1] * tx + lower[part][i0] * ux;
          return static_cast<float>(bottom * ty + top * uy);
        };
        xs[first + c] = px - width * static_cast<double>(blend(0)) * strength;
        ys[first + c] = py - height * static_cast<double>(blend(1)) * strength;
      }
    }
    if (mirror) {
      for (int c = 0; c < count; ++c) {
        xs[c] = reflect(xs[c], width);
        ys[c] = reflect(ys[c], height);
      }
    }
  }

  // A RowMap for the warp writer, for the bilinear grid: every pixel is
  // sampled.
  void operator()(int x0, int y, int count, double* xs, double* ys, unsigned char* mapped) const {
    bilinearRow(x0, y, count, xs, ys);
    for (int c = 0; c < count; ++c) mapped[c] = 1;
  }
};

class GridWarpNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    Grid grid;
    grid.strength = std::get<double>(ctx.param("strength"));
    if (grid.strength == 0.0) {
      passInputThrough(ctx);
      return;
    }
    grid.cols = static_cast<int>(std::clamp<long long>(std::get<long long>(ctx.param("cols")), 2, kMaxGridSide));
    grid.rows = static_cast<int>(std::clamp<long long>(std::get<long long>(ctx.param("rows")), 2, kMaxGridSide));
    grid.offsets = parseGridPoints(std::get<std::string>(ctx.param("points")), grid.cols, grid.rows);
    const bool moves = std::any_of(grid.offsets.begin(), grid.offsets.end(),
                                   [](const GridOffset& o) { return o.dx != 0.0f || o.dy != 0.0f; });
    if (!moves) {
      passInputThrough(ctx);
      return;
    }
    grid.bicubic = std::get<long long>(ctx.param("interpolation")) == 1;
    const long long sampling = std::get<long long>(ctx.param("sampling"));
    const long long edge = std::get<long long>(ctx.param("edge"));
    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    std::optional<Warp> warp =
        prepareWarp(ctx, descriptor(), *src, src->desc.width, src->desc.height, 0, /*readRule=*/false);
    if (!warp) return;
    // Outside positions are zeros when transparent; otherwise they are
    // sampled, mirrored back first or left to the sampler's clamped taps.
    warp->rule.sampleOutside = edge != kGridTransparent;
    grid.mirror = edge == kGridMirror;
    grid.width = src->desc.width;
    grid.height = src->desc.height;
    // The bilinear grid a row at a time, but only where its offsets are all
    // finite: there no blend meets a NaN, so the order in which the compiler
    // takes a sum's or a product's operands cannot pick another NaN than the
    // pixel rule's.
    const bool finite = std::all_of(grid.offsets.begin(), grid.offsets.end(), [](const GridOffset& o) {
      return std::isfinite(o.dx) && std::isfinite(o.dy);
    });
    if (!grid.bicubic && finite) {
      warp->run(ctx, sampling, grid);
    } else {
      warp->run(ctx, sampling, [&grid](int x, int y, double& sx, double& sy) {
        grid.map(x, y, sx, sy);
        return true;
      });
    }
    setImageOutput(ctx, descriptor(), 0, std::move(warp->out));
  }
};

}  // namespace

bool registerGridWarpNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.transform.gridwarp", "Gitterverzerrung",
      "Verzerrt das Bild über ein grobes Kontrollgitter, dessen Punkte einzeln verschoben werden, zwischen den "
      "Punkten wird interpoliert. Der klassische Zerrspiegel-Effekt.");
  d.params = {intParamSpec("cols", "Spalten", 4, 2, 16),
              intParamSpec("rows", "Zeilen", 4, 2, 16),
              {.key = "points", .label = "Kontrollpunkte", .kind = runtime::ParamKind::String,
               .defaultValue = std::string()},
              enumParamSpec("interpolation", "Interpolation", {"Bilinear", "Bikubisch"}),
              floatParamSpec("strength", "Stärke", 1.0, 0.0, 1.0, "slider"),
              enumParamSpec("edge", "Rand", {"Transparent", "Klemmen", "Spiegeln"}, 1),
              interpolationParam(0, "sampling", "Abtastung")};
  return registry.registerNode(d, runtime::makeNodeFactory<GridWarpNode>(d));
}

}  // namespace velto::nodes::detail
