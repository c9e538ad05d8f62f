// velto.color.separation: an image split into up to five inks of free
// colours. Overprinted inks multiply their sRGB-encoded reflectances, so in
// the logarithm a pixel is a linear mix of the inks; a box-constrained least
// squares solve per pixel finds the densities. Each density becomes a grey
// plate, and the preview shows the simulated overprint.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/color.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/lut/color_separation.h"
#include "runtime/node_register_functions.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace velto::nodes::detail {

namespace {

constexpr int kMaxInks = 5;
constexpr int kIterations = 64;

// The sRGB encoding in double, mirrored for negative values.
double encodeMirrored(double x) {
  const double a = std::fabs(x);
  const double e = a <= 0.0031308 ? 12.92 * a : 1.055 * std::pow(a, 1.0 / 2.4) - 0.055;
  return x < 0 ? -e : e;
}

// ln of a reflectance, limited to [0.001, 1] (0.001 in single precision; NaN
// counts as the lower bound).
double logReflectance(double v) {
  constexpr double kLowest = static_cast<double>(0.001f);
  return std::log(v >= kLowest ? (v < 1.0 ? v : 1.0) : kLowest);
}

double decodeUnit(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

}  // namespace

InkModel InkModel::from(int count, const std::array<core::Color, 5>& inks) {
  InkModel m;
  m.count = std::clamp(count, 2, kMaxInks);
  for (int i = 0; i < m.count; ++i) {
    const double ink[3] = {inks[static_cast<std::size_t>(i)].r, inks[static_cast<std::size_t>(i)].g,
                           inks[static_cast<std::size_t>(i)].b};
    for (int c = 0; c < 3; ++c) m.absorption[i][c] = logReflectance(encodeMirrored(ink[c]));
  }
  double norm = 0.0;
  for (int i = 0; i < m.count; ++i) {
    for (int j = 0; j < m.count; ++j) {
      double g = 0.0;
      for (int c = 0; c < 3; ++c) g += m.absorption[i][c] * m.absorption[j][c];
      m.gram[i][j] = g;
      norm += g * g;
    }
  }
  norm = std::sqrt(norm);
  m.step = norm <= 1e-12 ? 0.0 : 1.0 / norm;
  return m;
}

namespace {

// The log reflectance of one colour, the right-hand side of the solve.
void logColour(const InkModel& m, const float colour[3], double y[3], double b[kMaxInks]) {
  for (int c = 0; c < 3; ++c) y[c] = logReflectance(encodeMirrored(colour[c]));
  for (int i = 0; i < m.count; ++i) {
    b[i] = m.absorption[i][0] * y[0] + m.absorption[i][1] * y[1] + m.absorption[i][2] * y[2];
  }
}

#if defined(__AVX2__)

// Projected gradient descent for eight pixels, one per lane of two vectors
// (two independent chains keep the units busy while each waits for its
// sums); the steps of InkModel::densities with `Count` inks, unfused as the
// scalar form is.
template <int Count>
void solveLanes(const InkModel& m, const double b[kMaxInks][kSolveLanes], double d[kMaxInks][kSolveLanes]) {
  constexpr int kGroups = kSolveLanes / 4;
  __m256d rhs[kGroups][Count];
  __m256d dv[kGroups][Count];
  for (int h = 0; h < kGroups; ++h) {
    for (int i = 0; i < Count; ++i) {
      rhs[h][i] = _mm256_loadu_pd(b[i] + 4 * h);
      dv[h][i] = _mm256_setzero_pd();
    }
  }
  const __m256d step = _mm256_set1_pd(m.step);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    __m256d g[kGroups][Count];
    for (int i = 0; i < Count; ++i) {
      for (int h = 0; h < kGroups; ++h) {
        __m256d sum = zero;
        for (int j = 0; j < Count; ++j) sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(m.gram[i][j]), dv[h][j]));
        g[h][i] = _mm256_sub_pd(sum, rhs[h][i]);
      }
    }
    for (int h = 0; h < kGroups; ++h) {
      for (int i = 0; i < Count; ++i) {
        dv[h][i] = _mm256_min_pd(_mm256_max_pd(_mm256_sub_pd(dv[h][i], _mm256_mul_pd(step, g[h][i])), zero), one);
      }
    }
  }
  for (int h = 0; h < kGroups; ++h) {
    for (int i = 0; i < kMaxInks; ++i) _mm256_storeu_pd(d[i] + 4 * h, i < Count ? dv[h][i] : zero);
  }
}

#endif

}  // namespace

void InkModel::densities(const float colour[3], double d[5]) const {
  double y[3];
  double b[kMaxInks] = {};
  logColour(*this, colour, y, b);
  for (int i = 0; i < kMaxInks; ++i) d[i] = 0.0;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    double g[kMaxInks];
    for (int i = 0; i < count; ++i) {
      double sum = 0.0;
      for (int j = 0; j < count; ++j) sum += gram[i][j] * d[j];
      g[i] = sum - b[i];
    }
    for (int i = 0; i < count; ++i) {
      const double v = d[i] - step * g[i];
      d[i] = v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0;
    }
  }
}

void InkModel::densitiesOfMany(const float colours[kSolveLanes][3], double d[5][kSolveLanes]) const {
#if defined(__AVX2__)
  double b[kMaxInks][kSolveLanes] = {};
  for (int lane = 0; lane < kSolveLanes; ++lane) {
    double y[3];
    double one[kMaxInks] = {};
    logColour(*this, colours[lane], y, one);
    for (int i = 0; i < kMaxInks; ++i) b[i][lane] = one[i];
  }
  switch (count) {
    case 2: solveLanes<2>(*this, b, d); break;
    case 3: solveLanes<3>(*this, b, d); break;
    case 4: solveLanes<4>(*this, b, d); break;
    default: solveLanes<5>(*this, b, d); break;
  }
#else
  for (int lane = 0; lane < kSolveLanes; ++lane) {
    double one[kMaxInks];
    densities(colours[lane], one);
    for (int i = 0; i < kMaxInks; ++i) d[i][lane] = one[i];
  }
#endif
}

void InkModel::overprint(const double d[5], float rgb[3]) const {
  for (int c = 0; c < 3; ++c) {
    double sum = 0.0;
    for (int i = 0; i < count; ++i) sum += d[i] * absorption[i][c];
    rgb[c] = static_cast<float>(decodeUnit(std::min(std::exp(sum), 1.0)));
  }
}

namespace {

constexpr const char* kInkKeys[kMaxInks] = {"ink1", "ink2", "ink3", "ink4", "ink5"};

class ColorSeparationNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    std::array<core::Color, kMaxInks> inks;
    for (int i = 0; i < kMaxInks; ++i) inks[static_cast<std::size_t>(i)] = std::get<core::Color>(ctx.param(kInkKeys[i]));
    const InkModel model = InkModel::from(static_cast<int>(std::clamp(std::get<long long>(ctx.param("count")), -1000LL, 1000LL)), inks);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int k = src->desc.channels;
    std::optional<core::ImageBuffer> preview = makeOutputImage(ctx, descriptor(), src->desc);
    if (!preview) return;
    core::ImageDesc plateDesc = src->desc;
    plateDesc.channels = 4;
    plateDesc.extra1 = 1;
    std::array<std::optional<core::ImageBuffer>, kMaxInks> plates;
    for (auto& plate : plates) {
      plate = makeOutputImage(ctx, descriptor(), plateDesc);
      if (!plate) return;
    }
    forEachOutputTile(ctx, *preview, [&](const TileSpan& tile) {
      const float* in = src->tiles[tile.index]->data;
      float* plateData[kMaxInks];
      for (int i = 0; i < kMaxInks; ++i) {
        core::Tile* t = plates[static_cast<std::size_t>(i)]->mutableTile(tile.tx, tile.ty);
        plateData[i] = t->mutableData();
      }
      for (int y = 0; y < tile.rows; ++y) {
        for (int x0 = 0; x0 < tile.columns; x0 += kSolveLanes) {
          const int lanes = std::min(kSolveLanes, tile.columns - x0);
          float colours[kSolveLanes][3] = {};
          for (int lane = 0; lane < lanes; ++lane) {
            const float* p = in + tileOffset(x0 + lane, y, k);
            colours[lane][0] = p[0];
            colours[lane][1] = k >= 2 ? p[1] : 0.0f;
            colours[lane][2] = k >= 3 ? p[2] : 0.0f;
          }
          double d[kMaxInks][kSolveLanes];
          model.densitiesOfMany(colours, d);
          for (int lane = 0; lane < lanes; ++lane) {
            const int x = x0 + lane;
            const double pixel[kMaxInks] = {d[0][lane], d[1][lane], d[2][lane], d[3][lane], d[4][lane]};
            float rgb[3];
            model.overprint(pixel, rgb);
            float* out = tile.out + tileOffset(x, y, k);
            for (int c = 0; c < std::min(k, 3); ++c) out[c] = rgb[c];
            if (k == 4) out[3] = in[tileOffset(x, y, k) + 3];
            for (int i = 0; i < kMaxInks; ++i) {
              const float density = static_cast<float>(pixel[i]);
              float* plate = plateData[i] + tileOffset(x, y, 4);
              plate[0] = plate[1] = plate[2] = density;
              plate[3] = 1.0f;
            }
          }
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*preview));
    for (int i = 0; i < kMaxInks; ++i) setImageOutput(ctx, descriptor(), i + 1, std::move(*plates[static_cast<std::size_t>(i)]));
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerColorSeparationNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.color.separation";
  d.displayName = "Farbseparation";
  d.category = "Color";
  d.description =
      "Zerlegt das Bild in bis zu 5 Druckfarben und liefert für jede eine Graustufen-Dichtekarte, direkt als "
      "Druckplatte nutzbar. Die Vorschau zeigt die simulierte Überlagerung.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"preview", types.image.id, false}};
  for (int i = 1; i <= kMaxInks; ++i) d.outputs.push_back({"plate" + std::to_string(i), types.image.id, false});
  auto ink = [](int i, core::Color colour) {
    return runtime::ParamSpec{.key = kInkKeys[i - 1], .label = "Farbe " + std::to_string(i),
                              .kind = runtime::ParamKind::Color, .defaultValue = colour, .uiHint = "colorwheel"};
  };
  d.params = {
      {.key = "count", .label = "Anzahl", .kind = runtime::ParamKind::Int, .defaultValue = 3LL,
       .min = runtime::ParamValue{2LL}, .max = runtime::ParamValue{5LL}, .uiHint = "spinbox"},
      ink(1, {0.05f, 0.3f, 0.7f, 1.0f}),
      ink(2, {0.8f, 0.08f, 0.12f, 1.0f}),
      ink(3, {0.9f, 0.75f, 0.05f, 1.0f}),
      ink(4, {0.1f, 0.55f, 0.25f, 1.0f}),
      ink(5, {0.35f, 0.12f, 0.55f, 1.0f}),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ColorSeparationNode>(d));
}

}  // namespace velto::nodes::detail
