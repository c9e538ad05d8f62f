// velto.color.refmatch: matches an image's colours to a reference image. The
// dominant colours of both are paired and the image is moved towards its
// partners by a radial-basis warp in OKLab, with skin, region and grey-axis
// anchors; the same warp also comes out as a LUT, the pairs as the JSON the
// chroma warp reads, and the mean colour difference of the pairs before and
// after.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/color/color_pairs.h"
#include "core/color/color_space.h"
#include "core/color/gamut_mapper.h"
#include "core/color/reference_match.h"
#include "core/color/srgb_transfer.h"
#include "core/compute_context.h"
#include "core/lut3d.h"
#include "core/messages.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/value_output.h"
#include "nodes/grading/grading_params.h"
#include "nodes/grading/map_image.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The values are positions in the descriptor's input list, so their order must stay that of
// d.inputs in registerRefMatchNode; an entry inserted in one alone would make evaluate read the
// wrong image.
enum Input : int {
  kImage,
  kReference,
  kSkinMask,
  kReferenceSkinMask,
  kRegionMask1,
  kReferenceRegionMask1,
  kRegionMask2,
  kReferenceRegionMask2,
};

// The image on an input when it has pixels to read, else null.
const core::ImageBuffer* usableInput(const runtime::EvalContext& ctx, int index) {
  // An input with nothing connected and one whose image is not usable both end as null, so callers
  // need a single test for "not there".
  const core::ImageBuffer* image = imageInput(ctx, index);
  return image != nullptr && isUsableImage(*image) ? image : nullptr;
}

// F(p, w) = p + w · (the warp's displacement at p); the identity for an empty
// warp or strength 0.
ColorTriple moveColor(const ColorPairWarp& warp, const ColorTriple& p, float w) {
  // w scales the displacement, not the colour: at w = 0.5 a colour goes half of its way, at 0 it
  // stays where it is.
  const ColorTriple d = warp.displacement(p.data());
  return {p[0] + w * d[0], p[1] + w * d[1], p[2] + w * d[2]};
}

// Turns the index of the "lutSize" option into points per axis. Index 1 and every index outside 0
// to 2 give 33, so an odd stored value still yields a valid size.
int lutSizeOf(long long choice) {
  if (choice == 0) return 17;
  if (choice == 2) return 65;
  return 33;
}

// The warp on the sRGB-encoded grid of n points per axis, red fastest. Each
// point depends on its own colour only, so the grid's rows (one green and
// blue each) are spread over the workers.
core::Lut3d bakeWarpLut(core::ComputeContext& ctx, const ColorPairWarp& warp, int n, bool gamutMap) {
  // Converter and mapper are built once here and shared by all workers, which only read them.
  const ColorSpaceConverter oklab(6, ColorSpaceSettings{});
  const GamutMapper mapper = makeWarpGamutMapper();
  std::vector<float> axis(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Dividing by n - 1 puts the first point exactly on 0 and the last on 1; for n = 17, point 8
    // is 8 / 16 = 0.5. n must be at least 2, which lutSizeOf ensures.
    const float v = static_cast<float>(i) / static_cast<float>(n - 1);
    // The grid is even in encoded values but the warp starts from linear light, so each axis value
    // is decoded by the sRGB curve: 0.5 becomes about 0.214. Decoding per axis keeps pow out of
    // the loop over all points.
    axis[static_cast<std::size_t>(i)] = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
  }
  core::Lut3d lut;
  lut.size = n;
  const auto side = static_cast<std::size_t>(n);
  // Sized in full before the workers start: each then writes only its own rows, and no
  // reallocation moves the data under them.
  lut.data.resize(side * side * side * 3);
  ctx.parallelFor(side * side, [&](std::size_t begin, std::size_t end) {
    for (std::size_t row = begin; row < end; ++row) {
      // Row number = green + blue x side. For n = 33, row 70 has green index 70 % 33 = 4 and blue
      // index 70 / 33 = 2, and its first float lies at 70 x 33 x 3 = 6930.
      const float green = axis[row % side];
      const float blue = axis[row / side];
      float* out = lut.data.data() + row * side * 3;
      for (std::size_t r = 0; r < side; ++r) {
        const float rgb[3] = {axis[r], green, blue};
        ColorTriple lab{};
        oklab.fromLinearRgb(rgb, lab.data());
        // Full weight, as a LUT knows colours but no pixel positions: the skin mask cannot limit
        // it.
        const ColorTriple moved = moveColor(warp, lab, 1.0f);
        ColorTriple back{};
        oklab.toLinearRgb(moved.data(), back.data());
        // Colours already inside the cube skip the mapper. With gamutMap off, colours outside it
        // go to the encoder as they are.
        if (gamutMap && colorLeavesUnitCube(back)) back = mapper.mapPixel(back.data());
        for (float c : back) *out++ = encodeSrgbMirrored(c);
      }
    }
  });
  return lut;
}

// Mean CIEDE2000 between each enabled, non-anchor pair's (moved) source and
// its target; 0 without such pairs.
double meanPairDifference(const std::vector<ColorPair>& pairs, const ColorPairWarp* warp) {
  double sum = 0.0;
  int count = 0;
  for (const ColorPair& p : pairs) {
    // Anchors and switched-off pairs count neither in the sum nor in the divisor: differences of 4
    // and 8 beside one anchor average to 6.
    if (!p.on || p.anchor) continue;
    // A null warp measures the pairs as they stand, the "before" value; otherwise the source is
    // moved first, at full weight whatever the mask says.
    const ColorTriple source = warp ? moveColor(*warp, p.source, 1.0f) : p.source;
    sum += colorDifferenceDe2000(source.data(), p.target.data());
    ++count;
  }
  return count > 0 ? sum / count : 0.0;
}

// Adds no state of its own. Each evaluation settles the pairs, builds one warp from them and
// derives the image, the LUT and the "after" difference from that same warp, so these outputs
// agree with each other.
class RefMatchNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), kImage);
    if (!image) return;
    // Checked before the pairs are read, so the node asks for a reference even when stored pairs
    // make matching unnecessary.
    const core::ImageBuffer* reference = usableInput(ctx, kReference);
    if (reference == nullptr) {
      ctx.setError(core::localizedMessage("Es ist kein Referenzbild verbunden", "No reference image is connected"));
      return;
    }
    const core::ImageBuffer* skinMask = usableInput(ctx, kSkinMask);

    std::vector<ColorPair> pairs = parseColorPairs(std::get<std::string>(ctx.param("pairs")));
    // Stored pairs take precedence: the images are matched only when the parameter yields none,
    // and until then count, skinMode, protectNeutral and the region masks have no effect.
    if (pairs.empty()) {
      ReferenceMatchParams match;
      match.count = static_cast<std::int32_t>(std::get<long long>(ctx.param("count")));
      match.skinMode = static_cast<std::int32_t>(std::get<long long>(ctx.param("skinMode")));
      match.protectNeutral = std::get<bool>(ctx.param("protectNeutral"));
      match.exclusionDistance = 0.07f;
      // Both entries are always present; a region input without a usable image leaves a null in
      // its place.
      const std::vector<RegionMaskPair> regions = {
          {usableInput(ctx, kRegionMask1), usableInput(ctx, kReferenceRegionMask1)},
          {usableInput(ctx, kRegionMask2), usableInput(ctx, kReferenceRegionMask2)},
      };
      pairs = matchReferenceColors(*image, *reference, skinMask, usableInput(ctx, kReferenceSkinMask), match, regions)
                  .pairs;
    }

    ColorPairWarpOptions options;
    options.range = static_cast<float>(std::get<double>(ctx.param("range")));
    options.lightnessBinding = static_cast<float>(std::get<double>(ctx.param("lightnessBinding")));
    options.smoothing = static_cast<float>(std::get<double>(ctx.param("smoothing")));
    options.strength = static_cast<float>(std::get<double>(ctx.param("strength")));
    const bool gamutMap = std::get<bool>(ctx.param("gamutMap"));
    const long long scope = std::get<long long>(ctx.param("scope"));
    const int lutSize = lutSizeOf(std::get<long long>(ctx.param("lutSize")));
    // The options must be complete before this point. The warp has to outlive the mapping below,
    // whose lambda holds it by reference.
    const ColorPairWarp warp(pairs, options);
    // Dropped pairs only cause a warning; the evaluation goes on with the warp as built.
    if (warp.droppedPairs > 0) ctx.addWarning(colorPairLimitWarning(warp.droppedPairs));

    // Scope 1 without a usable skin mask passes the same null as scope 0.
    const core::ImageBuffer* mask = scope == 1 ? skinMask : nullptr;
    core::ImageBuffer out = mapImageOklab(
        ctx, *image, mask, gamutMap, [&warp](const ColorTriple& lab, float w) { return moveColor(warp, lab, w); });
    setImageOutput(ctx, descriptor(), 0, std::move(out));
    setTypedOutput(ctx, descriptor(), 1, bakeWarpLut(ctx, warp, lutSize, gamutMap));
    setTypedOutput(ctx, descriptor(), 2, formatColorPairsJson(pairs));
    // Same pairs without and with the warp, so the two numbers compare directly.
    setTypedOutput(ctx, descriptor(), 3, meanPairDifference(pairs, nullptr));
    setTypedOutput(ctx, descriptor(), 4, meanPairDifference(pairs, &warp));
  }
};

}  // namespace

// The keys and kinds below are a contract with evaluate: it looks parameters up by key and reads
// them with std::get, which throws on another type. Enum values arrive as long long option
// indices.
bool registerRefMatchNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.color.refmatch";
  d.displayName = "An Referenzbild angleichen";
  d.category = "Color";
  d.description =
      "Gleicht ein Bild an ein Referenzbild an: die dominanten Farben beider Bilder werden in OKLab zu Farbpaaren "
      "gepaart und glatt verformt. Haut aus der KI-Hautmaske bleibt als Anker stehen oder übernimmt die Haut "
      "eines Referenzporträts. Liefert Bild, dieselbe Verformung als LUT, die Paarliste (für ChromaWarp) und den "
      "mittleren Farbabstand der Paare vorher/nachher.";
  d.version = {0, 1, 0};
  const core::TypeId image = types.image.id;
  d.inputs = {{"image", image, false},         {"reference", image, false},
              {"skinMask", image, true},       {"referenceSkinMask", image, true},
              {"regionMask1", image, true},    {"referenceRegionMask1", image, true},
              {"regionMask2", image, true},    {"referenceRegionMask2", image, true}};
  // evaluate sets outputs by the bare numbers 0 to 4, so this order and the type of each entry
  // must match those calls.
  d.outputs = {{"image", image, false},
               {"lut", types.lut.id, false},
               {"pairs", types.text.id, false},
               {"deltaEBefore", types.scalar.id, false},
               {"deltaEAfter", types.scalar.id, false}};
  // The order of the enum labels carries meaning: scope is compared with 1, and lutSizeOf maps
  // index 0, 1 and 2 to the sizes its labels show.
  d.params = {
      gradingText("pairs", "Farbpaare", "colorpairs:propose"),
      {.key = "count", .label = "Anzahl Paare", .kind = runtime::ParamKind::Int, .defaultValue = 6LL, .min = 2LL,
       .max = 12LL, .uiHint = "slider"},
      {.key = "skinMode", .label = "Haut", .kind = runtime::ParamKind::Enum, .defaultValue = 1LL,
       .enumLabels = {"Keine Sonderbehandlung", "Haut fixieren (Anker)", "Haut der Referenz übernehmen"}},
      gradingCheckbox("protectNeutral", "Grauachse schützen", true),
      {.key = "scope", .label = "Wirkungsbereich", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Gesamtes Bild", "Nur Hautmaske"}},
      gradingSlider("strength", "Stärke", 1.0, 0.0, 1.0),
      gradingSlider("range", "Reichweite", 0.3, 0.05, 1.0),
      gradingSlider("lightnessBinding", "Helligkeitsbindung", 0.6, 0.0, 1.5),
      gradingSlider("smoothing", "Glättung", 0.0, 0.0, 1.0),
      gradingCheckbox("gamutMap", "Gamut begrenzen", true),
      {.key = "lutSize", .label = "LUT-Größe", .kind = runtime::ParamKind::Enum, .defaultValue = 1LL,
       .enumLabels = {"17", "33", "65"}},
  };
  // The pairs come from the colours of both images as a whole; matching a part alone could find
  // other pairs and so another warp.
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  return registry.registerNode(d, runtime::makeNodeFactory<RefMatchNode>(d));
}

}  // namespace velto::nodes::detail
