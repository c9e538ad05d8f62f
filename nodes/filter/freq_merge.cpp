// velto.freq.merge: puts a low band and a grey-centred high band back
// together pixel by pixel, the inverse of the frequency split for the same
// grey basis. Alpha and channels past the third come from the low band;
// where the high band is missing (smaller, fewer channels) the neutral grey
// stands in, so those samples keep the low band.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/dense_image.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/filter/freq_gray_basis.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kGrayBasis = "grayBasis";

// One row of N-channel pixels: detail from `high` (H channels, H = 0 where it
// has none) or the grey merged into the first C′ channels of low.
template <int N, int H, bool Srgb>
void mergeRow(const float* __restrict low, const float* __restrict high, float* __restrict out, std::size_t columns,
              const std::array<float, 4>& grey) {
  constexpr int colour = N < 3 ? N : 3;
  for (std::size_t x = 0; x < columns; ++x) {
#pragma GCC unroll 4
    for (int c = 0; c < N; ++c) {
      const std::size_t k = x * N + static_cast<std::size_t>(c);
      if (c >= colour) {
        out[k] = low[k];
        continue;
      }
      float h = grey[static_cast<std::size_t>(c)];
      if constexpr (H > 0) {
        if (c < H) h = high[x * H + static_cast<std::size_t>(c)];
      }
      if constexpr (Srgb) {
        out[k] = frequencyDecodeClamped(frequencyEncode(low[k]) + frequencyEncode(h) - 0.5f);
      } else {
        out[k] = low[k] + (h - 0.5f);
      }
    }
  }
}

class FreqMergeNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long basis = std::get<long long>(ctx.param(kGrayBasis));
    const core::ImageBuffer* low = requireImageInput(ctx, descriptor(), 0);
    if (!low) return;
    const core::ImageBuffer* high = imageInput(ctx, 1);
    if (high != nullptr && !isUsableImage(*high)) high = nullptr;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), low->desc);
    if (!out) return;
    const int n = low->desc.channels;
    std::array<float, 4> grey{0.5f, 0.5f, 0.5f, 0.5f};
    if (basis == 1) std::fill_n(grey.begin(), colourChannelCount(n), kSrgbNeutralGrey);
    const int hc = high != nullptr ? high->desc.channels : 0;
    const int hw = high != nullptr ? high->desc.width : 0;
    const int hh = high != nullptr ? high->desc.height : 0;

    withChannelCount(n, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      withChannelCount(hc, [&](auto highChannels) {
        constexpr int H = decltype(highChannels)::value;
        const auto body = [&](auto srgb) {
          constexpr bool Srgb = decltype(srgb)::value;
          forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
            const float* in = low->tiles[tile.index]->data;
            // The high band's tile at the same place, and how many of this
            // tile's columns and rows it covers.
            const bool inside = high != nullptr && tile.x0 < hw && tile.y0 < hh;
            const float* hi = inside ? high->tile(tile.tx, tile.ty)->data : nullptr;
            const int hiColumns = inside ? std::min(tile.columns, hw - tile.x0) : 0;
            const int hiRows = inside ? std::min(tile.rows, hh - tile.y0) : 0;
            for (int y = 0; y < tile.rows; ++y) {
              const float* l = in + tileOffset(0, y, N);
              float* o = tile.out + tileOffset(0, y, N);
              const auto covered = static_cast<std::size_t>(y < hiRows ? hiColumns : 0);
              if (covered > 0) mergeRow<N, H, Srgb>(l, hi + tileOffset(0, y, H), o, covered, grey);
              mergeRow<N, 0, Srgb>(l + covered * N, nullptr, o + covered * N,
                                   static_cast<std::size_t>(tile.columns) - covered, grey);
            }
          });
        };
        if (basis == 1) {
          body(std::true_type());
        } else {
          body(std::false_type());
        }
      });
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerFreqMergeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.freq.merge";
  d.displayName = "Frequenzvereinigung";
  d.category = "Frequency";
  d.description =
      "Setzt die Tiefpass- (low) und die auf Mittelgrau liegende Hochpasskomponente (high) aus Frequency Split "
      "wieder pixelweise zu einem Bild zusammen (Ergebnis = low + high − 0.5). Bei unverändertem high ist das "
      "Ergebnis exakt das Originalbild. Alpha kommt unverändert von low (deckend wie beim Original).";
  d.version = {0, 2, 0};
  d.inputs = {{"low", types.image.id, false}, {"high", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {{.key = std::string(kGrayBasis), .label = "Neutralgrau", .kind = runtime::ParamKind::Enum,
               .defaultValue = 0LL, .enumLabels = {"Linear (bit-exakt)", "Photoshop (sRGB)"}}};
  return registry.registerNode(d, runtime::makeNodeFactory<FreqMergeNode>(d));
}

}  // namespace velto::nodes::detail
