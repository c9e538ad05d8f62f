// velto.filter.technicolor: the early dye-transfer print processes. Each pixel
// is separated into dye amounts by a bounded least-squares fit in log
// transmittance against the process's dyes (three-strip cyan, magenta, yellow,
// or two-strip red-orange and blue-green) and printed again as the product of
// the dye transmittances; one grey plate per dye comes out besides.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <variant>

#include "core/color/srgb_transfer.h"
#include "nodes/common/hsv.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/film/film_print.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Splits each pixel into two or three dye amounts and rebuilds its colour from them. evaluate
// reads the settings, makes one DyeBasis for the chosen process and allocates the preview and
// three plates before any tile is written. printTile then takes each pixel through purifyDyes,
// sRGB encoding, logarithm, solveDyeAmounts and recombination, writing preview and plates
// together. The basis and settings are only read during the tile loop. The fit works on
// sRGB-encoded values, not linear light, so dyes and pixels must go through the same encoding.
constexpr int kSolverSteps = 64;
constexpr double kLn10 = 2.302585092994046;
constexpr double kLogFloor = -6.907755231484687;  // ln(0.001)

// The dyes of one process in log transmittance, with the Gram matrix and the
// step of the projected gradient descent.
struct DyeBasis {
  int count = 3;
  double dye[3][3] = {};  // dye i, component c
  double gram[3][3] = {};
  double step = 0.0;
};

double encodeDouble(double u) { return u <= 0.0031308 ? 12.92 * u : 1.055 * std::pow(u, 1.0 / 2.4) - 0.055; }

DyeBasis makeDyeBasis(long long process) {
  static constexpr float kThreeStrip[3][3] = {{0.05f, 0.55f, 0.65f}, {0.75f, 0.05f, 0.45f}, {0.9f, 0.8f, 0.05f}};
  static constexpr float kTwoStrip[2][3] = {{0.8f, 0.2f, 0.08f}, {0.05f, 0.45f, 0.55f}};
  DyeBasis basis;
  // Any process value other than 0 selects the two-strip dyes.
  basis.count = process == 0 ? 3 : 2;
  for (int i = 0; i < basis.count; ++i) {
    for (int c = 0; c < 3; ++c) {
      const double u = process == 0 ? kThreeStrip[i][c] : kTwoStrip[i][c];
      // Linear 0.05 encodes to about 0.248, whose logarithm is about −1.395. The clamp keeps every
      // entry finite, between ln(0.001) and 0.
      basis.dye[i][c] = std::log(std::clamp(encodeDouble(u), 0.001, 1.0));
    }
  }
  double norm = 0.0;
  for (int i = 0; i < basis.count; ++i) {
    for (int j = 0; j < basis.count; ++j) {
      double dot = 0.0;
      for (int c = 0; c < 3; ++c) dot += basis.dye[i][c] * basis.dye[j][c];
      basis.gram[i][j] = dot;
      norm += dot * dot;
    }
  }
  // The Frobenius norm is never below the Gram matrix's largest eigenvalue, so a step of its
  // inverse cannot make the descent diverge. A vanishing norm gives step 0, which leaves every
  // amount at 0 instead of dividing by zero.
  norm = std::sqrt(norm);
  basis.step = norm <= 1e-12 ? 0.0 : 1.0 / norm;
  return basis;
}

// Raises the saturation of the clamped colour by (1 + cleanliness).
void purifyDyes(float rgb[3], float cleanliness) {
  // At cleanliness 1 a saturation of 0.4 becomes 0.8, and 0.6 stops at 1; hue and value are passed
  // on as they are.
  const Hsv hsv = hsvFromRgb(rgb[0], rgb[1], rgb[2]);
  // A saturation of 0 gives the grey of the clamped colour's value.
  rgbFromHsv(hsv.h, clampToUnit(hsv.s * (1.0f + cleanliness)), hsv.v, rgb[0], rgb[1], rgb[2]);
}

// The dye amounts of one pixel's log transmittance: 64 projected gradient
// steps from 0, each amount kept in [0, 1].
template <int Dyes>
void solveDyeAmounts(const DyeBasis& basis, const double logT[3], double x[3]) {
  double m[Dyes];
  for (int i = 0; i < Dyes; ++i) {
    // The pixel's projection onto each dye does not change during the descent, so it is computed
    // once; the loop then needs only the small Gram matrix.
    m[i] = basis.dye[i][0] * logT[0] + basis.dye[i][1] * logT[1] + basis.dye[i][2] * logT[2];
    x[i] = 0.0;
  }
  for (int step = 0; step < kSolverSteps; ++step) {
    // The whole gradient is computed before any amount moves; updating in place would make the
    // iteration depend on the order of the dyes.
    double gradient[Dyes];
    for (int i = 0; i < Dyes; ++i) {
      double g = -m[i];
      for (int j = 0; j < Dyes; ++j) g += basis.gram[i][j] * x[j];
      gradient[i] = g;
    }
    for (int i = 0; i < Dyes; ++i) {
      const double next = x[i] - basis.step * gradient[i];
      // Limiting at every step, not only at the end, lets the remaining dyes make up for one that
      // has hit its bound.
      x[i] = next < 0.0 ? 0.0 : (next > 1.0 ? 1.0 : next);
    }
  }
}

struct TechnicolorSettings {
  float cleanliness = 0.0f;
  double dyeDensity = 1.0;
  double blackMatrix = 0.0;
};

template <int Dyes, int N>
void printTile(const DyeBasis& basis, const TechnicolorSettings& s, const TileSpan& tile, const float* in,
               float* const plates[3]) {
  constexpr int C = N < 3 ? N : 3;
  for (int y = 0; y < tile.rows; ++y) {
    for (int x = 0; x < tile.columns; ++x) {
      const std::size_t at = tileOffset(x, y, N);
      float rgb[3] = {in[at], N >= 2 ? in[at + 1] : 0.0f, N >= 3 ? in[at + 2] : 0.0f};
      if (s.cleanliness != 0.0f) purifyDyes(rgb, s.cleanliness);
      double encoded[3];
      double logT[3];
      for (int c = 0; c < 3; ++c) {
        encoded[c] = static_cast<double>(encodeSrgbMirrored(rgb[c]));
        // NaN takes the floor, like every value too dark to measure.
        logT[c] = encoded[c] >= 0.001 ? std::log(std::min(encoded[c], 1.0)) : kLogFloor;
      }
      double amount[3] = {0.0, 0.0, 0.0};
      solveDyeAmounts<Dyes>(basis, logT, amount);
      if (s.dyeDensity != 1.0) {
        // Scaling after the fit may push amounts past 1: 0.8 at density 1.5 becomes 1.2, and the
        // plates carry that value too.
        for (int i = 0; i < Dyes; ++i) amount[i] *= s.dyeDensity;
      }
      double k = 0.0;
      if (s.blackMatrix != 0.0) {
        // A NaN luma counts as the floor, as in the separation above.
        double luma = 0.2126 * encoded[0] + 0.7152 * encoded[1] + 0.0722 * encoded[2];
        luma = luma > 0.001 ? luma : 0.001;
        const double l10 = std::log10(luma);
        const double d = l10 > 0.0 ? 0.0 : std::min(-l10, 3.0);
        // Adds neutral density in step with darkness: an encoded luma of 0.1 gives d = 1, and a
        // black matrix of 0.5 then gives k ≈ −1.151, so each channel is multiplied by about 0.316.
        k = -s.blackMatrix * d * kLn10;
      }
      float* preview = tile.out + at;
      for (int c = 0; c < C; ++c) {
        // Adding logarithms multiplies transmittances. Without dye or black the sum is 0 and the
        // print is white.
        double t = k;
        for (int i = 0; i < Dyes; ++i) t += amount[i] * basis.dye[i][c];
        const float u = static_cast<float>(std::min(std::exp(t), 1.0));
        preview[c] = decodeSrgbMirrored(u);
      }
      if constexpr (N == 4) preview[3] = in[at + 3];
      // Plates have four channels whatever N is, so the offset into them can differ from the one
      // used for the image.
      const std::size_t plateAt = tileOffset(x, y, 4);
      for (int i = 0; i < 3; ++i) {
        // In two-strip the third plate is still written, as opaque black, so its samples are
        // defined.
        const float a = i < Dyes ? static_cast<float>(amount[i]) : 0.0f;
        float* p = plates[i] + plateAt;
        p[0] = a;
        p[1] = a;
        p[2] = a;
        p[3] = 1.0f;
      }
    }
  }
}

class TechnicolorNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long process = std::get<long long>(ctx.param("process"));
    TechnicolorSettings s;
    s.cleanliness = static_cast<float>(std::get<double>(ctx.param("cleanliness")));
    s.dyeDensity = std::get<double>(ctx.param("dyeDensity"));
    s.blackMatrix = std::get<double>(ctx.param("blackMatrix"));
    const DyeBasis basis = makeDyeBasis(process);

    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> preview = makeOutputImage(ctx, descriptor(), src->desc);
    if (!preview) return;
    core::ImageDesc plateDesc = src->desc;
    plateDesc.channels = 4;
    plateDesc.extra1 = 1;  // marks a plate image
    std::optional<core::ImageBuffer> plates[3];
    for (auto& plate : plates) {
      plate = makeOutputImage(ctx, descriptor(), plateDesc);
      // If one plate fails, no output is set, so the preview never appears without its plates.
      if (!plate) return;
    }

    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        forEachOutputTile(ctx, *preview, [&](const TileSpan& tile) {
          float* plateTiles[3];
          for (int i = 0; i < 3; ++i) plateTiles[i] = plates[i]->mutableTile(tile.tx, tile.ty)->mutableData();
          const float* in = src->tiles[tile.index]->data;
          if (basis.count == 3) {
            printTile<3, N>(basis, s, tile, in, plateTiles);
          } else {
            printTile<2, N>(basis, s, tile, in, plateTiles);
          }
        });
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*preview));
    for (int i = 0; i < 3; ++i) setImageOutput(ctx, descriptor(), i + 1, std::move(*plates[i]));
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerTechnicolorNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = filmPrintDescriptor(
      types, "velto.filter.technicolor", "Technicolor", "Filter",
      "Emuliert die frühen Technicolor-Druckverfahren „3-Strip“ (Cyan, Magenta, Gelb) und „2-Strip“ (ohne echtes "
      "Blau). „Farbstoffreinheit“, „Farbstoffdichte“ und „Schwarz-Matrix“ feilen am Ergebnis.");
  d.outputs = {{"preview", types.image.id, false},
               {"plate1", types.image.id, false},
               {"plate2", types.image.id, false},
               {"plate3", types.image.id, false}};
  // Process index 0 must stay three-strip, because makeDyeBasis tests for that value.
  d.params = {
      filmPrintEnum("process", "Prozess", {"3-Strip (Cyan/Magenta/Gelb)", "2-Strip (Rot-Orange/Blau-Grün)"}),
      adjustSlider("cleanliness", "Farbstoffreinheit", 0.0, 0.0, 2.0),
      adjustSlider("dyeDensity", "Farbstoffdichte", 1.0, 0.0, 2.0),
      adjustSlider("blackMatrix", "Schwarz-Matrix", 0.0, 0.0, 1.0),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<TechnicolorNode>(d));
}

}  // namespace velto::nodes::detail
