// velto.filter.chromakey: a green-, blue- or custom-screen picture keyed by
// colour difference into an RGBA image whose alpha is the matte, the matte
// again as a grey image, and the screen's colour cast removed from the
// foreground. An optional garbage matte removes areas, also when inverted.
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/color.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/mask/keyer_math.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// One tile: pixels of N channels keyed on screen channel S with reference
// rule Max; `keep` holds the garbage matte's factor (1 − g) of each column
// of the current row, refilled per row when there is a garbage matte. Each
// row goes through planes (colour, alpha, keyed alpha), so that the keying
// loop runs over whole vectors of pixels.
// chromaKeyPixel, the garbage factor, the spill and the keyed alpha of the
// eight pixels from x of a row's planes, lane by lane the pixel's operations
// (its selects as lane selects, which pick the same operand). The screen
// channel's plane gets the colour with the spill taken out.
template <int S, bool Max>
inline void keyLanes(const ChromaKeySettings& k, float (&colour)[3][core::kTileSize],
                     const float (&alpha)[core::kTileSize], const float (&keep)[core::kTileSize],
                     float (&keyed)[core::kTileSize], std::size_t x) {
  constexpr int kOther1 = (S + 1) % 3;
  constexpr int kOther2 = (S + 2) % 3;
  using core::FloatLanes;
  const FloatLanes a = core::loadLanes(colour[kOther1] + x);
  const FloatLanes b = core::loadLanes(colour[kOther2] + x);
  const FloatLanes screen = core::loadLanes(colour[S] + x);
  FloatLanes reference;
  if constexpr (Max) {
    reference = a > b ? a : b;
  } else {
    reference = (a + b) * 0.5f;
  }
  const FloatLanes d = screen - reference;
  const FloatLanes t = d / k.strength - k.tolerance;
  const FloatLanes key = k.softness > 0.0f ? fallingSmoothstepLanes(t / k.softness) : (t > 0.0f ? 0.0f : 1.0f);
  const FloatLanes m = clippedMatteLanes(key, k.clip, k.invert) * core::loadLanes(keep + x);
  core::storeLanes(colour[S] + x, screen - k.spill * (d > 0.0f ? d : 0.0f));
  core::storeLanes(keyed + x, core::loadLanes(alpha + x) * m);
}

template <int N, int S, bool Max>
void chromaKeyTile(const ChromaKeySettings& settings, const core::ImageBuffer& src, const core::ImageBuffer* garbage,
                   const TileSpan& tile, float* matteOut) {
  const ChromaKeySettings k = settings;
  const float* in = src.tiles[tile.index]->data;
  alignas(32) float keep[core::kTileSize];
  for (float& v : keep) v = 1.0f;
  alignas(32) float colour[3][core::kTileSize];
  alignas(32) float alpha[core::kTileSize];
  alignas(32) float keyed[core::kTileSize];
  const auto columns = static_cast<std::size_t>(tile.columns);
  const std::size_t padded = (columns + core::kFloatLanes - 1) / core::kFloatLanes * core::kFloatLanes;
  for (std::size_t x = columns; x < padded; ++x) {
    colour[0][x] = 0.0f;
    colour[1][x] = 0.0f;
    colour[2][x] = 0.0f;
    alpha[x] = 0.0f;
  }
  for (int y = 0; y < tile.rows; ++y) {
    if (garbage != nullptr) {
      for (std::size_t x = 0; x < columns; ++x) {
        keep[x] = 1.0f - maskSampleClamped(*garbage, tile.x0 + static_cast<int>(x), tile.y0 + y);
      }
    }
    const float* __restrict from = in + tileOffset(0, y, N);
    for (std::size_t x = 0; x < columns; ++x) {
      const float* p = from + x * N;
      colour[0][x] = p[0];
      colour[1][x] = N > 1 ? p[N > 1 ? 1 : 0] : p[0];
      colour[2][x] = N > 2 ? p[N > 2 ? 2 : 0] : p[0];
      alpha[x] = N >= 4 ? p[N >= 4 ? 3 : 0] : 1.0f;
    }
    // The padding past the row's last pixel is keyed along and never written.
    for (std::size_t x = 0; x < padded; x += core::kFloatLanes) {
      keyLanes<S, Max>(k, colour, alpha, keep, keyed, x);
    }
    float* __restrict to = tile.out + tileOffset(0, y, 4);
    float* __restrict matte = matteOut + tileOffset(0, y, 4);
    for (std::size_t x = 0; x < columns; ++x) {
      const float a = keyed[x];
      to[x * 4] = colour[0][x];
      to[x * 4 + 1] = colour[1][x];
      to[x * 4 + 2] = colour[2][x];
      to[x * 4 + 3] = a;
      matte[x * 4] = a;
      matte[x * 4 + 1] = a;
      matte[x * 4 + 2] = a;
      matte[x * 4 + 3] = 1.0f;
    }
  }
}

// The screen channel and reference rule as constants of the tile loop.
template <int N, class Body>
void withScreen(const ChromaKeySettings& k, Body&& body) {
  const auto rule = [&](auto screen) {
    if (k.useMaximum) {
      body(screen, std::true_type());
    } else {
      body(screen, std::false_type());
    }
  };
  switch (k.screen) {
    case 0: rule(std::integral_constant<int, 0>()); break;
    case 2: rule(std::integral_constant<int, 2>()); break;
    default: rule(std::integral_constant<int, 1>()); break;
  }
}

class ChromaKeyNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long screen = std::get<long long>(ctx.param("screen"));
    const long long spillMethod = std::get<long long>(ctx.param("spillMethod"));
    const core::Color key = std::get<core::Color>(ctx.param("keyColor"));
    const bool invert = std::get<bool>(ctx.param("invert"));
    const auto real = [&ctx](const char* name) { return static_cast<float>(std::get<double>(ctx.param(name))); };
    const ChromaKeySettings k =
        ChromaKeySettings::from(screen, key, spillMethod != 0, real("tolerance"), real("softness"),
                                real("clipBlack"), real("clipWhite"), real("spill"), invert);

    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const core::ImageBuffer* garbage = usableOptionalImage(ctx, 1);
    core::ImageDesc imageDesc = src->desc;
    imageDesc.channels = 4;
    core::ImageDesc matteDesc;
    matteDesc.width = src->desc.width;
    matteDesc.height = src->desc.height;
    matteDesc.channels = 4;
    // Both outputs get every sample of every pixel inside the image (nothing
    // for an image without channels, whose outputs stay zero).
    const core::TileFill fill = src->desc.channels >= 1 ? core::TileFill::ForOverwrite : core::TileFill::Zeroed;
    std::optional<core::ImageBuffer> out = makeImageLike(ctx, descriptor(), imageDesc, src, fill);
    if (!out) return;
    std::optional<core::ImageBuffer> matte = makeImageLike(ctx, descriptor(), matteDesc, src, fill);
    if (!matte) return;
    // The loop zeroes the image's tiles a cancelled run skipped; the matte's
    // are zeroed after it from the same record.
    const std::size_t tileCount = matte->tiles.size();
    const std::unique_ptr<bool[]> reached(new bool[tileCount]());

    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        withScreen<N>(k, [&](auto screen, auto maximum) {
          constexpr int S = decltype(screen)::value;
          constexpr bool Max = decltype(maximum)::value;
          forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
            if (tile.index < tileCount) reached[tile.index] = true;
            float* matteTile = matte->mutableTile(tile.tx, tile.ty)->mutableData();
            chromaKeyTile<N, S, Max>(k, *src, garbage, tile, matteTile);
          });
        });
      }
    });
    zeroTilesNotReached(*matte, reached.get());
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
    setImageOutput(ctx, descriptor(), 1, std::move(*matte));
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerChromaKeyNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.chromakey";
  d.displayName = "Chroma-Keyer";
  d.category = "Filter";
  d.description =
      "Setzt aus einem Green-/Bluescreen-Bild eine Alpha-Matte per Differenzkeying (Screen-Kanal minus "
      "Mittelwert/Maximum der übrigen Kanäle, siehe chromakey_node) und unterdrückt den Farbstich (Spill) im "
      "Vordergrund.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}, {"garbage", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}, {"matte", types.image.id, false}};
  const auto real = [](const char* key, const char* label, double value, double min, double max, const char* hint) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value,
                              .min = min, .max = max, .uiHint = hint};
  };
  d.params = {
      {.key = "screen", .label = "Screen-Farbe", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Grün", "Blau", "Benutzerdefinierte Farbe"}},
      {.key = "keyColor", .label = "Key-Farbe", .kind = runtime::ParamKind::Color,
       .defaultValue = core::Color{0.05f, 0.65f, 0.12f, 1.0f}, .uiHint = "colorwheel"},
      real("tolerance", "Toleranz", 0.1, 0.0, 1.5, "slider"),
      real("softness", "Weiche Kante", 0.15, 0.0, 1.5, "slider"),
      real("clipBlack", "Matte Schwarzpunkt", 0.0, 0.0, 1.0, "range"),
      real("clipWhite", "Matte Weißpunkt", 1.0, 0.0, 1.0, "slider"),
      real("spill", "Farbsaum-Unterdrückung", 0.5, 0.0, 1.0, "slider"),
      {.key = "spillMethod", .label = "Farbsaum-Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Durchschnitt", "Maximum"}},
      {.key = "invert", .label = "Invertieren", .kind = runtime::ParamKind::Bool, .defaultValue = false},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ChromaKeyNode>(d));
}

}  // namespace velto::nodes::detail
