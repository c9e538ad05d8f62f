// velto.stack.halves: a flat object photographed in two overlapping halves,
// merged along laser guide lines projected across both. The lines align B
// onto A (turn, scale and the shift across them); matched corner features,
// the expected overlap or a manual value settle the shift along them; B's
// exposure is equalised, the halves are composited with a seam, and the
// lines are removed from the result.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/messages.h"
#include "core/dense_image.h"
#include "core/tile_loop.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/value_output.h"
#include "nodes/stack/halves_lines.h"
#include "nodes/stack/stitch_placement.h"
#include "nodes/stack/stitching.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Turns two images into one merged image, an overlay for inspection and a text describing the
// placement. evaluate converts both halves to dense planes, gathers their guide lines and matched
// points, and passes these to align, which picks a transform from B's pixels to A's frame or
// reports an error. composite then moves everything onto a canvas whose origin may lie left of or
// above A, and it sets the three outputs together at the end, so a run that fails earlier sets
// none. The matched points serve three purposes: the placement, the guess at B's side and the
// exposure gains.
constexpr double kPi = 3.141592653589793;
// The limit for each half. matchFeatures compares all descriptors of one half with all of the
// other, so its cost grows with the square of this.
constexpr int kMaxKeypoints = 600;
// The stitch node's largest canvas side bounds this node's canvas too.
constexpr double kMaxCanvasSide = 32000.0;

// The values are positions in the option list of the "alignment" parameter in registerHalvesNode;
// reordering one means reordering the other.
enum Alignment : long long { LinesAndFeatures = 0, LinesOnly = 1, FeaturesOnly = 2, Manual = 3 };

// The node's parameters in the units of the interface: overlap and seamPosition in percent, shifts
// and widths in pixels. The choices are option positions counted from 0. An overlap or
// lineRemovalWidth of 0 means automatic.
struct HalvesParams {
  long long arrangement = 0;
  long long alignment = 0;
  double overlap = 0.0;
  double manualShift = 0.0;
  bool allowScale = true;
  bool allowRotation = true;
  long long seam = 0;
  double seamPosition = 50.0;
  long long blend = 0;
  int bands = 5;
  double featherWidth = 40.0;
  bool exposureCompensation = true;
  bool removeLines = true;
  double lineRemovalWidth = 0.0;
  long long canvas = 0;
  core::Color background;
};

// Each key and type must agree with its ParamSpec in registerHalvesNode, since std::get throws
// when the variant holds another type. The parameters starting with "line" are not read here,
// apart from lineRemovalWidth; detectGuideLines is handed the context itself.
HalvesParams readParams(const runtime::EvalContext& ctx) {
  HalvesParams p;
  p.arrangement = std::get<long long>(ctx.param("arrangement"));
  p.alignment = std::get<long long>(ctx.param("alignment"));
  p.overlap = std::get<double>(ctx.param("overlap"));
  p.manualShift = std::get<double>(ctx.param("manualShift"));
  p.allowScale = std::get<bool>(ctx.param("allowScale"));
  p.allowRotation = std::get<bool>(ctx.param("allowRotation"));
  p.seam = std::get<long long>(ctx.param("seam"));
  p.seamPosition = std::get<double>(ctx.param("seamPosition"));
  p.blend = std::get<long long>(ctx.param("blend"));
  p.bands = static_cast<int>(std::get<long long>(ctx.param("bands")));
  p.featherWidth = std::get<double>(ctx.param("featherWidth"));
  p.exposureCompensation = std::get<bool>(ctx.param("exposureCompensation"));
  p.removeLines = std::get<bool>(ctx.param("removeLines"));
  p.lineRemovalWidth = std::get<double>(ctx.param("lineRemovalWidth"));
  p.canvas = std::get<long long>(ctx.param("canvas"));
  p.background = std::get<core::Color>(ctx.param("background"));
  return p;
}

// Luminance of a dense plane: channel 0 below three channels, else Rec. 709.
// A value that is not finite reads as 0, as the feature detector needs.
std::vector<float> luminanceOf(const std::vector<float>& dense, int w, int h, int channels) {
  const std::size_t count = static_cast<std::size_t>(std::max(w, 0)) * static_cast<std::size_t>(std::max(h, 0));
  std::vector<float> lum(count, 0.0f);
  const auto ch = static_cast<std::size_t>(std::max(channels, 0));
  // A plane too short for its stated size reads as black, in which detectFeatures finds nothing.
  if (ch == 0 || dense.size() < count * ch) return lum;
  for (std::size_t i = 0; i < count; ++i) {
    const float* p = dense.data() + i * ch;
    const float l = ch < 3 ? p[0] : 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
    lum[i] = std::isfinite(l) ? l : 0.0f;
  }
  return lum;
}

std::string messageNoAlignmentFeatures() {
  return core::localizedMessage(
      "Hälften zusammenführen: keine Ausrichtung möglich (weder Hilfslinien noch Merkmale): Modus „Manuell“ empfehlen",
      "Merge Halves: no alignment possible (neither guide lines nor features). Recommend \"Manual\" mode");
}

// What the alignment stage hands on.
struct HalfPlacement {
  Matrix3 transform = kIdentityMatrix3;  // B pixels -> A's frame
  // Unit steps along which B may slide, in A's frame. The lines set them, or the arrangement in
  // manual mode without lines; placement by features leaves them horizontal. composite uses them
  // to decide whether the overlap is measured in columns or rows.
  double dirX = 1.0;
  double dirY = 0.0;
  // Not an error: the merge goes on, and composite appends this to the placement text.
  std::string warning;
};

// Has no fields of its own. What one step finds reaches the next through parameters, so nothing
// carries over between evaluations.
class HalvesNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* imageA = requireImageInput(ctx, descriptor(), 0);
    if (imageA == nullptr) return;
    const core::ImageBuffer* imageB = requireImageInput(ctx, descriptor(), 1);
    if (imageB == nullptr) return;
    // The texts and masks are optional and null when not connected. A missing text leads to
    // detection in the image, a missing mask to a layer without one.
    const std::string* textA = heldInput<std::string>(ctx, 2);
    const std::string* textB = heldInput<std::string>(ctx, 3);
    const core::ImageBuffer* maskA = imageInput(ctx, 4);
    const core::ImageBuffer* maskB = imageInput(ctx, 5);
    const HalvesParams params = readParams(ctx);

    const int wA = imageA->desc.width, hA = imageA->desc.height, chA = imageA->desc.channels;
    const int wB = imageB->desc.width, hB = imageB->desc.height;
    std::vector<float> denseA = buildPlane(ctx, *imageA, chA);
    // B is converted to A's channel count, so that from here on both halves share one pixel
    // layout.
    std::vector<float> denseB = buildPlane(ctx, *imageB, chA);

    std::vector<DetectedLine> linesA;
    std::vector<DetectedLine> linesB;
    // An invalid text for A ends the evaluation before B's lines are looked at, so one error is
    // reported.
    if (!guideLines(ctx, textA, denseA, wA, hA, chA, linesA,
                    {"Hälften zusammenführen: ungültiger linesA-Text", "Merge Halves: invalid linesA text"}) ||
        !guideLines(ctx, textB, denseB, wB, hB, chA, linesB,
                    {"Hälften zusammenführen: ungültiger linesB-Text", "Merge Halves: invalid linesB text"})) {
      return;
    }

    // Runs in every alignment mode, even when the lines or the user decide the placement, because
    // the pairs also feed the automatic side and the exposure gains.
    const FeatureSet featuresA = detectFeatures(luminanceOf(denseA, wA, hA, chA), wA, hA, kMaxKeypoints, &ctx);
    const FeatureSet featuresB = detectFeatures(luminanceOf(denseB, wB, hB, chA), wB, hB, kMaxKeypoints, &ctx);
    std::vector<PointPair> pairs;
    // B goes in first, so indexA counts in B's keypoints and indexB in A's. Swapping the arguments
    // without the two lookups below would pair unrelated points.
    for (const FeatureMatch& m : matchFeatures(featuresB, featuresA, 0.75)) {
      const Keypoint& kb = featuresB.keypoints[static_cast<std::size_t>(m.indexA)];
      const Keypoint& ka = featuresA.keypoints[static_cast<std::size_t>(m.indexB)];
      pairs.push_back({kb.x, kb.y, ka.x, ka.y});
    }

    const std::optional<HalfPlacement> placed = align(ctx, params, linesA, linesB, pairs, wA, hA, wB, hB);
    if (!placed) return;
    // The planes are moved, not copied, and are empty in this function afterwards. Detection and
    // matching must therefore be done by now.
    composite(ctx, params, *placed, pairs, *imageA, std::move(denseA), std::move(denseB), linesA, linesB, maskA, maskB,
              wA, hA, chA, wB, hB);
  }

 private:
  // The lines of one half from its text, or found in its plane when no text
  // is connected; false after reporting an invalid text.
  static bool guideLines(runtime::EvalContext& ctx, const std::string* text, const std::vector<float>& dense, int w,
                         int h, int channels, std::vector<DetectedLine>& lines,
                         std::pair<const char*, const char*> invalid) {
    // A connected text replaces detection altogether; the two are not combined.
    if (text == nullptr) {
      lines = detectGuideLines(dense, w, h, channels, ctx);
      return true;
    }
    std::optional<std::vector<DetectedLine>> parsed = parseLineList(*text);
    if (!parsed) {
      ctx.setError(core::localizedMessage(invalid.first, invalid.second));
      return false;
    }
    lines = std::move(*parsed);
    return true;
  }

  // Chooses B's placement. Features alone are used when asked for; otherwise matching sets of
  // lines come first, and without them the mode decides between an error, a position from the
  // parameters and the features. Returns nothing just after an error has been set.
  static std::optional<HalfPlacement> align(runtime::EvalContext& ctx, const HalvesParams& p,
                                         const std::vector<DetectedLine>& linesA,
                                         const std::vector<DetectedLine>& linesB, const std::vector<PointPair>& pairs,
                                         int wA, int hA, int wB, int hB) {
    // Lines can be paired when both halves have the same number of them, at least one. Two in A
    // and one in B count as not found.
    const bool linePairs = !linesA.empty() && !linesB.empty() && linesA.size() == linesB.size();
    // An automatic overlap is taken as 15 percent.
    const double f = p.overlap > 0.0 ? p.overlap / 100.0 : 0.15;
    const TransformModel model =
        p.allowScale || p.allowRotation ? TransformModel::Similarity : TransformModel::Shift;
    // Places B from the matched points alone, without a slide direction or a warning; the caller
    // adds the latter where lines were expected.
    auto byFeatures = [&]() -> std::optional<HalfPlacement> {
      std::vector<PointCorrespondence> correspondences;
      correspondences.reserve(pairs.size());
      // B's point is the source and A's the target, which gives the transform the direction
      // composite expects.
      for (const PointPair& q : pairs) correspondences.push_back({q.bx, q.by, q.ax, q.ay});
      const TransformEstimate e = estimateTransform(correspondences, model, 1000, 1.5);
      if (!e.ok) {
        ctx.setError(messageNoAlignmentFeatures());
        return std::nullopt;
      }
      HalfPlacement a;
      a.transform = e.matrix;
      return a;
    };
    // Which side of A the half B lies on, along (dirX, dirY).
    auto positiveSide = [&](double dirX, double dirY) {
      // The options alternate: 1 and 3 put B right of or below A, the positive side, while 2 and 4
      // put it left or above. 0 goes on to the pairs.
      if (p.arrangement == 1 || p.arrangement == 3) return true;
      if (p.arrangement == 2 || p.arrangement == 4) return false;
      if (pairs.empty()) return false;
      double m = 0.0;
      // Measures where the matches lie in B relative to its centre. With B 4000 wide and matches
      // around x = 300, the mean along (1, 0) is near -1700: the overlap is on B's left, so B
      // belongs to the right of A.
      for (const PointPair& q : pairs) m += (q.bx - wB / 2.0) * dirX + (q.by - hB / 2.0) * dirY;
      return m / static_cast<double>(pairs.size()) < 0.0;
    };
    // The signed distance that leaves the fraction f overlapping, taken from the image side
    // nearest to the direction. With f = 0.15 and both halves 4000 wide, B moves by 3400 or by
    // -3400. Towards the positive side A's extent counts, because B starts inside A's far end;
    // towards the negative side it is B's own.
    auto overlapShift = [&](double dirX, double dirY) {
      const bool alongX = std::fabs(dirX) >= std::fabs(dirY);
      const double extentA = alongX ? wA : hA;
      const double extentB = alongX ? wB : hB;
      return positiveSide(dirX, dirY) ? (1.0 - f) * extentA : -(1.0 - f) * extentB;
    };

    if (p.alignment == FeaturesOnly) return byFeatures();

    if (linePairs) {
      // Fixes everything but the slide along the lines, which look the same wherever B sits along
      // them. The rest of this branch finds that one number s.
      const LinePairAlignment l = *alignByLinePairs(linesA, linesB, p.allowScale, p.allowRotation);
      HalfPlacement a;
      a.dirX = l.slideDirX;
      a.dirY = l.slideDirY;
      double s = 0.0;
      if (p.alignment == LinesOnly) {
        s = overlapShift(a.dirX, a.dirY);
      } else if (p.alignment == Manual) {
        // With lines present the manual value is the whole slide. It is not added to the overlap,
        // unlike in the branch without lines further down.
        s = p.manualShift;
      } else {
        // Uses the lines' transform as given and asks the pairs for the offset along the direction
        // alone. Without an answer the merge continues with the assumed overlap and a warning.
        const SlideEstimate slide = estimateSlideAlongLines(pairs, l.transform, 500, a.dirX, a.dirY, 2.0);
        if (slide.ok) {
          s = slide.offset;
        } else {
          s = overlapShift(a.dirX, a.dirY);
          a.warning = core::localizedMessage(
              "zu wenige Merkmale in der Überlappung -- Verschiebung entlang der Linien aus overlap",
              "too few features in the overlap -- shift along the lines taken from overlap");
        }
      }
      a.transform = l.transform;
      // Entries 2 and 5 are the translation of the row-major matrix. Adding the slide there leaves
      // the turn and scale from the lines as they are.
      a.transform[2] += a.dirX * s;
      a.transform[5] += a.dirY * s;
      // Keeps both messages, the one about the slide first.
      if (!l.note.empty()) a.warning = a.warning.empty() ? l.note : a.warning + ";" + l.note;
      return a;
    }

    if (p.alignment == LinesOnly) {
      ctx.setError(core::localizedMessage(
          "Hälften zusammenführen: keine Ausrichtung möglich (Hilfslinien nicht gefunden): Modus „Manuell“ empfehlen",
          "Merge Halves: no alignment possible (guide lines not found). Recommend \"Manual\" mode"));
      return std::nullopt;
    }
    // Places B unturned and unscaled. Arrangements 3 and 4 slide vertically, the others
    // horizontally, and manualShift corrects the position that the overlap suggests: 3400 from the
    // overlap and -50 by hand give 3350.
    if (p.alignment == Manual) {
      HalfPlacement a;
      const bool vertical = p.arrangement == 3 || p.arrangement == 4;
      a.dirX = vertical ? 0.0 : 1.0;
      a.dirY = vertical ? 1.0 : 0.0;
      const double s = p.manualShift + overlapShift(a.dirX, a.dirY);
      a.transform = {1.0, 0.0, a.dirX * s, 0.0, 1.0, a.dirY * s, 0.0, 0.0, 1.0};
      a.warning = core::localizedMessage("keine Hilfslinien -- Position aus overlap/arrangement + manualShift",
                                         "no guide lines -- position from overlap/arrangement + manualShift");
      return a;
    }
    // Left over here is the mode with lines and features when the lines could not be paired. The
    // features then carry the placement alone, with a warning; if they fail too, byFeatures has
    // already set the error.
    std::optional<HalfPlacement> a = byFeatures();
    if (a) {
      a->warning = core::localizedMessage("Hilfslinien nicht gefunden -- Ausrichtung per Merkmale",
                                          "guide lines not found -- aligned by features");
    }
    return a;
  }

  // Usable-pixel bytes of one half: channel 0 of the mask at least 0.5;
  // pixels the mask does not reach are unusable.
  static std::vector<std::uint8_t> maskBytes(const core::ImageBuffer& mask, int w, int h) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
    if (mask.desc.channels < 1) return bytes;
    // A smaller mask covers the top left part and the rest keeps its 0; a larger one is cut off.
    // Neither is scaled to the image.
    const int mw = std::min(w, mask.desc.width);
    const int mh = std::min(h, mask.desc.height);
    for (int y = 0; y < mh; ++y) {
      for (int x = 0; x < mw; ++x) {
        // A NaN fails the comparison and counts as unusable.
        bytes[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
            mask.pixel(x, y, 0) >= 0.5f ? 1 : 0;
      }
    }
    return bytes;
  }

  // Takes over both planes, since they move into the layers. The order matters: the gains change
  // B's plane before anything is resampled from it, and the canvas origin must be known before the
  // layers get their transforms.
  void composite(runtime::EvalContext& ctx, const HalvesParams& p, const HalfPlacement& placed,
                 const std::vector<PointPair>& pairs, const core::ImageBuffer& imageA, std::vector<float> denseA,
                 std::vector<float> denseB, const std::vector<DetectedLine>& linesA,
                 const std::vector<DetectedLine>& linesB, const core::ImageBuffer* maskA,
                 const core::ImageBuffer* maskB, int wA, int hA, int chA, int wB, int hB) {
    const Matrix3& T = placed.transform;
    const auto ch = static_cast<std::size_t>(std::max(chA, 0));
    // Alpha, the fourth channel, gets no gain.
    const int colour = std::min(chA, 3);

    // 1. Exposure gains of B's colour channels, sampled where the placement
    // brings a pair within 3 pixels. B is read from its converted plane.
    if (p.exposureCompensation && wB > 0 && hB > 0 && wA > 0 && hA > 0) {
      std::vector<float> ratios;
      for (int c = 0; c < colour; ++c) {
        ratios.clear();
        for (const PointPair& q : pairs) {
          const MappedPoint m = mapThroughHomography(T, q.bx, q.by);
          // A pair that the final placement leaves further apart is probably a false match.
          // Written as a negated comparison, the test also drops a distance that is NaN.
          if (!(std::hypot(m.x - q.ax, m.y - q.ay) <= 3.0)) continue;
          const float a = imageA.pixel(nearestPixel(q.ax, wA), nearestPixel(q.ay, hA), c);
          const std::size_t bi = static_cast<std::size_t>(nearestPixel(q.by, hB)) * static_cast<std::size_t>(wB) +
                                 static_cast<std::size_t>(nearestPixel(q.bx, wB));
          const float b = denseB[bi * ch + static_cast<std::size_t>(c)];
          // Near black the ratio is mostly noise, and near white a clipped value no longer tells
          // the true brightness, so both samples must lie within 0.02 to 0.98.
          if (a >= 0.02f && a <= 0.98f && b > 0.000001f && b >= 0.02f && b <= 0.98f) ratios.push_back(a / b);
        }
        // Without usable samples the channel keeps its values.
        if (ratios.empty()) continue;
        const auto middle = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
        // The median shrugs off single bad pairs: 1.1, 1.2 and 5.0 give 1.2, where the mean would
        // be above 2. With an even count it is the upper of the two middle values.
        std::nth_element(ratios.begin(), middle, ratios.end());
        const float gain = *middle;
        // The channels are interleaved, so steps of ch from c visit this channel in each pixel.
        for (std::size_t i = static_cast<std::size_t>(c); i < denseB.size(); i += ch) denseB[i] *= gain;
      }
    }

    // 2. The canvas: A's rectangle and B's outer corners through T.
    double minX = std::min(0, wA), maxX = std::max(0, wA), minY = std::min(0, hA), maxY = std::max(0, hA);
    const double corners[4][2] = {{0.0, 0.0}, {static_cast<double>(wB), 0.0},
                                  {static_cast<double>(wB), static_cast<double>(hB)}, {0.0, static_cast<double>(hB)}};
    bool finite = true;
    for (const auto& corner : corners) {
      const MappedPoint m = mapThroughHomography(T, corner[0], corner[1]);
      // Tracked separately because std::min and std::max, called in this order, skip a NaN and
      // would leave plausible bounds.
      finite = finite && std::isfinite(m.x) && std::isfinite(m.y);
      minX = std::min(minX, m.x);
      maxX = std::max(maxX, m.x);
      minY = std::min(minY, m.y);
      maxY = std::max(maxY, m.y);
    }
    // A B shifted by 3400 next to an A of the same width 4000 gives 7400 columns. A transform that
    // isn't finite becomes a huge size, which goes to the limit check instead of into a
    // conversion.
    const double canvasW = finite ? std::max(std::ceil(maxX - minX), 1.0) : HUGE_VAL;
    const double canvasH = finite ? std::max(std::ceil(maxY - minY), 1.0) : HUGE_VAL;
    // Composite, final copy, both halves on the canvas, overlay and the two
    // output images per pixel, plus the blend's pyramids and the masks.
    const double bytesPerPixel = 4.0 * chA * 14.0 + 32.0;
    // Must come before the conversions below, as turning a double beyond the range of int into one
    // is undefined, and before the large buffers are allocated.
    if (canvasTooLarge(canvasW, canvasH, kMaxCanvasSide, bytesPerPixel, canvasMemoryLimit())) {
      ctx.setError(core::localizedMessage("Hälften zusammenführen: das errechnete Ergebnisbild ist zu groß",
                                          "Merge Halves: the computed result image is too large"));
      return;
    }
    const auto W = static_cast<int>(canvasW);
    const auto H = static_cast<int>(canvasH);
    const std::size_t count = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);

    // 3, 4. Masks and layers.
    const std::vector<std::uint8_t> maskBytesA = maskA != nullptr ? maskBytes(*maskA, wA, hA) : std::vector<std::uint8_t>{};
    const std::vector<std::uint8_t> maskBytesB = maskB != nullptr ? maskBytes(*maskB, wB, hB) : std::vector<std::uint8_t>{};
    std::vector<SourceLayer> layers(2);
    SourceLayer& layerA = layers[0];
    layerA.width = wA;
    layerA.height = hA;
    layerA.channels = chA;
    layerA.pixels = std::move(denseA);
    // Moves A by the canvas origin: with minX = -3400 its first column lands at 3400.
    layerA.transform = {1.0, 0.0, -minX, 0.0, 1.0, -minY, 0.0, 0.0, 1.0};
    layerA.label = 1;
    layerA.mask = maskBytesA.empty() ? nullptr : &maskBytesA;
    SourceLayer& layerB = layers[1];
    layerB.width = wB;
    layerB.height = hB;
    layerB.channels = chA;
    layerB.pixels = std::move(denseB);
    // The same origin shift applied after T, written out as a matrix product. For an affine T,
    // whose last row is 0, 0, 1, just the two translation entries change.
    layerB.transform = {T[0] - T[6] * minX, T[1] - T[7] * minX, T[2] - T[8] * minX,
                        T[3] - T[6] * minY, T[4] - T[7] * minY, T[5] - T[8] * minY,
                        T[6],               T[7],               T[8]};
    layerB.label = 2;
    layerB.mask = maskBytesB.empty() ? nullptr : &maskBytesB;

    // 5. Composite.
    const LayerBlend blend = p.blend == 0 ? LayerBlend::MultiBand : (p.blend == 1 ? LayerBlend::Feather : LayerBlend::HardSeam);
    const SeamPlacement seam =
        p.seam == 1 ? SeamPlacement::OverlapMiddle : (p.seam == 2 ? SeamPlacement::Position : SeamPlacement::MinimumError);
    // A width of 0 or less turns into a distance beyond any canvas.
    const double feather = p.featherWidth > 0.0 ? p.featherWidth : 1e18;
    const CompositeCanvas merged = compositeLayers(ctx, W, H, chA, layers, blend, p.bands, seam, feather,
                                                   std::clamp(p.seamPosition / 100.0, 0.0, 1.0));

    // 6, 7. Both halves on the whole canvas; the merged pixels to clean.
    core::UninitVector<float> pixelsA, pixelsB;
    core::UninitVector<std::uint8_t> covA, covB;
    // Each half is also laid out alone over the whole canvas, without regard to the seam. Line
    // removal can so look up what the other half shows at a spot, and the overlay can show both.
    // B's pixels already carry the exposure gains.
    resampleFullCanvas(ctx, layerA, W, H, pixelsA, covA);
    resampleFullCanvas(ctx, layerB, W, H, pixelsB, covB);
    // A copy, as merged is constant; its coverage and labels are still needed for the output, the
    // overlap and the seam.
    std::vector<float> final = merged.pixels;

    // 8. Laser lines out.
    if (p.removeLines && (!linesA.empty() || !linesB.empty())) {
      double thicknessSum = 0.0;
      int thicknessCount = 0;
      for (const auto* lines : {&linesA, &linesB}) {
        for (const DetectedLine& l : *lines) {
          // Lines without a known thickness don't pull the mean down. If none has one, 4 pixels
          // are assumed.
          if (l.thickness > 0.0) {
            thicknessSum += l.thickness;
            ++thicknessCount;
          }
        }
      }
      const double meanThickness = thicknessCount > 0 ? thicknessSum / thicknessCount : 4.0;
      // A width set by the user is the full one and is halved. The automatic case takes the whole
      // mean thickness as half the width: lines of 4 and 6 pixels give 5 to each side, twice the
      // line, which takes in its glow.
      const double halfWidth = p.lineRemovalWidth > 0.0 ? p.lineRemovalWidth * 0.5 : meanThickness;
      std::vector<LineStripe> stripesA, stripesB, all;
      // Brings each line from its own half's pixels onto the canvas and files it twice, under its
      // half and in the common list.
      auto addStripes = [&](const std::vector<DetectedLine>& lines, const Matrix3& m, std::vector<LineStripe>& own) {
        for (const DetectedLine& l : lines) {
          const MappedPoint e1 = mapThroughHomography(m, l.x1, l.y1);
          const MappedPoint e2 = mapThroughHomography(m, l.x2, l.y2);
          const double len = std::hypot(e2.x - e1.x, e2.y - e1.y);
          // The unit normal, so that a * x + b * y + c is the signed distance to the line. Ends
          // (0, 10) and (100, 10) give a = 0, b = 1, c = -10. For ends that coincide a fixed
          // normal avoids the division by zero.
          const double a = len <= 1e-9 ? 1.0 : -(e2.y - e1.y) / len;
          const double b = len <= 1e-9 ? 0.0 : (e2.x - e1.x) / len;
          const LineStripe stripe{a, b, -(a * e1.x + b * e1.y), e1.x, e1.y, e2.x, e2.y, halfWidth};
          own.push_back(stripe);
          all.push_back(stripe);
        }
      };
      addStripes(linesA, layerA.transform, stripesA);
      addStripes(linesB, layerB.transform, stripesB);
      // One mask per half, since a line photographed in A spoils A's pixels, while B may show the
      // object clean at the same spot.
      const std::vector<std::uint8_t> stripeMaskA = rasterizeLineStripes(W, H, stripesA);
      const std::vector<std::uint8_t> stripeMaskB = rasterizeLineStripes(W, H, stripesB);
      removeGuideLines(final, W, H, chA, merged.coverage, {&covA, &pixelsA, &stripeMaskA},
                       {&covB, &pixelsB, &stripeMaskB}, all, 4);
    }

    // 9, 11. The overlap, measured along the lines' direction.
    std::vector<std::uint8_t> overlap(count, 0);
    int ox0 = W, ox1 = -1, oy0 = H, oy1 = -1;
    for (std::size_t i = 0; i < count; ++i) {
      // Counts pixels that both halves cover on the canvas, whichever of them the seam has chosen
      // there.
      if (covA[i] == 0 || covB[i] == 0) continue;
      overlap[i] = 1;
      const int x = static_cast<int>(i % static_cast<std::size_t>(W));
      const int y = static_cast<int>(i / static_cast<std::size_t>(W));
      ox0 = std::min(ox0, x);
      ox1 = std::max(ox1, x);
      oy0 = std::min(oy0, y);
      oy1 = std::max(oy1, y);
    }
    // A direction of exactly 45 degrees counts as horizontal.
    const bool acrossX = std::fabs(placed.dirY) <= std::fabs(placed.dirX);
    // The span of the overlap's bounding box, ends included: columns 3400 to 3999 are 600 pixels,
    // 15 percent of a width of 4000. Without any overlap ox1 is still -1 and the result is 0.
    const double overlapPx = ox1 < 0 ? 0.0 : (acrossX ? ox1 - ox0 + 1 : oy1 - oy0 + 1);
    const double extent = acrossX ? std::max(wA, wB) : std::max(hA, hB);
    const double overlapPct = extent < 1.0 ? 0.0 : overlapPx / extent * 100.0;

    // 10. The output window.
    PixelWindow window{0, 0, W, H};
    // Crops to a rectangle inside the overlap. If there is none, the whole canvas remains, so the
    // output has at least one pixel.
    if (p.canvas == 1) {
      const PixelWindow best = largestCoveredRect(overlap, W, H);
      if (best.width >= 1 && best.height >= 1) window = best;
    }

    // Channels beyond the fourth stay 0, and an image with fewer channels takes the first ones of
    // the colour.
    std::vector<float> bg(ch, 0.0f);
    const float colourOf[4] = {p.background.r, p.background.g, p.background.b, p.background.a};
    for (std::size_t c = 0; c < ch && c < 4; ++c) bg[c] = colourOf[c];

    // 12. The merged image.
    core::ImageDesc desc = imageA.desc;
    desc.width = window.width;
    desc.height = window.height;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), desc);
    if (!out) return;
    writeCanvasWindow(ctx, *out, final, merged.coverage, W, window, bg);
    final = {};

    // 13. The overlay of the whole canvas: both halves, their lines, the seam.
    std::vector<float> overlay(count * ch);
    for (std::size_t i = 0; i < count; ++i) {
      float* o = overlay.data() + i * ch;
      const float* a = pixelsA.data() + i * ch;
      const float* b = pixelsB.data() + i * ch;
      if (covA[i] != 0 && covB[i] != 0) {
        // An even mix where both halves lie shows misalignment as double contours. Elsewhere the
        // half that is present is copied, or the background.
        for (std::size_t c = 0; c < ch; ++c) o[c] = 0.5f * a[c] + 0.5f * b[c];
      } else {
        std::copy_n(covA[i] != 0 ? a : (covB[i] != 0 ? b : bg.data()), ch, o);
      }
    }
    // Drawn whether or not the lines are removed from the merged image, and before the seam, which
    // therefore stays visible where they cross.
    for (const DetectedLine& l : linesA) {
      const MappedPoint e1 = mapThroughHomography(layerA.transform, l.x1, l.y1);
      const MappedPoint e2 = mapThroughHomography(layerA.transform, l.x2, l.y2);
      drawLineOverlay(overlay.data(), W, H, chA, e1.x, e1.y, e2.x, e2.y);
    }
    for (const DetectedLine& l : linesB) {
      const MappedPoint e1 = mapThroughHomography(layerB.transform, l.x1, l.y1);
      const MappedPoint e2 = mapThroughHomography(layerB.transform, l.x2, l.y2);
      drawLineOverlay(overlay.data(), W, H, chA, e1.x, e1.y, e2.x, e2.y);
    }
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(W) + static_cast<std::size_t>(x);
        if (merged.coverage[i] == 0) continue;
        const std::int32_t label = merged.labels[i];
        // A seam pixel has a covered neighbour to the right or below that came from the other
        // half. Looking in two directions finds each border once and keeps the line thin; the
        // outer edge of the canvas content is no seam.
        const bool right = x + 1 < W && merged.coverage[i + 1] != 0 && merged.labels[i + 1] != label;
        const bool below = y + 1 < H && merged.coverage[i + static_cast<std::size_t>(W)] != 0 &&
                           merged.labels[i + static_cast<std::size_t>(W)] != label;
        if (!right && !below) continue;
        float* o = overlay.data() + i * ch;
        // Magenta in three channels; an alpha channel keeps its value.
        if (ch > 0) o[0] = 1.0f;
        if (ch > 1) o[1] = 0.0f;
        if (ch > 2) o[2] = 1.0f;
      }
    }
    core::ImageDesc overlayDesc = imageA.desc;
    overlayDesc.width = W;
    overlayDesc.height = H;
    std::optional<core::ImageBuffer> overlayImage = makeOutputImage(ctx, descriptor(), overlayDesc);
    if (!overlayImage) return;
    forEachOutputTile(ctx, *overlayImage, [&](const TileSpan& tile) {
      for (int y = 0; y < tile.rows; ++y) {
        // Tile positions count in the full canvas, so the offset uses its width W, not the tile's.
        const std::size_t base = static_cast<std::size_t>(tile.y0 + y) * static_cast<std::size_t>(W) +
                                 static_cast<std::size_t>(tile.x0);
        std::copy_n(overlay.data() + base * ch, static_cast<std::size_t>(tile.columns) * ch,
                    tile.out + tileOffset(0, y, chA));
      }
    });

    // 14. The placement text.
    std::string text = formatNumber(std::hypot(T[0], T[3]), std::chars_format::general, 6) + "," +
                       formatNumber(std::atan2(T[3], T[0]) * 180.0 / kPi, std::chars_format::general, 6) + "," +
                       formatNumber(T[2], std::chars_format::general, 6) + "," +
                       formatNumber(T[5], std::chars_format::general, 6) + ";overlap=" +
                       formatNumber(overlapPx, std::chars_format::fixed, 1) + "px(" +
                       formatNumber(overlapPct, std::chars_format::fixed, 1) + "%)";
    // Goes last; as the warning may contain semicolons itself, a reader should take everything
    // after "warning=" as its text.
    if (!placed.warning.empty()) text += ";warning=" + placed.warning;

    // The indexes follow the output list in registerHalvesNode.
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
    setImageOutput(ctx, descriptor(), 1, std::move(*overlayImage));
    setTypedOutput(ctx, descriptor(), 2, std::move(text));
  }
};

}  // namespace

// Describes the node and hands its factory to the registry, passing on what registerNode returns.
// The keys, their types and the order of inputs, outputs and options form a contract with
// HalvesNode, which addresses them by name or number.
bool registerHalvesNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.stack.halves", "Hälften zusammenführen", "Blend",
      "Führt ein flaches Objekt, das in zwei überlappenden Hälften fotografiert wurde, anhand zweier Laserlinien zu "
      "einem Bild zusammen und entfernt die Linien im Ergebnis.");
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  // evaluate fetches these by position: 0 and 1 are required, 2 to 5 may be missing.
  d.inputs = {{"imageA", types.image.id, false}, {"imageB", types.image.id, false}, {"linesA", types.text.id, true},
              {"linesB", types.text.id, true},   {"maskA", types.image.id, true},  {"maskB", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}, {"overlay", types.image.id, false}, {"transform", types.text.id, false}};
  // The default is the first option, so the option listed first decides how a fresh node behaves.
  const auto enumSpec = [](const char* key, const char* label, std::vector<std::string> options) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
                              .enumLabels = std::move(options)};
  };
  const auto floatSpec = [](const char* key, const char* label, double value, double min, double max,
                            const char* hint) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value,
                              .min = min, .max = max, .uiHint = hint};
  };
  const auto intSpec = [](const char* key, const char* label, long long value, long long min, long long max) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Int, .defaultValue = value,
                              .min = min, .max = max, .uiHint = "spinbox"};
  };
  // Switches made here start turned on, matching the defaults in HalvesParams.
  const auto boolSpec = [](const char* key, const char* label) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Bool, .defaultValue = true};
  };
  const auto colourSpec = [](const char* key, const char* label, core::Color value) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Color, .defaultValue = value};
  };
  // Built apart from the list because it also gets a unit, which floatSpec has no argument for.
  runtime::ParamSpec hue = floatSpec("lineHueTolerance", "Linien: Farbtonabstand", 20.0, 0.0, 180.0, "slider");
  hue.unit = "°";
  // Options are stored by position. Inserting or moving one changes the meaning of the numbers
  // tested in align and composite; appending at the end leaves the existing ones alone.
  d.params = {
      enumSpec("arrangement", "Anordnung",
               {"Automatisch", "A links, B rechts", "A rechts, B links", "A oben, B unten", "A unten, B oben"}),
      enumSpec("alignment", "Ausrichtung", {"Linien + Merkmale", "Nur Linien", "Nur Merkmale", "Manuell"}),
      floatSpec("overlap", "Überlappung (%, 0 = automatisch)", 0.0, 0.0, 90.0, "slider"),
      floatSpec("manualShift", "Manuelle Verschiebung entlang der Linien (px)", 0.0, -100000.0, 100000.0, "spinbox"),
      boolSpec("allowScale", "Skalierung erlauben"),
      boolSpec("allowRotation", "Drehung erlauben"),
      enumSpec("lineMode", "Linien: Modus", {"Farbe", "Hellste dünne Linie", "Maske"}),
      colourSpec("lineColor", "Linien: Zielfarbe", core::Color{1.0f, 0.0f, 0.0f, 1.0f}),
      hue,
      floatSpec("lineMinSaturation", "Linien: Mindestsättigung", 0.35, 0.0, 1.0, "slider"),
      floatSpec("lineMinBrightness", "Linien: Mindesthelligkeit (× Umgebung)", 1.5, 0.1, 5.0, "slider"),
      intSpec("lineCount", "Linien: Anzahl", 2, 1, 4),
      enumSpec("lineOrientation", "Linien: Ausrichtung", {"Beliebig", "Horizontal (±30°)", "Vertikal (±30°)"}),
      floatSpec("lineMinLength", "Linien: Mindestlänge (%)", 40.0, 1.0, 100.0, "slider"),
      floatSpec("lineMinSpacing", "Linien: Mindestabstand (%)", 10.0, 0.0, 100.0, "slider"),
      floatSpec("lineThickness", "Linien: Dicke (px, 0 = automatisch)", 0.0, 0.0, 100.0, "spinbox"),
      enumSpec("seam", "Naht", {"Minimalfehler", "Mitte der Überlappung", "Position (%)"}),
      floatSpec("seamPosition", "Nahtposition (%)", 50.0, 0.0, 100.0, "slider"),
      enumSpec("blend", "Überblendung", {"Mehrband", "Weich (weiche Kante)", "Hart (Naht)"}),
      intSpec("bands", "Bänder", 5, 2, 8),
      floatSpec("featherWidth", "Weiche Kante (px)", 40.0, 1.0, 5000.0, "spinbox"),
      boolSpec("exposureCompensation", "Belichtung angleichen"),
      boolSpec("removeLines", "Laserlinien entfernen"),
      floatSpec("lineRemovalWidth", "Entfernungsbreite (px, 0 = automatisch)", 0.0, 0.0, 200.0, "spinbox"),
      enumSpec("canvas", "Arbeitsfläche", {"Vereinigung", "Nur Überlappung zuschneiden (größtes Rechteck)"}),
      colourSpec("background", "Hintergrundfarbe", core::Color{0.0f, 0.0f, 0.0f, 0.0f}),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<HalvesNode>(d));
}

}  // namespace velto::nodes::detail
