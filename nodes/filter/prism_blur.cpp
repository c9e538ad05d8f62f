// velto.filter.prismblur: prismatic dispersion. The colour is split into 3 to
// 16 spectral bands from red through green to blue; each band is sampled at a
// position shifted along a direction by its own amount (linearly along an
// angle, or radially away from a centre), optionally smeared along the same
// direction, projected onto its band colour, and the bands are recombined
// through the inverse of their colour Gram matrix. An intensity mixes the
// result with the source; channels past the third are copied.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/param_view.h"
#include "nodes/filter/prism_bands.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// These strings key the parameters for registration, evaluate and margin alike, so all three must
// use the same constants.
constexpr std::string_view kMode = "mode";
constexpr std::string_view kAngle = "angle";
constexpr std::string_view kCenterX = "centerX";
constexpr std::string_view kCenterY = "centerY";
constexpr std::string_view kDispersion = "dispersion";
constexpr std::string_view kBands = "bands";
constexpr std::string_view kBlur = "blur";
constexpr std::string_view kIntensity = "intensity";

// Caps the smear at 2 × 256 + 1 = 513 samples per band and pixel.
constexpr int kMaxSmear = 256;
// Shifts beyond this reach past any image; they are held to it so the margin
// stays an int.
constexpr double kMaxShift = 1e8;

// round(blur × scale × 0.5), halves away from zero, held to [0, 256]; 0 for
// a value that is not a number.
int smearRadius(double blur, double scale) {
  // At scale 1 a blur of 5 gives 2.5 and so radius 3, while 0.9 gives 0.45 and so no smear. The
  // cap is applied before the cast, so even an infinite value converts within int range; NaN fails
  // the comparison.
  const double b = std::round(blur * scale * 0.5);
  return b > 0.0 ? static_cast<int>(std::min(b, static_cast<double>(kMaxSmear))) : 0;
}

// Reads samples straight from the source tiles.
struct TileReader {
  // Borrowed: the image must outlive the reader. across is the number of tiles in one row of the
  // grid, which is stored row by row.
  const core::ImageBuffer* image;
  int channels;
  int across;

  // The shifts and masks are tied to tiles of 256 × 256 pixels. At x = 300, y = 10 they pick tile
  // column 1, row 0 and the pixel (44, 10) inside it. Nothing is bounds-checked here: the caller
  // must pass coordinates inside the image, as bilinear does after clamping.
  const float* at(int x, int y) const {
    const auto& tile = image->tiles[static_cast<std::size_t>((y >> 8) * across + (x >> 8))];
    return tile->data + (static_cast<std::size_t>(y & 255) * core::kTileSize + static_cast<std::size_t>(x & 255)) *
                            static_cast<std::size_t>(channels);
  }
};

// Bilinear samples of the three colour samples at (sx, sy), clamped to the
// image; channel k reads min(k, channels − 1). A position that is not a
// number reads the first pixel.
inline void bilinear(const TileReader& r, int w, int h, double sx, double sy, double* out) {
  if (sx > w - 1) sx = w - 1;
  // Written as a negated test so that NaN, which passes the upper limit untouched, lands on 0
  // together with the negatives before the cast to int.
  if (!(sx >= 0.0)) sx = 0.0;
  if (sy > h - 1) sy = h - 1;
  if (!(sy >= 0.0)) sy = 0.0;
  const int x0 = static_cast<int>(std::floor(sx));
  const int y0 = static_cast<int>(std::floor(sy));
  // In the last column or row the neighbour is the pixel itself, so the blend returns the edge
  // value instead of reading outside.
  const int x1 = std::min(x0 + 1, w - 1);
  const int y1 = std::min(y0 + 1, h - 1);
  const double fx = sx - x0;
  const double fy = sy - y0;
  const float* p00 = r.at(x0, y0);
  const float* p10 = r.at(x1, y0);
  const float* p01 = r.at(x0, y1);
  const float* p11 = r.at(x1, y1);
  for (int k = 0; k < 3; ++k) {
    // A one-channel image yields three equal samples, so the band projection always has three
    // values to work on.
    const int c = std::min(k, r.channels - 1);
    const double top = std::fma(static_cast<double>(p10[c]), fx, static_cast<double>(p00[c]) * (1.0 - fx));
    const double bottom = std::fma(static_cast<double>(p11[c]), fx, static_cast<double>(p01[c]) * (1.0 - fx));
    out[k] = std::fma(bottom, fy, top * (1.0 - fy));
  }
}

// evaluate and margin derive the shift and the smear from the same parameters and scale; a change
// to the reach of the sampling in one has to be carried into the other.
class PrismBlurNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long mode = std::get<long long>(ctx.param(kMode));
    const long long bandCount = std::get<long long>(ctx.param(kBands));
    const double angle = std::get<double>(ctx.param(kAngle));
    const double centerX = std::get<double>(ctx.param(kCenterX));
    const double centerY = std::get<double>(ctx.param(kCenterY));
    const double dispersion = std::get<double>(ctx.param(kDispersion));
    const double blur = std::get<double>(ctx.param(kBlur));
    const double intensity = std::get<double>(ctx.param(kIntensity));
    // With no shift and no smear, or no share of the result, the input value is handed on as it is
    // and no buffer is made. margin repeats this condition.
    if ((blur <= 0.0 && dispersion <= 0.0) || intensity <= 0.0) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    // Three is the least count that works: two bands would be pure red and pure blue, leaving
    // green without weight and the Gram matrix singular.
    const int n = static_cast<int>(std::clamp(bandCount, 3LL, 16LL));
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    const int channels = src->desc.channels;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    // Without tiles there is nothing to sample, and the loop below dereferences source tiles, so
    // the fresh output is delivered as it stands.
    if (!imageHasTiles(*src)) {
      setImageOutput(ctx, descriptor(), 0, std::move(*out));
      return;
    }
    const PrismBands bands = prismBands(n);
    const double s = static_cast<double>(ctx.renderScale());
    // Pixel distances follow the render scale, so a reduced preview shows the same relative
    // spread. D is the full distance between the red and the blue band; each of them moves by half
    // of it.
    const double D = std::clamp(dispersion * s, -kMaxShift, kMaxShift);
    const int B = smearRadius(blur, s);
    const double theta = angle * 3.141592653589793 / 180.0;
    const double sinT = std::sin(theta);
    const double cosT = std::cos(theta);
    const double cx = centerX * w;
    const double cy = centerY * h;
    // Distance that counts as full shift in radial mode. For 300 × 400 it is 250, so a pixel 125
    // away from the centre gets f = 0.5; with the centre in a corner, f approaches 2 at the
    // opposite one.
    const double halfDiagonal = 0.5 * std::sqrt(static_cast<double>(w) * w + static_cast<double>(h) * h);
    const double smearScale = 1.0 / (2.0 * B + 1.0);
    const TileReader reader{src, channels, src->tilesAcross()};
    const auto& M = bands.inverseGram;

    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      // The output is made from the source's description, so one tile index and one sample offset
      // serve both images.
      const float* in = src->tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        for (int x = 0; x < tile.columns; ++x) {
          const double px = tile.x0 + x;
          const double py = tile.y0 + y;
          double ux = cosT;
          double uy = sinT;
          double f = 1.0;
          if (mode == 1) {
            const double dx = px - cx;
            const double dy = py - cy;
            const double rho = std::sqrt(dx * dx + dy * dy);
            // At the centre itself no direction exists. A zero vector avoids the division by zero
            // and makes each band and smear step read the pixel's own position.
            ux = rho > 1e-6 ? dx / rho : 0.0;
            uy = rho > 1e-6 ? dy / rho : 0.0;
            f = halfDiagonal > 1e-6 ? rho / halfDiagonal : 0.0;
          }
          double S[3] = {0.0, 0.0, 0.0};
          for (int i = 0; i < n; ++i) {
            // The minus sign makes red read ahead along the direction and blue behind. With D = 20
            // in linear mode, red (offset −0.5) samples at +10 and blue at −10, so red content
            // appears moved backwards and blue forwards.
            const double a = D * bands.offsets[static_cast<std::size_t>(i)] * (-f);
            double colour[3];
            if (B == 0) {
              bilinear(reader, w, h, px + a * ux, py + a * uy, colour);
              for (double& v : colour) v = static_cast<float>(v);
            } else {
              double sum[3] = {0.0, 0.0, 0.0};
              // The direction has unit length, so k steps one pixel at a time, centred on the
              // band's shifted position. Unlike the shift, the smear is not multiplied by f and
              // keeps its length across a radial image.
              for (int k = -B; k <= B; ++k) {
                double sample[3];
                bilinear(reader, w, h, px + (a + k) * ux, py + (a + k) * uy, sample);
                for (int c = 0; c < 3; ++c) sum[c] += static_cast<float>(sample[c]);
              }
              for (int c = 0; c < 3; ++c) colour[c] = sum[c] * smearScale;
            }
            const auto& wt = bands.weights[static_cast<std::size_t>(i)];
            const double wr = wt[0];
            const double wg = wt[1];
            const double wb = wt[2];
            // Projects the colour onto the band's weight w, then adds w times that value to S. If
            // all bands see the same colour c, S ends up as the Gram matrix times c, which the
            // inverse below turns back into c.
            const double projection = std::fma(wb, colour[2], std::fma(wr, colour[0], wg * colour[1]));
            S[0] = std::fma(projection, wr, S[0]);
            S[1] = std::fma(projection, wg, S[1]);
            S[2] = std::fma(projection, wb, S[2]);
          }
          const std::size_t k = tileOffset(x, y, channels);
          for (int c = 0; c < std::min(channels, 3); ++c) {
            const auto& m = M[static_cast<std::size_t>(c)];
            // One row of the inverse times S. With three bands the weights are the unit vectors
            // and the matrix is the identity, so each channel is simply its own shifted sample.
            // With more bands the inverse has negative entries, and results may leave the source's
            // range; they are not clamped.
            const double result = std::fma(m[2], S[2], std::fma(m[0], S[0], m[1] * S[1]));
            const auto source = static_cast<double>(in[k + static_cast<std::size_t>(c)]);
            tile.out[k + static_cast<std::size_t>(c)] = static_cast<float>(std::fma(intensity, result - source, source));
          }
          // Taken from the unshifted pixel, so alpha keeps its shape while the colours spread.
          for (int c = 3; c < channels; ++c) tile.out[k + static_cast<std::size_t>(c)] = in[k + static_cast<std::size_t>(c)];
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  // The largest band shift, the smear and one pixel for the bilinear
  // neighbour; none in radial mode, where the shift grows over the image.
  std::optional<int> margin(const runtime::ParamView& view) const override {
    const double dispersion = viewDouble(view, kDispersion);
    const double blur = viewDouble(view, kBlur);
    if ((blur <= 0.0 && dispersion <= 0.0) || viewDouble(view, kIntensity) <= 0.0) return 0;
    if (viewInt(view, kMode) == 1) return std::nullopt;
    const double s = static_cast<double>(view.scale);
    // Half the dispersion, because offsets end at ±0.5. Dispersion 20 and blur 5 at scale 1 give
    // 10 + 3 + 1 = 14. A NaN shift fails the test below and counts as 0.
    const double shift = std::ceil(std::min(std::fabs(dispersion * s * 0.5), kMaxShift));
    return (shift >= 0.0 ? static_cast<int>(shift) : 0) + smearRadius(blur, s) + 1;
  }
};

}  // namespace

// Builds the weights as overlapping ramps, sums their outer products into the Gram matrix and
// inverts that through its cofactors. n = 1 would divide by zero in t.
PrismBands prismBands(int n) {
  PrismBands b;
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / (n - 1);
    std::array<float, 3> w{};
    // Each band blends two neighbouring primaries with weights adding up to 1: t = 0.25 gives
    // (0.5, 0.5, 0) and t = 0.75 gives (0, 0.5, 0.5).
    if (t <= 0.5) {
      w = {static_cast<float>(1.0 - 2.0 * t), static_cast<float>(2.0 * t), 0.0f};
    } else {
      const double d = t - 0.5;
      w = {0.0f, static_cast<float>(1.0 - 2.0 * d), static_cast<float>(2.0 * d)};
    }
    b.weights.push_back(w);
    b.offsets.push_back(t - 0.5);
  }
  std::array<std::array<double, 3>, 3> m{};
  for (const auto& w : b.weights) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        m[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] =
            std::fma(static_cast<double>(w[static_cast<std::size_t>(r)]), static_cast<double>(w[static_cast<std::size_t>(c)]),
                     m[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]);
      }
    }
  }
  // Signed determinant of the 2 × 2 matrix left without row r and column c; for r = 1 the rows
  // kept are 0 and 2.
  const auto cofactor = [&](int r, int c) {
    const auto at = [&](int i, int j) { return m[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]; };
    const int r0 = r == 0 ? 1 : 0;
    const int r1 = r == 2 ? 1 : 2;
    const int c0 = c == 0 ? 1 : 0;
    const int c1 = c == 2 ? 1 : 2;
    const double minor = at(r0, c0) * at(r1, c1) - at(r0, c1) * at(r1, c0);
    return (r + c) % 2 == 0 ? minor : -minor;
  };
  const double det = m[0][0] * cofactor(0, 0) + m[0][1] * cofactor(0, 1) + m[0][2] * cofactor(0, 2);
  // For a near-zero determinant the division is skipped and the inverse keeps its zeros.
  if (std::fabs(det) > 1e-12) {
    for (int r = 0; r < 3; ++r) {
      // The swapped indices transpose the cofactors, as the inverse requires.
      for (int c = 0; c < 3; ++c) b.inverseGram[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = cofactor(c, r) / det;
    }
  }
  return b;
}

bool registerPrismBlurNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.prismblur";
  d.displayName = "Prismadispersion";
  d.category = "Filter";
  d.description =
      "Zerlegt das Bild in Spektralbänder und verschiebt jedes Band anders: linear entlang eines Winkels oder radial "
      "vom Zentrum weg. Ergibt eine Prismen- oder Objektiv-Farbaufspaltung mit frei wählbarer Bänderzahl.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // Kinds must match what evaluate extracts: Float is read as double, Int and Enum as long long,
  // and std::get throws on another type. The order of the mode labels matters too, since evaluate
  // and margin take index 1 as radial.
  d.params = {
      {.key = std::string(kMode), .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Linear", "Radial"}},
      {.key = std::string(kAngle), .label = "Winkel", .kind = runtime::ParamKind::Float, .defaultValue = 0.0,
       .min = -180.0, .max = 180.0, .uiHint = "angle"},
      {.key = std::string(kCenterX), .label = "Zentrum X", .kind = runtime::ParamKind::Float, .defaultValue = 0.5,
       .min = 0.0, .max = 1.0, .uiHint = "slider"},
      {.key = std::string(kCenterY), .label = "Zentrum Y", .kind = runtime::ParamKind::Float, .defaultValue = 0.5,
       .min = 0.0, .max = 1.0, .uiHint = "slider"},
      {.key = std::string(kDispersion), .label = "Dispersion", .kind = runtime::ParamKind::Float,
       .defaultValue = 20.0, .min = 0.0, .max = 200.0, .uiHint = "slider"},
      {.key = std::string(kBands), .label = "Bänder", .kind = runtime::ParamKind::Int, .defaultValue = 8LL,
       .min = 3LL, .max = 16LL, .uiHint = "spinbox"},
      {.key = std::string(kBlur), .label = "Weichzeichnung", .kind = runtime::ParamKind::Float, .defaultValue = 0.0,
       .min = 0.0, .max = 50.0, .uiHint = "slider"},
      {.key = std::string(kIntensity), .label = "Stärke", .kind = runtime::ParamKind::Float, .defaultValue = 1.0,
       .min = 0.0, .max = 1.0, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<PrismBlurNode>(d));
}

}  // namespace velto::nodes::detail
