// velto.filter.curvemask: a mask from one coordinate of each pixel's colour
// (hue, saturation or brightness in one of six cylindrical spaces) mapped
// through a user curve. The hue curve is closed at the 0°/360° seam.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "nodes/basic/curve_table.h"
#include "nodes/common/color_space_param.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/grading/color_pixels.h"
#include "nodes/grading/grading_params.h"
#include "nodes/grading/grading_point_node.h"
#include "nodes/grading/hue_seam.h"
#include "nodes/grading/hue_space.h"
#include "nodes/grading/qualifier_masks.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

std::vector<float> curveMaskGpuWords(ColorSpaceConverter const& converter, std::int32_t axis, bool hue, bool invert) {
  auto bits = [](std::int32_t v) { return std::bit_cast<float>(v); };
  std::vector<float> words(42, 0.0f);
  words[0] = bits(static_cast<std::int32_t>(converter.space));
  words[1] = bits(converter.settings.gammaEncoded ? 1 : 0);
  for (std::size_t i = 0; i < 9; ++i) {
    words[4 + i] = converter.forwardF[i];
    words[13 + i] = converter.inverseF[i];
  }
  if (converter.cam16) {
    Cam16ViewingState const& c = *converter.cam16;
    words[22] = static_cast<float>(c.fl);
    words[23] = static_cast<float>(c.nbb);
    words[24] = static_cast<float>(c.z);
    words[25] = static_cast<float>(c.c);
    words[26] = static_cast<float>(c.nc);
    words[27] = static_cast<float>(c.aw);
    words[28] = static_cast<float>(c.flRoot4);
    words[29] = static_cast<float>(c.chromaFactor);
  }
  words[30] = bits(axis);
  words[31] = bits(hue ? 1 : 0);
  words[32] = bits(invert ? 1 : 0);
  words[33] = bits(static_cast<std::int32_t>(kCurveTableSize));
  ColorSpaceInfo const& info = colorSpaceInfo(converter.space);
  for (std::size_t i = 0; i < 3; ++i) {
    words[34 + i] = info.rangeMin[i];
    words[38 + i] = info.rangeMax[i];
  }
  return words;
}

namespace {

// The mask table, the converter and the coordinate one evaluation reads.
struct CurveMaskPlan {
  std::vector<float> table;
  ColorSpaceConverter converter;
  ColorSpaceInfo const* info;
  std::int32_t axis = 2;
  bool hue = false;
  bool invert = false;

  explicit CurveMaskPlan(runtime::EvalContext const& ctx)
      : converter(hueSpaceOfChoice(std::get<long long>(ctx.param("colorSpace"))), gradingColorSettings()),
        info(&colorSpaceInfo(converter.space)) {
    auto const channel = static_cast<std::int32_t>(static_cast<std::uint32_t>(
        static_cast<unsigned long long>(std::get<long long>(ctx.param("channel")))));
    table = sampleCurveTable(std::get<core::Curve>(ctx.param("curve")));
    invert = std::get<bool>(ctx.param("invert"));
    if (channel >= 3) {
      // The raw coordinate; a stored value past the three coordinates reads the last.
      axis = channel - 3 > 2 ? 2 : channel - 3;
    } else {
      std::int32_t const index =
          channel == 0 ? info->hueChannel : (channel == 1 ? info->chromaChannel : info->lightnessChannel);
      axis = index >= 0 ? index : (channel < 0 ? 0 : channel);
      hue = channel == 0;
    }
    // The closure compares the ends' own values (a mask curve has no diagonal
    // to measure against).
    if (hue) coupleHueSeam(table.data(), table.size(), 0.0f);
  }

  // The mask value of one colour. NaN and infinite coordinates read the ends
  // of the table: NaN the first entry, never an index of its own.
  float operator()(ColorTriple const& c) const {
    float k[3] = {0.0f, 0.0f, 0.0f};
    converter.fromLinearRgb(c.data(), k);
    ColorTriple const u = normalizeCoords(*info, k);
    float v = u[static_cast<std::size_t>(axis)];
    if (hue) v -= std::floor(v);
    v = v > 0.0f ? v : 0.0f;
    float m = lookupCurveTable(table.data(), table.size(), v);
    m = m > 0.0f ? (m < 1.0f ? m : 1.0f) : 0.0f;
    return invert ? 1.0f - m : m;
  }
};

class CurveMaskNode final : public GradingGpuPointNode {
 public:
  using GradingGpuPointNode::GradingGpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    CurveMaskPlan const plan(ctx);
    core::ImageBuffer const* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      constexpr int M = N < 3 ? N : 3;
      if constexpr (N >= 1) {
        forEachOutputTile(ctx, *out, [&](TileSpan const& tile) {
          float const* in = src->tiles[tile.index]->data;
          auto const columns = static_cast<std::size_t>(tile.columns);
          for (int y = 0; y < tile.rows; ++y) {
            float const* __restrict from = in + tileOffset(0, y, N);
            float* __restrict to = tile.out + tileOffset(0, y, N);
            for (std::size_t x = 0; x < columns; ++x) {
              float const m = plan(readColor<N>(from + x * N));
#pragma GCC unroll 3
              for (int c = 0; c < M; ++c) to[x * N + c] = m;
              if constexpr (N == 4) to[x * N + 3] = from[x * N + 3];
            }
          }
        });
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    if (ctx.gpuBackend() == nullptr) return false;
    std::optional<ImageShape> const shape = usableImageShape(ctx.input(0));
    if (!shape || shape->channels < 3) return false;
    CurveMaskPlan const plan(ctx);
    std::vector<float> const words = curveMaskGpuWords(plan.converter, plan.axis, plan.hue, plan.invert);
    return runGpuNodeKernel(ctx, descriptor(), "velto.filter.curvemask", words, nullptr, 0, plan.table.data(),
                            plan.table.size());
  }
};

}  // namespace

bool registerCurveMaskNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.curvemask";
  d.displayName = "Kurvenmaske";
  d.category = "Filter";
  d.description =
      "Erzeugt eine Maske aus einer Kurve über Farbton, Sättigung oder Helligkeit (Standard: HSP, die "
      "wahrgenommene Helligkeit P). Die Kurve ordnet jedem Wert den Maskenwert zu; die Farbtonkurve ist an der "
      "Naht 0°/360° geschlossen. Die Diagonale ergibt eine Luminanzmaske.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"mask", types.image.id, false}};
  d.params = {
      makeColorSpaceParam("colorSpace", "Farbraum", kHueSpaceChoices.data(), kHueSpaceChoices.size(), 3),
      enumParam("channel", "Koordinate", 2, {"Farbton", "Sättigung", "Helligkeit"}),
      {.key = "curve", .label = "Kurve", .kind = runtime::ParamKind::Curve, .defaultValue = core::Curve()},
      {.key = "invert", .label = "Invertieren", .kind = runtime::ParamKind::Bool, .defaultValue = false},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<CurveMaskNode>(d));
}

}  // namespace velto::nodes::detail
