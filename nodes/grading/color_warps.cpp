// The colour warps: velto.color.chromawarp bends OKLab along colour pairs with
// a radial-basis field; velto.color.polargrid bends a chroma plane (OKLab,
// CIE Lab, Y'CbCr or HSP) with a polar or rectangular grid; velto.color.slgrid
// bends signed chroma against lightness around one hue axis. All three run
// through the per-pixel colour mapping with an optional mask.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/color/color_grid.h"
#include "core/color/color_pairs.h"
#include "core/color/color_space.h"
#include "core/color/srgb_transfer.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/param_view.h"
#include "nodes/grading/grading_params.h"
#include "nodes/grading/grid_planes.h"
#include "nodes/grading/map_image.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

// Pinned nodes are skipped whatever offset they hold, and nodes past the end of `fix` count as
// free. A grid without points is neutral.
bool isNeutralColorGrid(const ColorGrid& grid) {
  for (std::size_t i = 0; i < grid.pts.size(); ++i) {
    const bool pinned = i < grid.fix.size() && grid.fix[i] != 0;
    if (!pinned && (std::fabs(grid.pts[i][0]) > 1e-6f || std::fabs(grid.pts[i][1]) > 1e-6f)) return false;
  }
  return true;
}

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kDegToRad = kPi / 180.0f;
constexpr float kRadToDeg = 180.0f / kPi;

// std::get throws std::bad_variant_access when the parameter does not hold a double, so the key
// must belong to a float parameter of the node's descriptor.
float paramFloat(const runtime::EvalContext& ctx, const char* key) {
  return static_cast<float>(std::get<double>(ctx.param(key)));
}

// ---- Chroma warp ------------------------------------------------------------------

class ChromaWarpNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const std::string pairsText = std::get<std::string>(ctx.param("pairs"));
    ColorPairWarpOptions options;
    options.range = paramFloat(ctx, "range");
    options.lightnessBinding = paramFloat(ctx, "lightnessBinding");
    options.smoothing = paramFloat(ctx, "smoothing");
    options.strength = paramFloat(ctx, "strength");
    const bool gamutMap = std::get<bool>(ctx.param("gamutMap"));
    const ColorPairWarp warp(parseColorPairs(pairsText), options);
    // The warning comes before the pass-through test, so dropped pairs are reported even at
    // strength 0.
    if (warp.droppedPairs > 0) ctx.addWarning(colorPairLimitWarning(warp.droppedPairs));
    // Without centres or strength the input value is handed on as it is, which skips the OKLab
    // round trip and also the image check below.
    if (warp.centres.empty() || warp.strength == 0.0f) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    core::ImageBuffer out = mapImageOklab(ctx, *src, imageInput(ctx, 1), gamutMap,
                                          [&warp](const ColorTriple& lab, float m) -> ColorTriple {
                                            // The displacement is looked up at the unmodified
                                            // colour and then scaled by m: at 0 the colour stays,
                                            // at 0.5 it moves half way. Lightness is displaced
                                            // along with a and b.
                                            const ColorTriple d = warp.displacement(lab.data());
                                            return {lab[0] + m * d[0], lab[1] + m * d[1], lab[2] + m * d[2]};
                                          });
    setImageOutput(ctx, descriptor(), 0, std::move(out));
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

// ---- Polar grid -------------------------------------------------------------------

enum class GridPlane { Oklab = 0, CieLab = 1, YCbCr = 2, Hsp = 3 };

// The converters of the four planes and the way into and out of each.
struct PolarGridPlanes {
  // toPlane and fromPlane are inverses and must keep the same scale factors. A warp between them
  // changes u and v only; `kept` carries lightness, luma or the third HSP coordinate through
  // untouched.
  GridPlane plane;
  ColorSpaceConverter oklab{6, ColorSpaceSettings{}};
  ColorSpaceConverter cielab{4, ColorSpaceSettings{}};
  ColorSpaceConverter hsp{3, hspSettings()};

  static ColorSpaceSettings hspSettings() {
    ColorSpaceSettings s;
    s.gammaEncoded = true;
    return s;
  }

  // Plane coordinates (u, v) of a colour and the coordinate that stays.
  struct Point {
    float u;
    float v;
    float kept;
  };

  // The converter whose coordinates toPlane reads; none for Y'CbCr.
  const ColorSpaceConverter* converter() const {
    // The pointer refers to a member of this object, so it must not outlive it. A null result
    // tells callers that the plane is computed from RGB directly.
    switch (plane) {
      case GridPlane::Oklab: return &oklab;
      case GridPlane::CieLab: return &cielab;
      case GridPlane::YCbCr: return nullptr;
      case GridPlane::Hsp:
      default: return &hsp;
    }
  }

  Point toPlane(const ColorTriple& rgb) const {
    float k[3] = {0.0f, 0.0f, 0.0f};
    // For Y'CbCr k stays zero, which does no harm because that case of the overload reads rgb
    // instead.
    if (const ColorSpaceConverter* c = converter()) c->fromLinearRgb(rgb.data(), k);
    return toPlane(rgb, k);
  }

  // The plane point of a colour whose coordinates in converter() are k.
  Point toPlane(const ColorTriple& rgb, const float* k) const {
    // k may be null for Y'CbCr only; the other planes read it without a check.
    switch (plane) {
      case GridPlane::Oklab:
        // Dividing by 0.33 brings OKLab a and b to about the unit range the grid works in: a =
        // 0.165 becomes u = 0.5. The CIE Lab case does the same with 100.
        return {k[1] / 0.33f, k[2] / 0.33f, k[0]};
      case GridPlane::CieLab:
        return {k[1] / 100.0f, k[2] / 100.0f, k[0]};
      case GridPlane::YCbCr: {
        const float r = encodeSrgbMirrored(rgb[0]);
        const float g = encodeSrgbMirrored(rgb[1]);
        const float b = encodeSrgbMirrored(rgb[2]);
        const float y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
        // The divisors are 2 × (1 − 0.0722) and 2 × (1 − 0.2126), which limit the colour
        // differences of encoded values in [0, 1] to ±0.5; the factor 2 stretches that to ±1. Pure
        // blue has y = 0.0722, so u = 2 × 0.9278 / 1.8556 = 1.
        return {2.0f * ((b - y) / 1.8556f), 2.0f * ((r - y) / 1.5748f), y};
      }
      case GridPlane::Hsp:
      default: {
        // Hue and saturation are polar, so they are turned into Cartesian coordinates for the
        // grid: hue 90 with saturation 0.5 lands at (0, 0.5).
        const float h = k[0] * kDegToRad;
        return {k[1] * std::cos(h), k[1] * std::sin(h), k[2]};
      }
    }
  }

  // fromPlane of `count` points into `rgb`, three floats each; the Lab planes
  // convert the row back together.
  void fromPlaneRow(const Point* points, float* rgb, std::size_t count) const {
    // The Lab planes write their coordinates into `rgb` first, lightness in front, and then
    // convert that buffer in place. `rgb` therefore needs room for 3 × count floats. The scales
    // must equal those in toPlane.
    if (plane == GridPlane::Oklab || plane == GridPlane::CieLab) {
      const float scale = plane == GridPlane::Oklab ? 0.33f : 100.0f;
      for (std::size_t x = 0; x < count; ++x) {
        rgb[x * 3] = points[x].kept;
        rgb[x * 3 + 1] = scale * points[x].u;
        rgb[x * 3 + 2] = scale * points[x].v;
      }
      (plane == GridPlane::Oklab ? oklab : cielab).toLinearRgbRow(rgb, rgb, count);
      return;
    }
    for (std::size_t x = 0; x < count; ++x) {
      const ColorTriple c = fromPlane(points[x]);
      std::copy(c.begin(), c.end(), rgb + x * 3);
    }
  }

  ColorTriple fromPlane(const Point& p) const {
    ColorTriple rgb{};
    switch (plane) {
      case GridPlane::Oklab: {
        const float k[3] = {p.kept, 0.33f * p.u, 0.33f * p.v};
        oklab.toLinearRgb(k, rgb.data());
        return rgb;
      }
      case GridPlane::CieLab: {
        const float k[3] = {p.kept, 100.0f * p.u, 100.0f * p.v};
        cielab.toLinearRgb(k, rgb.data());
        return rgb;
      }
      case GridPlane::YCbCr: {
        const float y = p.kept;
        const float r = y + 1.5748f * p.v / 2.0f;
        const float b = y + 1.8556f * p.u / 2.0f;
        // Green is solved from the luma equation rather than from u and v, so the encoded luma
        // stays at `kept` however far the point was moved. The halving above undoes the factor 2
        // of toPlane.
        const float g = (y - 0.2126f * r - 0.0722f * b) / 0.7152f;
        return {decodeSrgbMirrored(r), decodeSrgbMirrored(g), decodeSrgbMirrored(b)};
      }
      case GridPlane::Hsp:
      default: {
        float h = std::atan2(p.v, p.u) * kRadToDeg;
        // atan2 yields −180 to 180 degrees, so negative angles are shifted into the 0 to 360
        // range: −90 becomes 270. At the origin the angle is 0 and so is the saturation.
        if (h < 0.0f) h += 360.0f;
        const float k[3] = {h, std::hypot(p.u, p.v), p.kept};
        hsp.toLinearRgb(k, rgb.data());
        return rgb;
      }
    }
  }
};

// "range": 0 photos (rings up to half chroma), 1 the full sRGB gamut, 2 automatic.
long long polarRangeChoice(const runtime::ParamValue& value) {
  // get_if returns null on another type where std::get would throw. The −1 matches neither of the
  // caller's tests for 1 and 2, and integers out of range are clamped, so 7 acts as 2.
  const long long* choice = std::get_if<long long>(&value);
  if (choice == nullptr) return -1;  // not an integer: radius 0.5
  return std::clamp(*choice, 0LL, 2LL);
}

class PolarGridNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const ColorGrid grid = parseColorGrid(std::get<std::string>(ctx.param("grid")), kColorGridPolar);
    const float strength = paramFloat(ctx, "strength");
    const bool preventFolding = std::get<bool>(ctx.param("preventFolding"));
    const bool gamutMap = std::get<bool>(ctx.param("gamutMap"));
    // The clamp guarantees that the cast to GridPlane below gives one of its four values.
    const long long plane = std::clamp(std::get<long long>(ctx.param("plane")), 0LL, 3LL);
    // Returning here keeps the pixels exact, since even an unmoved colour would otherwise go
    // through the plane conversion and back.
    if (isNeutralColorGrid(grid) || strength <= 0.0f) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    PolarGridPlanes planes{static_cast<GridPlane>(plane)};
    float radius = 0.5f;
    const long long range = polarRangeChoice(ctx.param("range"));
    if (range == 1) radius = 1.0f;
    // This scans the source before the mapping starts, because radius and warp have to be fixed
    // for the whole image.
    if (range == 2) radius = automaticPlaneRadius(*src, static_cast<int>(plane));
    const float scale = polarGridDisplacementScale(radius);
    // The warp gets the displacement scale relative to the radius, since its grid coordinates are
    // plane coordinates divided by the radius. colorGridStatusJson repeats this ratio and has to
    // follow a change here.
    const ColorGridWarp warp(grid, preventFolding, strength, scale / radius);
    const ColorGridField field(warp);
    // Strength and the global fold reduction are not yet in the offsets that displaceRow returns,
    // so they are multiplied in per pixel.
    const float gain = warp.strength * warp.minScale;
    core::ImageBuffer out = mapImageRgbRows(
        ctx, *src, imageInput(ctx, 1), gamutMap, planes.converter(),
        [&](const float* colours, const float* coords, const float* weights, float* results, std::size_t count) {
          // The stack buffers hold one tile row, so count must not exceed core::kTileSize.
          PolarGridPlanes::Point points[core::kTileSize];
          // Zeroed for the compiler, which cannot see that count points are written.
          float us[core::kTileSize] = {};
          float vs[core::kTileSize] = {};
          for (std::size_t x = 0; x < count; ++x) {
            const ColorTriple rgb = {colours[x * 3], colours[x * 3 + 1], colours[x * 3 + 2]};
            // coords may be null only when converter() is null, which is the Y'CbCr case, where
            // toPlane does not read it.
            points[x] = planes.toPlane(rgb, coords != nullptr ? coords + x * 3 : nullptr);
            // The grid lookup uses radius units: with a radius of 0.5 a point at u = 0.4 is looked
            // up at 0.8.
            us[x] = points[x].u / radius;
            vs[x] = points[x].v / radius;
          }
          if (!warp.identity) {
            ColorGridOffset offsets[core::kTileSize];
            field.displaceRow(us, vs, offsets, count);
            for (std::size_t x = 0; x < count; ++x) {
              // Offsets come back in grid units and are brought to plane units by `scale`, not by
              // the radius. With offset 0.1, gain 0.8, scale 0.5 and weight 0.5, u moves by 0.02;
              // a weight of 0 leaves the point where it was.
              points[x].u += offsets[x][0] * gain * scale * weights[x];
              points[x].v += offsets[x][1] * gain * scale * weights[x];
            }
          }
          planes.fromPlaneRow(points, results, count);
        });
    setImageOutput(ctx, descriptor(), 0, std::move(out));
  }

  // The automatic range measures the whole image, so the result is no point
  // operation then.
  std::optional<int> margin(const runtime::ParamView& view) const override {
    // Testing for more than 1 agrees with polarRangeChoice, which clamps larger values to the
    // automatic choice. The two fixed ranges need no neighbouring pixels.
    if (viewInt(view, "range", 0) > 1) return std::nullopt;
    return 0;
  }
};

// ---- SL grid ------------------------------------------------------------------

// Angular distance of two hues in degrees, 0 to 180.
float hueDistance(float a, float b) {
  // The remainder copes with hues beyond 360, such as the hue + 180 that weight() passes. For 350
  // and 10 the difference of 340 folds back to 20.
  float d = std::fmod(std::fabs(a - b), 360.0f);
  return d > 180.0f ? 360.0f - d : d;
}

// Functor that mapImageOklab calls per pixel. It borrows the warp by pointer, so the warp must
// live until the mapping has returned. Angles are in degrees except inside axisCos and axisSin.
struct SlGridPixel {
  const ColorGridWarp* warp;
  float gain;  // strength × global scale
  float axisCos;
  float axisSin;
  float hue;
  float range;
  float softness;
  float neutral;

  float weight(const ColorTriple& lab) const {
    const float chroma = std::hypot(lab[1], lab[2]);
    // Hue is undefined at grey, so atan2 would pick a direction from rounding noise. Returning
    // `neutral` agrees with the blend at the end, which tends to the same value as chroma goes to
    // 0.
    if (chroma < 1e-6f) return neutral;
    float hp = std::atan2(lab[2], lab[1]) * kRadToDeg;
    if (hp < 0.0f) hp += 360.0f;
    // The nearer of the axis hue and its complement counts, so d never exceeds 90 apart from
    // rounding. With hue 55, a pixel at 235 has distance 0.
    const float d = std::min(hueDistance(hp, hue), hueDistance(hp, hue + 180.0f));
    float wh = 0.0f;
    if (d <= range) {
      wh = 1.0f;
    } else if (softness > 0.0f && d < range + softness) {
      // Raised-cosine falloff from 1 at the edge of the range to 0 at range + softness. With range
      // 45 and softness 30, d = 60 gives 0.5. The softness test in the condition also prevents a
      // division by zero.
      wh = (std::cos((d - range) * kPi / softness) + 1.0f) / 2.0f;
    }
    const float t = std::min(chroma / 0.04f, 1.0f);
    // Smoothstep from the neutral weight to the hue weight over chroma 0 to 0.04, which avoids a
    // visible edge around grey. Chroma 0.02 gives t = 0.5 and n = 0.5, an even mix; from 0.04 on
    // only the hue weight counts.
    const float n = 1.0f - t * t * (3.0f - 2.0f * t);
    return neutral * n + wh * (1.0f - n);
  }

  ColorTriple operator()(const ColorTriple& lab, float m) const {
    const float w = weight(lab);
    // Written as a negation so that a NaN weight also returns the colour unchanged.
    if (!(w > 0.0f)) return lab;
    float dC = 0.0f;
    float dL = 0.0f;
    if (!warp->identity) {
      // Projecting (a, b) on the axis gives a signed chroma: the chosen hue lies at positive u,
      // its complement at negative u. Lightness 0 to 1 is spread over v from −1 to 1.
      const float u = (lab[1] * axisCos + lab[2] * axisSin) / 0.33f;
      const float v = 2.0f * lab[0] - 1.0f;
      const ColorGridOffset d = warp->displace(u, v);
      // These factors undo the scaling of u and v, so a grid offset of 0.2 in v at gain 1 changes
      // lightness by 0.1.
      dC = 0.33f * d[0] * gain;
      dL = 0.5f * d[1] * gain;
    }
    const float L1 = lab[0] + w * dL;
    // The chroma shift runs along the axis only, so the part of the colour perpendicular to it is
    // preserved.
    const float a1 = lab[1] + w * dC * axisCos;
    const float b1 = lab[2] + w * dC * axisSin;
    return {lab[0] + m * (L1 - lab[0]), lab[1] + m * (a1 - lab[1]), lab[2] + m * (b1 - lab[2])};
  }
};

class SlGridNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const ColorGrid grid = parseColorGrid(std::get<std::string>(ctx.param("grid")), kColorGridRect);
    const float strength = paramFloat(ctx, "strength");
    const bool preventFolding = std::get<bool>(ctx.param("preventFolding"));
    const bool gamutMap = std::get<bool>(ctx.param("gamutMap"));
    const float hue = paramFloat(ctx, "hue");
    const float range = paramFloat(ctx, "range");
    const float softness = paramFloat(ctx, "softness");
    const float neutral = paramFloat(ctx, "neutral");
    // The extent of 1 is also what colorGridStatusJson uses for this node, so both arrive at the
    // same fold reduction.
    const ColorGridWarp warp(grid, preventFolding, strength, 1.0f);
    // An identity warp passes the input on before the image check and without the OKLab round
    // trip.
    if (warp.identity) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // Aggregate initialisation follows the member order of SlGridPixel. Several neighbours are
    // floats, so a swapped pair would still compile.
    const SlGridPixel pixel{&warp,
                            warp.strength * warp.minScale,
                            std::cos(hue * kDegToRad),
                            std::sin(hue * kDegToRad),
                            hue,
                            range,
                            softness,
                            neutral};
    setImageOutput(ctx, descriptor(), 0, mapImageOklab(ctx, *src, imageInput(ctx, 1), gamutMap, pixel));
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

// ---- Descriptors -----------------------------------------------------------------

runtime::NodeDescriptor warpDescriptor(const core::BuiltinTypes& types, const char* typeId, const char* name,
                                       const char* description, runtime::NodeVersion version) {
  runtime::NodeDescriptor d;
  d.typeId = typeId;
  d.displayName = name;
  d.category = "Color";
  d.description = description;
  d.version = version;
  // The evaluate methods address inputs by position, 0 for the image and 1 for the mask. Further
  // inputs have to be appended after these two.
  d.inputs = {{"image", types.image.id, false}, {"mask", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}};
  return d;
}

bool registerChromaWarp(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = warpDescriptor(
      types, "velto.color.chromawarp", "Farbpaare (ChromaWarp)",
      "Verformt den Farbraum entlang von Farbpaaren Quelle -> Ziel plus Ankerfarben, glatt in OKLab (RBF mit "
      "Reichweite). Eine Produktfarbe exakt treffen und dabei Haut oder Grau festhalten. Der zweite Bildeingang "
      "dient der Pipette, um Zielfarben aus einem Referenzbild zu proben; die Paarliste steht im Inspector.",
      {0, 1, 0});
  // This becomes input 2, which ChromaWarpNode::evaluate does not read; changing it has no
  // influence on the rendered pixels.
  d.inputs.push_back({"reference", types.image.id, true});
  // The keys and value types must match what evaluate reads, because std::get throws on a
  // different type.
  d.params = {
      gradingText("pairs", "Farbpaare", "colorpairs"),
      gradingSlider("range", "Reichweite", 0.3, 0.05, 1.0),
      gradingSlider("lightnessBinding", "Helligkeitsbindung", 0.6, 0.0, 1.5),
      gradingSlider("smoothing", "Glättung", 0.0, 0.0, 1.0),
      gradingSlider("strength", "Stärke", 1.0, 0.0, 1.0),
      gradingCheckbox("gamutMap", "Gamut begrenzen", true),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ChromaWarpNode>(d));
}

bool registerPolarGrid(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = warpDescriptor(
      types, "velto.color.polargrid", "Farbgitter",
      "Verformt die Farbebene (OKLab a/b) mit einem polaren Gitter (Farbton-Sektoren x Buntheitsringe) oder "
      "einem rechteckigen A/B-Gitter: Knoten ziehen, Punkte fixieren, glatt wie Kurven und ohne Maske. Im "
      "Gitter-Editor liegen Vektorskop und Hauttonlinie unter dem Gitter. Ein neutrales Gitter ändert nichts; "
      "ein Faltungsschutz dämpft nur zu weit gezogene Knoten, damit nichts faltet.",
      {0, 3, 0});
  // The position of an enum label is its stored value: the `plane` labels must keep the order of
  // GridPlane, and the `range` labels the 0, 1, 2 that polarRangeChoice distinguishes. The
  // defaults of strength, preventFolding and range agree with the fallbacks in
  // colorGridStatusJson.
  d.params = {
      gradingText("grid", "Gitter", "colorgrid"),
      gradingSlider("strength", "Stärke", 1.0, 0.0, 1.0),
      gradingCheckbox("preventFolding", "Faltungen verhindern", true),
      gradingCheckbox("gamutMap", "Gamut begrenzen", true),
      {.key = "plane", .label = "Gitterebene", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"OKLab (a/b)", "CIE Lab (a*/b*)", "Y′CbCr (Cb/Cr, YUV)", "HSP (Farbton/Sättigung)"}},
      {.key = "range", .label = "Reichweite", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Fotos (Ringe bis halbe Buntheit)", "Voll (ganzer sRGB-Gamut)",
                      "Automatisch (Buntheit des Bilds)"}},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<PolarGridNode>(d));
}

bool registerSlGrid(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = warpDescriptor(
      types, "velto.color.slgrid", "Farb-Helligkeitsgitter",
      "Verformt für eine Farbe (Farbton und Komplementärfarbe) den Schnitt Buntheit x Helligkeit mit einem "
      "Gitter: Farbschattierung und Kontrast innerhalb einer Farbe in Abhängigkeit von der Helligkeit, typisch "
      "für Teal & Orange. Der Bereich (±, in Grad) begrenzt die Wirkung auf die gewählte Farbachse.",
      {0, 1, 0});
  // colorGridStatusJson reads grid, strength and preventFolding under these same keys, so renaming
  // one here would make the status fall back to its default.
  d.params = {
      gradingHue("hue", "Farbton der Achse", 55.0),
      gradingSlider("range", "Bereich ±", 45.0, 10.0, 90.0, "°"),
      gradingSlider("softness", "Weich", 30.0, 0.0, 90.0, "°"),
      gradingSlider("neutral", "Neutral einbeziehen", 1.0, 0.0, 1.0),
      gradingText("grid", "Gitter", "colorgrid:rect:sl"),
      gradingSlider("strength", "Stärke", 1.0, 0.0, 1.0),
      gradingCheckbox("preventFolding", "Faltungen verhindern", true),
      gradingCheckbox("gamutMap", "Gamut begrenzen", true),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<SlGridNode>(d));
}

}  // namespace

// Estimates how far the image's colours reach in the plane: it samples pixels on a regular raster,
// takes the 98th percentile of their distance from neutral, so that a few extreme pixels do not
// set the range, and adds 15 percent headroom.
float automaticPlaneRadius(const core::ImageBuffer& image, int plane) {
  const PolarGridPlanes planes{static_cast<GridPlane>(std::clamp(plane, 0, 3))};
  const std::int64_t width = image.desc.width;
  const std::int64_t height = image.desc.height;
  // Aims at roughly 16384 samples whatever the image size. For 1920 × 1080 the root is about
  // 11.25, so each 11th pixel per axis is read, 175 × 99 = 17325 in total. Smaller images can give
  // 0, which would never advance the loops, hence the minimum of 1. The 64-bit sides keep the
  // product from overflowing.
  std::int64_t step = static_cast<std::int64_t>(std::floor(std::sqrt(static_cast<double>(width * height) / 16384.0)));
  if (step < 2) step = 1;
  std::vector<float> radii;
  const int channels = image.desc.channels;
  withChannelCount(channels, [&](auto count) {
    constexpr int N = decltype(count)::value;
    if constexpr (N >= 1) {
      for (std::int64_t y = 0; y < height; y += step) {
        for (std::int64_t x = 0; x < width; x += step) {
          const core::Tile* tile =
              image.tile(static_cast<int>(x / core::kTileSize), static_cast<int>(y / core::kTileSize));
          if (tile == nullptr) continue;
          const float* p =
              tile->data + tileOffset(static_cast<int>(x % core::kTileSize), static_cast<int>(y % core::kTileSize), N);
          const PolarGridPlanes::Point q = planes.toPlane(readColor<N>(p));
          const float r = std::hypot(q.u, q.v);
          // Besides distorting the result, a NaN would break the ordering that nth_element relies
          // on.
          if (std::isfinite(r)) radii.push_back(r);
        }
      }
    }
  });
  // Without a usable sample the full radius applies. The return also protects size() − 1 below
  // from wrapping around.
  if (radii.empty()) return 1.0f;
  // With 11 radii this is floor(9.8) = 9, the second largest. nth_element puts just that rank in
  // place, which is cheaper than a full sort.
  const auto k = static_cast<std::ptrdiff_t>(std::floor(static_cast<double>(radii.size() - 1) * 0.98));
  std::nth_element(radii.begin(), radii.begin() + k, radii.end());
  // A percentile of 0.4 gives 0.46, and 0.9 is capped at 1. The floor of 0.2 keeps a nearly grey
  // image from producing a tiny radius, by which PolarGridNode divides.
  return std::clamp(radii[static_cast<std::size_t>(k)] * 1.15f, 0.2f, 1.0f);
}

bool registerColorWarpNodes(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  // The &= does not short-circuit, so a failed registration does not keep the remaining nodes from
  // being registered; the result is true only if the three succeed.
  bool ok = registerChromaWarp(registry, types);
  ok &= registerPolarGrid(registry, types);
  ok &= registerSlGrid(registry, types);
  return ok;
}

}  // namespace velto::nodes::detail
