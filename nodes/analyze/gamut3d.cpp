// velto.analyze.gamut3d: the colour volume of a working gamut or an RGB/CMYK
// ICC profile in CIE Lab (D50) as an isometric wireframe, with the input's
// pixels as a point cloud over it (magenta where they leave the volume), and
// the volume, the sRGB share, a CMYK profile's ink limit and the outside share.
#include "nodes/analyze/gamut3d.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/canvas.h"
#include "core/messages.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/analyze/view_colors.h"
#include "nodes/analyze/view_text.h"
#include "nodes/common/node_checks.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr RgbaColor kBackground = {0.04f, 0.04f, 0.05f, 1.0f};

// Result of chooseGamut, used throughout evaluate. `name` is the text printed on the info line,
// and `tac` is a percentage that stays 0 for the five built-in gamuts and for the sRGB fallback.
struct ChosenGamut {
  GamutChromaTable table;
  std::string name;
  bool cmyk = false;
  double tac = 0.0;
};

// The gamut of the "profile" choice; an ICC choice that cannot be used falls
// back to sRGB with the reason written to `info`.
ChosenGamut chooseGamut(long long profile, const std::string& iccFile, long long intent, std::string& info) {
  // Both arrays are indexed by the "profile" choice, so their order must match each other and the
  // enum labels in registerGamut3dNode: choice 3 gives code 4 with the name "Rec.2020". Reordering
  // one alone would show one gamut under another's name.
  static constexpr std::array<std::uint32_t, 5> kWorkingGamuts = {0, 5, 10, 4, 9};
  static constexpr std::array<const char*, 5> kNames = {"sRGB", "Display P3", "Adobe RGB (1998)", "Rec.2020",
                                                        "ProPhoto RGB"};
  if (profile >= 0 && profile <= 4) {
    const auto i = static_cast<std::size_t>(profile);
    return {buildWorkingGamutTable(kWorkingGamuts[i]), kNames[i], false, 0.0};
  }
  // Reached with choice 5, and also with any value outside 0 to 5. The messages are appended with
  // a trailing space because evaluate continues the same string with the profile name.
  if (iccFile.empty()) {
    info += core::localizedMessage("Keine ICC-Datei gewaehlt, zeige sRGB. ", "No ICC file chosen, showing sRGB. ");
  } else if (std::optional<IccGamut> icc = buildIccGamutTable(iccFile, intent)) {
    // The file string exactly as entered in the parameter becomes the displayed name.
    return {icc->table, iccFile, icc->cmyk, icc->tac};
  } else {
    info += core::localizedMessage("ICC-Profil nicht lesbar oder nicht RGB/CMYK, zeige sRGB. ",
                                   "ICC profile unreadable or not RGB/CMYK, showing sRGB. ");
  }
  return {buildWorkingGamutTable(0), "sRGB", false, 0.0};
}

// Both end points are in the order L, a, b, as GamutProjection::project takes them. The same order
// is used by the vertices of drawGamutWireframe and the axes in evaluate.
void strokeProjected(RgbaCanvas& canvas, const GamutProjection& p, const RgbaColor& colour,
                     const std::array<double, 3>& from, const std::array<double, 3>& to) {
  const GamutProjection::Point a = p.project(from[0], from[1], from[2]);
  const GamutProjection::Point b = p.project(to[0], to[1], to[2]);
  strokeLine(canvas, colour, a.x, a.y, b.x, b.y, 1.0, 0.0, 0.0);
}

// Colour of a sampled pixel as linear sRGB: one channel is grey, two give
// (c0, c1, c0); a fourth channel is ignored.
std::array<float, 3> cloudPixel(const core::ImageBuffer& image, int x, int y) {
  const float c0 = image.pixel(x, y, 0);
  switch (image.desc.channels) {
    case 1: return {c0, c0, c0};
    case 2: return {c0, image.pixel(x, y, 1), c0};
    default: return {c0, image.pixel(x, y, 1), image.pixel(x, y, 2)};
  }
}

// `outside` counts a subset of `samples`, both over the same sampled points, so their ratio stays
// between 0 and 1.
struct CloudCounts {
  std::uint64_t samples = 0;
  std::uint64_t outside = 0;
};

}  // namespace

// Fits a fixed Lab box (a and b from -140 to 140, L from 0 to 100) into a square canvas by
// measuring its eight projected corners. The box does not depend on the gamut, so pictures of
// different profiles with the same rotation and size share one scale and can be compared directly.
GamutProjection GamutProjection::fitted(double rotationDegrees, int size) {
  GamutProjection p;
  const double theta = rotationDegrees * kPi / 180.0;
  p.cosR = std::cos(theta);
  p.sinR = std::sin(theta);
  // The extents below are measured at scale 1; rotation and this value have to be set before the
  // first call of horizontal or height.
  p.scale = 1.0;
  double umin = 1e9, umax = -1e9, vmin = 1e9, vmax = -1e9;
  for (double a : {-140.0, 140.0}) {
    for (double b : {-140.0, 140.0}) {
      for (double L : {0.0, 100.0}) {
        const double u = p.horizontal(a, b);
        const double v = p.height(L, a, b);
        umin = std::min(umin, u);
        umax = std::max(umax, u);
        vmin = std::min(vmin, v);
        vmax = std::max(vmax, v);
      }
    }
  }
  const double r = size;
  // Leaves a margin of 5 % on each side: a size of 640 keeps 640 - 64 = 576 pixels for the box.
  const double usable = r - 2.0 * (0.05 * r);
  // One scale for both directions keeps the proportions, and the smaller one makes both fit. With
  // 576 usable pixels and extents of 400 high and 300 wide, min(1.44, 1.92) gives 1.44.
  p.scale = std::min(usable / (vmax - vmin), usable / (umax - umin));
  // The origin puts the middle of the measured range at the canvas centre. The signs differ
  // because image rows grow downwards: x is taken as originX + scale * u, y as originY - scale *
  // v.
  p.originX = 0.5 * r - p.scale * (umax + umin) * 0.5;
  p.originY = 0.5 * r + p.scale * (vmax + vmin) * 0.5;
  return p;
}

// Draws five rings of constant L and twelve lines of constant hue, 30 degrees apart, each as a
// chain of short straight segments. Every vertex lies on the gamut surface, since its chroma is
// the table's maximum for that L and hue.
void drawGamutWireframe(RgbaCanvas& canvas, const GamutProjection& projection, const GamutChromaTable& table,
                        const RgbaColor& colour) {
  // Turns the polar form (chroma, hue) into a and b: chroma 50 at hue 90 becomes a = 0, b = 50.
  auto vertex = [&](double L, double hue) -> std::array<double, 3> {
    const double c = maxChromaAt(table, L, hue);
    const double h = hue * kPi / 180.0;
    return {L, c * std::cos(h), c * std::sin(h)};
  };
  for (double L : {10.0, 30.0, 50.0, 70.0, 90.0}) {
    std::array<double, 3> previous = vertex(L, 0.0);
    for (int k = 1; k <= 60; ++k) {
      // The last step, k = 60, asks for hue 360. The ring closes only because maxChromaAt has to
      // answer there as it does for hue 0.
      const std::array<double, 3> next = vertex(L, 6.0 * k);
      strokeProjected(canvas, projection, colour, previous, next);
      previous = next;
    }
  }
  for (int m = 0; m < 12; ++m) {
    const double hue = 30.0 * m;
    std::array<double, 3> previous = vertex(1.0, hue);
    for (int step = 1; step <= 40; ++step) {
      // L runs 1, 2.5, 5 and so on to 97.5, and the last step is cut from 100 to 99. The lines
      // therefore stop just short of black and white.
      const std::array<double, 3> next = vertex(std::min(2.5 * step, 99.0), hue);
      strokeProjected(canvas, projection, colour, previous, next);
      previous = next;
    }
  }
}

// Walks the image in row order with a fixed stride and returns one projected, coloured point per
// finite sample. `outside` is reset first and then counts the returned points beyond the volume,
// so the vector's size is the matching total.
std::vector<GamutCloudPoint> sampleGamutCloud(const core::ImageBuffer& image, const GamutProjection& projection,
                                              const GamutChromaTable& table, std::uint64_t& outside) {
  outside = 0;
  const auto n = static_cast<std::uint64_t>(image.desc.width) * static_cast<std::uint64_t>(image.desc.height);
  // Bounds the cost on large images. 1920 x 1080 has 2073600 pixels, giving stride 20 and 103680
  // samples. As the division rounds down, the count can approach 200000: 199999 pixels still use
  // stride 1. The minimum of 1 keeps the loop advancing and the reserve below from dividing by
  // zero.
  const std::uint64_t stride = std::max<std::uint64_t>(1, n / 100000);
  const auto width = static_cast<std::uint64_t>(image.desc.width);
  const ColorSpaceConverter& toLab = scopeLabConverter();
  std::vector<GamutCloudPoint> cloud;
  cloud.reserve(static_cast<std::size_t>((n + stride - 1) / stride));
  for (std::uint64_t k = 0; k < n; k += stride) {
    const auto x = static_cast<int>(k % width);
    const auto y = static_cast<int>(k / width);
    const std::array<float, 3> rgb = cloudPixel(image, x, y);
    float lab[3] = {0.0f, 0.0f, 0.0f};
    toLab.fromLinearRgb(rgb.data(), lab);
    // A non-finite pixel has no place in Lab: it is neither drawn nor counted.
    if (!std::isfinite(lab[0]) || !std::isfinite(lab[1]) || !std::isfinite(lab[2])) continue;
    const double L = lab[0], a = lab[1], b = lab[2];
    const double c = std::hypot(a, b);
    // A tolerance of 1 in L and in chroma keeps colours on the surface from being flagged: with a
    // maximum of 60, chroma 60.8 is inside and 61.5 outside. The L tests come first, so the table
    // is asked only for L from -1 to 101 and must cope with that small overshoot.
    const bool out = L > 101.0 || L < -1.0 || c > maxChromaAt(table, L, labHueDegrees(a, b)) + 1.0;
    const GamutProjection::Point p = projection.project(L, a, b);
    // Starts as magenta, which outside points keep; inside points replace r, g and b with their
    // own colour below. The alpha is the same for both.
    GamutCloudPoint point{p.x, p.y, p.depth, 1.0f, 0.1f, 1.0f, 0.95f};
    if (!out) {
      // Clamped for display only. The test above used the unclamped pixel, so a value of 1.4 still
      // counts with its true Lab position.
      point.r = std::clamp(rgb[0], 0.0f, 1.0f);
      point.g = std::clamp(rgb[1], 0.0f, 1.0f);
      point.b = std::clamp(rgb[2], 0.0f, 1.0f);
    }
    outside += out ? 1 : 0;
    cloud.push_back(point);
  }
  return cloud;
}

// Paints in ascending depth, so points with greater depth end up on top. The caller's vector is
// reordered in place; equal depths keep their sampling order, which makes the picture repeatable.
// Depths must not be NaN, or the comparison would be no valid ordering.
void drawGamutCloud(RgbaCanvas& canvas, std::vector<GamutCloudPoint>& cloud) {
  std::stable_sort(cloud.begin(), cloud.end(),
                   [](const GamutCloudPoint& l, const GamutCloudPoint& r) { return l.depth < r.depth; });
  const int size = canvas.width;
  for (const GamutCloudPoint& point : cloud) {
    // Points far off the canvas touch nothing; checking first keeps the
    // rounding below within the integer range.
    if (!(point.x > -2.0 && point.x < size + 1.0 && point.y > -1.0 && point.y < canvas.height + 1.0)) continue;
    // Each point covers two pixels side by side, px and px + 1. That is why the check above
    // reaches further left: x = -1.4 rounds to -1 and still paints column 0.
    const auto px = static_cast<int>(std::lround(point.x));
    const auto py = static_cast<int>(std::lround(point.y));
    if (py < 0 || py >= canvas.height) continue;
    const RgbaColor colour = {point.r, point.g, point.b, point.a};
    for (int x : {px, px + 1}) {
      if (x < 0 || x >= size) continue;
      float* dst = canvas.pixels.data() + 4 * (static_cast<std::size_t>(py) * static_cast<std::size_t>(size) +
                                               static_cast<std::size_t>(x));
      const RgbaColor out = blendOver(colour, {dst[0], dst[1], dst[2], dst[3]});
      std::copy(out.begin(), out.end(), dst);
    }
  }
}

namespace {

// Picks the gamut, draws axes, wireframes and point cloud in that order so that later layers cover
// earlier ones, then writes the text and the numbers. The image is optional: without a usable one
// the wireframe and volume are still produced.
class Gamut3dNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = imageInput(ctx, 0);
    const long long profile = std::get<long long>(ctx.param("profile"));
    const std::string iccFile = std::get<std::string>(ctx.param("iccFile"));
    const long long intent = std::get<long long>(ctx.param("intent"));
    const double rotation = std::get<double>(ctx.param("rotation"));
    const long long resolution = std::get<long long>(ctx.param("resolution"));
    const bool showPixels = std::get<bool>(ctx.param("showPixels"));
    // Clamped before the narrowing cast, so the canvas size stays within 256 to 1536 whatever the
    // parameter holds.
    const int size = static_cast<int>(std::clamp<long long>(resolution, 256, 1536));

    std::string info;
    const ChosenGamut gamut = chooseGamut(profile, iccFile, intent, info);
    // The sRGB table serves twice: as the 100 % of the volume share and as the faint comparison
    // wireframe.
    const GamutChromaTable reference = buildWorkingGamutTable(0);
    const double volume = gamutTableVolume(gamut.table);
    const double referenceVolume = gamutTableVolume(reference);

    RgbaCanvas canvas(size, size);
    fillRect(canvas, kBackground, 0.0, 0.0, size, size);
    const GamutProjection projection = GamutProjection::fitted(rotation, size);
    // The axes: L from 0 to 100 in grey, then a in red and b in yellow, both crossing it at L = 50
    // and reaching from -120 to 120, inside the fitted box.
    strokeProjected(canvas, projection, {0.7f, 0.7f, 0.7f, 0.7f}, {0, 0, 0}, {100, 0, 0});
    strokeProjected(canvas, projection, {0.9f, 0.3f, 0.3f, 0.45f}, {50, -120, 0}, {50, 120, 0});
    strokeProjected(canvas, projection, {0.9f, 0.8f, 0.2f, 0.45f}, {50, 0, -120}, {50, 0, 120});
    // Skipped for the sRGB choice, where both wireframes would coincide. Drawn before the chosen
    // gamut so that one lies on top.
    if (profile != 0 || gamut.cmyk) drawGamutWireframe(canvas, projection, reference, {0.5f, 0.5f, 0.55f, 0.3f});
    drawGamutWireframe(canvas, projection, gamut.table, {0.55f, 0.8f, 1.0f, 0.75f});

    CloudCounts counts;
    if (showPixels && image != nullptr && isUsableImage(*image)) {
      std::vector<GamutCloudPoint> cloud = sampleGamutCloud(*image, projection, gamut.table, counts.outside);
      counts.samples = cloud.size();
      drawGamutCloud(canvas, cloud);
    }
    // 0 stands both for "no samples" and for "nothing outside"; only the text tells them apart, as
    // its pixel line appears only when there are samples.
    const double outsideShare =
        counts.samples > 0 ? static_cast<double>(counts.outside) * 100.0 / static_cast<double>(counts.samples) : 0.0;

    const double share = referenceVolume > 0.0 ? 100.0 * volume / referenceVolume : 0.0;
    info += core::localizedMessage("Profil: ", "Profile: ") + gamut.name + "\n";
    info += core::localizedMessage("Volumen (CIE Lab, D50): ", "Volume (CIE Lab, D50): ") + fixedText(volume, 0) +
            " dE^3 (" + fixedText(share, 1) + " % " + core::localizedMessage("von sRGB)", "of sRGB)");
    if (gamut.cmyk) {
      info += "\n" + core::localizedMessage("Gesamtfarbauftrag (TAC): ", "Total area coverage (TAC): ") +
              fixedText(gamut.tac, 0) + " %";
    }
    if (counts.samples > 0) {
      info += "\n" +
              core::localizedMessage("Pixel ausserhalb des Profils (magenta): ",
                                     "Pixels outside the profile (magenta): ") +
              fixedText(outsideShare, 1) + " % (" + std::to_string(counts.samples) + " " +
              core::localizedMessage("Stichproben)", "samples)");
    }

    // The indices follow the order of d.outputs in registerGamut3dNode, and each value must fit
    // the type declared there.
    setTypedOutput(ctx, descriptor(), 0, canvasToImage(canvas, ctx.bufferPool()));
    setTypedOutput(ctx, descriptor(), 1, std::move(info));
    setTypedOutput(ctx, descriptor(), 2, volume);
    setTypedOutput(ctx, descriptor(), 3, gamut.tac);
    setTypedOutput(ctx, descriptor(), 4, outsideShare);
  }
};

}  // namespace

bool registerGamut3dNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.analyze.gamut3d", "Gamut 3D", "Analyze",
      "Zeigt das Farbvolumen eines Farbraums oder ICC-Profils (auch CMYK) in CIE Lab als isometrisches "
      "Drahtgitter-Bild und legt die Pixelwolke des Bildes darüber; Pixel außerhalb des Profils leuchten magenta. "
      "Ausgaben: Volumen, Gesamtfarbauftrag (TAC) und Anteil außerhalb.");
  d.inputs = {{"image", types.image.id, true}};
  d.outputs = {{"view", types.image.id, false},
               {"info", types.text.id, false},
               {"volume", types.scalar.id, false},
               {"tac", types.scalar.id, false},
               {"outside", types.scalar.id, false}};
  // The stride and the outside share are derived from the pixel count of the complete input, so
  // evaluating it in pieces would change the figures.
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  runtime::ParamSpec rotation = analyzeFloat("rotation", "Drehung", 45.0, 0.0, 360.0);
  rotation.unit = "°";
  // The keys and kinds must match what evaluate reads with std::get, which throws on another type.
  // Enum values are used as indices: "ICC-Datei" has to stay at 5, behind the five built-in
  // gamuts, and the intent index is passed on unchanged to buildIccGamutTable.
  d.params = {
      analyzeEnum("profile", "Profil",
                  {"sRGB", "Display P3", "Adobe RGB (1998)", "Rec.2020", "ProPhoto RGB", "ICC-Datei"}),
      runtime::ParamSpec{.key = "iccFile",
                         .label = "ICC-Datei",
                         .kind = runtime::ParamKind::File,
                         .defaultValue = std::string(),
                         .uiHint = "filepicker",
                         .auxLabelsA = {"ICC-Profile (*.icc *.icm)"}},
      analyzeEnum("intent", "Umsetzung", {"Relativ farbmetrisch", "Perzeptiv"}),
      rotation,
      analyzeInt("resolution", "Auflösung", 640, 256, 1536),
      runtime::ParamSpec{.key = "showPixels",
                         .label = "Pixelwolke",
                         .kind = runtime::ParamKind::Bool,
                         .defaultValue = true,
                         .uiHint = "checkbox"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<Gamut3dNode>(d));
}

}  // namespace velto::nodes::detail
