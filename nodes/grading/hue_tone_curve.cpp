// velto.adjust.huetonecurve: a tone curve on the lightness of the colours whose
// hue lies in a band (centre, half width, soft zone in degrees) of one of six
// hue-based colour spaces; hue and chroma stay. A second output carries the
// band as a mask.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "nodes/basic/curve_table.h"
#include "nodes/basic/rgb_curves.h"
#include "nodes/common/color_space_param.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/grading/color_pixels.h"
#include "nodes/grading/grading_params.h"
#include "nodes/grading/hue_space.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

struct HueToneSettings {
  std::uint32_t colorSpace = 3;
  float center = 0.0f;
  float range = 30.0f;
  float soft = 30.0f;
  float minChroma = 0.03f;
  core::Curve tone;

  static HueToneSettings read(const runtime::EvalContext& ctx) {
    HueToneSettings s;
    s.colorSpace = hueSpaceOfChoice(std::get<long long>(ctx.param("colorSpace")));
    s.center = static_cast<float>(std::get<double>(ctx.param("center")));
    s.range = static_cast<float>(std::get<double>(ctx.param("range")));
    s.soft = static_cast<float>(std::get<double>(ctx.param("soft")));
    s.minChroma = static_cast<float>(std::get<double>(ctx.param("minChroma")));
    s.tone = std::get<core::Curve>(ctx.param("tone"));
    return s;
  }
};

// The band weight and, when the curve is not the identity, the toned colour of
// one pixel.
struct HueTonePixel {
  const HueToneSettings* s;
  const float* table;  // null for the identity curve
  const ColorSpaceConverter* converter;
  const ColorSpaceInfo* info;

  float weight(const ColorTriple& u) const {
    const float h = u[static_cast<std::size_t>(info->hueChannel)] * 360.0f;
    // The remainder of a distance below 360 is the distance itself (fmod is
    // exact): only others take the division.
    float d = std::fabs(h - s->center);
    if (!(d < 360.0f)) d = std::fmod(d, 360.0f);
    if (d > 180.0f) d = 360.0f - d;
    float w;
    if (s->soft > 0.0f) {
      const float t = clampUnit((d - s->range) / s->soft);
      w = 1.0f - t * t * (3.0f - 2.0f * t);
    } else {
      w = d <= s->range ? 1.0f : 0.0f;
    }
    if (s->minChroma > 0.0f) w *= clampUnit(u[static_cast<std::size_t>(info->chromaChannel)] / s->minChroma);
    return w;
  }

  // The coordinates in the space of the colour with normalised coordinates u
  // and band weight w once the curve has moved its lightness; false when it
  // stays.
  bool tonedCoords(ColorTriple u, float w, ColorTriple& k) const {
    if (!(w > 0.0f)) return false;
    const auto li = static_cast<std::size_t>(info->lightnessChannel);
    const float l = u[li];
    const float x = clampUnit(l);
    const float l1 = l + w * (lookupCurveTable(table, kCurveTableSize, x) - x);
    if (l1 == l) return false;
    u[li] = l1;
    k = denormalizeCoords(*info, u);
    return true;
  }
};

// A tile's rows: each row's colours converted into the space together, then
// weighed (and toned) pixel by pixel, the toned colours converted back
// together.
template <int N, bool Tone>
void hueToneTile(const HueTonePixel& pixel, const TileSpan& tile, const float* in, float* out) {
  constexpr int M = N < 3 ? N : 3;
  const auto columns = static_cast<std::size_t>(tile.columns);
  float colours[core::kTileSize * 3];
  // Zeroed: a space index the converter does not know writes nothing.
  float coords[core::kTileSize * 3] = {};
  // The toned pixels' coordinates and their colours, which keep the input
  // where the converter writes nothing, as the pixel's own conversion does.
  float tonedCoords[core::kTileSize * 3];
  float toned[core::kTileSize * 3];
  std::uint16_t tonedAt[core::kTileSize];
  for (int y = 0; y < tile.rows; ++y) {
    const float* from = in + tileOffset(0, y, N);
    float* band = tile.out + tileOffset(0, y, N);
    float* to = Tone ? out + tileOffset(0, y, N) : nullptr;
    for (std::size_t x = 0; x < columns; ++x) {
      const ColorTriple c = readColor<N>(from + x * N);
      for (std::size_t k = 0; k < 3; ++k) colours[x * 3 + k] = c[k];
    }
    pixel.converter->fromLinearRgbRow(colours, coords, columns);
    std::size_t tonedCount = 0;
    for (std::size_t x = 0; x < columns; ++x) {
      const float* p = from + x * N;
      const ColorTriple u = normalizeCoords(*pixel.info, coords + x * 3);
      const float w = pixel.weight(u);
      for (int c = 0; c < M; ++c) band[x * N + c] = w;
      if constexpr (N == 4) band[x * N + 3] = p[3];
      if constexpr (Tone) {
        ColorTriple k{};
        if (pixel.tonedCoords(u, w, k)) {
          std::copy(k.begin(), k.end(), tonedCoords + tonedCount * 3);
          std::copy(colours + x * 3, colours + x * 3 + 3, toned + tonedCount * 3);
          tonedAt[tonedCount++] = static_cast<std::uint16_t>(x);
        } else {
          writeColor<N>({colours[x * 3], colours[x * 3 + 1], colours[x * 3 + 2]}, p, to + x * N);
        }
      }
    }
    if constexpr (Tone) {
      pixel.converter->toLinearRgbRow(tonedCoords, toned, tonedCount);
      for (std::size_t j = 0; j < tonedCount; ++j) {
        const std::size_t x = tonedAt[j];
        writeColor<N>({toned[j * 3], toned[j * 3 + 1], toned[j * 3 + 2]}, from + x * N, to + x * N);
      }
    }
  }
}

class HueToneCurveNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const HueToneSettings s = HueToneSettings::read(ctx);
    const bool tone = !isIdentityCurve(s.tone);
    const std::vector<float> table = sampleCurveTable(s.tone);
    const ColorSpaceConverter converter(s.colorSpace, gradingColorSettings());
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out;
    if (tone) {
      out = makeOutputImage(ctx, descriptor(), src->desc);
      if (!out) return;
    }
    // The band's loop writes every sample inside the image (and zeroes the
    // tiles of a cancelled run it skipped), so its tiles need no zero fill.
    std::optional<core::ImageBuffer> band = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!band) return;
    const HueTonePixel pixel{&s, tone ? table.data() : nullptr, &converter, &colorSpaceInfo(s.colorSpace)};
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        forEachOutputTile(ctx, *band, [&](const TileSpan& tile) {
          const float* in = src->tiles[tile.index]->data;
          if (tone) {
            hueToneTile<N, true>(pixel, tile, in, out->mutableTile(tile.tx, tile.ty)->mutableData());
          } else {
            hueToneTile<N, false>(pixel, tile, in, nullptr);
          }
        });
      }
    });
    if (tone) {
      setImageOutput(ctx, descriptor(), 0, std::move(*out));
    } else {
      ctx.setOutput(0, core::Value(ctx.input(0)));
    }
    setImageOutput(ctx, descriptor(), 1, std::move(*band));
  }

  // The kernel's word block would carry the converter's state, whose layout no
  // backend has fixed yet, so the node always runs on the CPU.
  bool supportsGpu() const override { return true; }
  bool evaluateGpu(runtime::EvalContext&) override { return false; }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerHueToneCurveNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.adjust.huetonecurve";
  d.displayName = "Farbton-Tonkurve";
  d.category = "Adjust";
  d.description =
      "Tonkurve auf der Helligkeit, die nur in einem Farbtonbereich wirkt (Hue-P): Zentrum, Bereich und "
      "Weich-Zone des Farbtons in Grad. Himmel abdunkeln, Grün aufhellen, ohne Haut und übrige Farben "
      "anzufassen. Farbton und Sättigung bleiben, die Diagonale lässt das Bild unverändert. Zweiter Ausgang: das "
      "Farbtonband als Maske.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}, {"band", types.image.id, false}};
  d.params = {
      makeColorSpaceParam("colorSpace", "Farbraum", kHueSpaceChoices.data(), kHueSpaceChoices.size(), 3),
      gradingSlider("center", "Farbton Zentrum", 0.0, 0.0, 360.0, "°"),
      gradingSlider("range", "Bereich ±", 30.0, 0.0, 180.0, "°"),
      gradingSlider("soft", "Weich-Zone", 30.0, 0.0, 180.0, "°"),
      gradingSlider("minChroma", "Mindest-Sättigung", 0.03, 0.0, 0.5),
      gradingCurve("tone", "Tonkurve", "lumcurve"),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<HueToneCurveNode>(d));
}

}  // namespace velto::nodes::detail
