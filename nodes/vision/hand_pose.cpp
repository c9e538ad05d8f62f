// velto.ai.handpose: the skeleton of a chosen hand over the image (drawn per
// pixel with analytic anti-aliasing), a soft hand mask of finger capsules and
// the palm, one joint's position and confidence, and the hand's side.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/canvas.h"
#include "core/tile_loop.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/hands.h"
#include "nodes/vision/shape_distance.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "vision/pose_detection.h"

namespace velto::nodes::detail {

namespace {

// Pairs of joint indices, forming five chains of four bones that each start at the wrist, joint 0.
constexpr int kBones[20][2] = {{0, 1},   {1, 2},   {2, 3},   {3, 4},   {0, 5},   {5, 6},   {6, 7},
                               {7, 8},   {0, 9},   {9, 10},  {10, 11}, {11, 12}, {0, 13}, {13, 14},
                               {14, 15}, {15, 16}, {0, 17},  {17, 18}, {18, 19}, {19, 20}};
// Listed in order around the palm, since neighbouring entries become the edges of the polygon.
constexpr int kPalm[6] = {0, 1, 5, 9, 13, 17};

// Position equals joint index, so entry 8 is the index fingertip, the parameter's default. The
// list is built on the first call and lives until the program ends, which keeps the returned
// reference valid.
const std::vector<std::string>& jointLabels() {
  static const std::vector<std::string> labels = {
      "Handgelenk",           "Daumensattelgelenk",     "Daumengrundgelenk",      "Daumenendgelenk",
      "Daumenspitze",         "Zeigefingergrundgelenk", "Zeigefingermittelgelenk", "Zeigefingerendgelenk",
      "Zeigefingerspitze",    "Mittelfingergrundgelenk", "Mittelfingermittelgelenk", "Mittelfingerendgelenk",
      "Mittelfingerspitze",   "Ringfingergrundgelenk",  "Ringfingermittelgelenk", "Ringfingerendgelenk",
      "Ringfingerspitze",     "Kleinfingergrundgelenk", "Kleinfingermittelgelenk", "Kleinfingerendgelenk",
      "Kleinfingerspitze"};
  return labels;
}

// Full coverage up to d = 0, one half at width / 2, none from width on. The width must be above
// zero because it is a divisor.
float smoothFalloff(float d, float width) {
  const float u = std::clamp(d / width, 0.0f, 1.0f);
  return 1.0f - u * u * (3.0f - 2.0f * u);
}

// One pass over the tiles paints both images, the skeleton overlay and the mask, from the same
// joint distances; the scalar outputs come directly from the chosen hand.
class HandPoseNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long handMode = paramInt(ctx, "hand", 0);
    const long long handIndex = paramInt(ctx, "handIndex", 0);
    // Limited to the 21 joints because it is used as an array index below.
    const auto joint = static_cast<std::size_t>(std::clamp(paramInt(ctx, "joint", 8), 0LL, 20LL));
    const auto t = static_cast<float>(paramDouble(ctx, "minConfidence", 0.3));
    const auto maxHands = static_cast<int>(std::clamp(paramInt(ctx, "maxHands", 2), 1LL, 4LL));
    const bool onBlack = paramInt(ctx, "display", 0) != 0;
    // Widths, dot size and feather are given in pixels and follow the render scale, so that a
    // reduced render keeps the same look.
    const float s = ctx.renderScale();
    const float lineWidth = std::max(static_cast<float>(paramDouble(ctx, "lineWidth", 3.0)), 0.0f) * s;
    const float dotSize = std::max(static_cast<float>(paramDouble(ctx, "pointSize", 8.0)), 0.0f) * s;
    const core::Color color = paramColor(ctx, "color", {0.1f, 1.0f, 0.4f, 1.0f});
    // Halved because distances are measured from the middle of the bone: a thickness of 24 covers
    // 12 pixels to each side.
    const float halfThickness = std::max(static_cast<float>(paramDouble(ctx, "maskThickness", 24.0)), 0.0f) * 0.5f * s;
    const float feather = std::max(static_cast<float>(paramDouble(ctx, "feather", 6.0)), 0.0f) * s;
    const bool invert = paramBool(ctx, "invert", false);
    // The soft edge of lines and dots shrinks with the render scale but not below half a pixel,
    // which also keeps smoothFalloff's divisor above zero.
    const float aa = std::max(s, 0.5f);

    const core::ImageBuffer& image = visionInputImage(ctx);
    const int width = image.desc.width;
    const int height = image.desc.height;
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    vision::HandPoseResult r = vision::detectHandPoseCached(image, maxHands);
    if (!r.ok) {
      ctx.addWarning(visionUnavailableWarning("Handpose", "Hand Pose", r.error,
                                              ") -- gebe eine schwarze Maske ohne Hand aus.",
                                              ") -- outputting a black mask without a hand."));
      // Clearing the list makes a failure look like a picture without hands, for both the choice
      // and the count.
      r.hands.clear();
    }
    const int chosen = chooseHand(r.hands, handMode, handIndex);

    // Neutral values for the case without a hand: the middle of the picture with confidence 0.
    double jointX = 0.5, jointY = 0.5, jointConfidence = 0.0;
    std::string side;
    // Joints in pixels as flat x, y pairs: joint j is at 2j and 2j + 1, so the tip with index 8 is
    // at 16 and 17.
    std::array<float, 2 * vision::kHandJointCount> points{};
    std::array<float, vision::kHandJointCount> confidences{};
    std::vector<float> palm;
    if (chosen >= 0) {
      const vision::HandPose& hand = r.hands[static_cast<std::size_t>(chosen)];
      jointX = hand.joints[joint].x;
      jointY = hand.joints[joint].y;
      jointConfidence = hand.joints[joint].confidence;
      // When the side is unknown or has another code, the text stays empty.
      if (hand.chiralityKnown && hand.chirality == 1) side = "left";
      if (hand.chiralityKnown && hand.chirality == 2) side = "right";
      for (int j = 0; j < vision::kHandJointCount; ++j) {
        points[2 * static_cast<std::size_t>(j)] = hand.joints[static_cast<std::size_t>(j)].x * w;
        points[2 * static_cast<std::size_t>(j) + 1] = hand.joints[static_cast<std::size_t>(j)].y * h;
        confidences[static_cast<std::size_t>(j)] = hand.joints[static_cast<std::size_t>(j)].confidence;
      }
      // The palm is used only if all six corners reach the threshold, because one misplaced corner
      // would distort the whole area. Bones and dots are still judged one by one.
      if (std::all_of(std::begin(kPalm), std::end(kPalm),
                      [&](int j) { return confidences[static_cast<std::size_t>(j)] >= t; })) {
        for (int j : kPalm) {
          palm.push_back(points[2 * static_cast<std::size_t>(j)]);
          palm.push_back(points[2 * static_cast<std::size_t>(j) + 1]);
        }
      }
    }

    const bool usable = isUsableImage(image);
    const int channels = image.desc.channels;
    core::ImageDesc desc;
    desc.width = width;
    desc.height = height;
    desc.channels = 4;
    // Mask and overlay share one description, so they have the same tile grid and a single loop
    // can fill both.
    core::ImageBuffer mask(desc, ctx.bufferPool());
    core::ImageBuffer overlay(desc, ctx.bufferPool());
    const RgbaColor top{color.r, color.g, color.b, color.a};
    forEachOutputTile(ctx, mask, [&](const TileSpan& tile) {
      // The loop is driven by the mask; the overlay's tile is fetched by the same tile
      // coordinates. The input picture has the same width and height, so its tile covers the same
      // pixels too.
      float* drawn = overlay.mutableTile(tile.tx, tile.ty)->mutableData();
      // A null source stands for a black background, either requested or because the picture
      // cannot be read.
      const float* source = usable && !onBlack ? image.tile(tile.tx, tile.ty)->data : nullptr;
      for (int y = 0; y < tile.rows; ++y) {
        const float py = static_cast<float>(tile.y0 + y) + 0.5f;
        for (int x = 0; x < tile.columns; ++x) {
          const float px = static_cast<float>(tile.x0 + x) + 0.5f;
          // m collects the mask's coverage and c that of the drawing. Both grow by maximum, so
          // overlapping bones merge without adding up.
          float m = 0.0f;
          float c = 0.0f;
          if (chosen >= 0) {
            for (const auto& bone : kBones) {
              const auto a = static_cast<std::size_t>(bone[0]);
              const auto b = static_cast<std::size_t>(bone[1]);
              // A bone needs both of its ends to be certain enough, otherwise it is missing from
              // mask and drawing alike.
              if (confidences[a] < t || confidences[b] < t) continue;
              const float d =
                  segmentDistance(px, py, points[2 * a], points[2 * a + 1], points[2 * b], points[2 * b + 1]);
              // The same distance serves twice: with half the mask thickness for a wide capsule,
              // and with half the line width for the drawn stroke.
              m = std::max(m, softCoverage(d - halfThickness, feather));
              c = std::max(c, smoothFalloff(d - lineWidth / 2.0f, aa));
            }
            // palm is either empty or holds six points, 12 numbers. Unlike the bones, the polygon
            // is not widened by the mask thickness.
            if (palm.size() >= 6) {
              m = std::max(m, softCoverage(polygonSignedDistance(palm.data(), static_cast<int>(palm.size() / 2), px, py),
                                           feather));
            }
            // Dots depend on their own joint alone, so one can appear where the adjoining bones
            // were left out. They go into the drawing, not into the mask.
            for (std::size_t j = 0; j < confidences.size(); ++j) {
              if (confidences[j] < t) continue;
              const float d = std::hypot(px - points[2 * j], py - points[2 * j + 1]);
              c = std::max(c, smoothFalloff(d - dotSize / 2.0f, aa));
            }
          }
          // Applies to the mask only. Without a hand, inverting gives a white mask.
          if (invert) m = 1.0f - m;
          m = std::clamp(m, 0.0f, 1.0f);
          float* mp = tile.out + tileOffset(x, y, 4);
          mp[0] = m;
          mp[1] = m;
          mp[2] = m;
          mp[3] = 1.0f;
          // Opaque black, kept when there is no source.
          RgbaColor base{0.0f, 0.0f, 0.0f, 1.0f};
          if (source != nullptr) {
            const float* in = source + tileOffset(x, y, channels);
            // From three channels on the first three are colour, and alpha is taken from the input
            // only when there are exactly four. With fewer, the first channel is spread as grey.
            if (channels >= 3) {
              base = {in[0], in[1], in[2], channels == 4 ? in[3] : 1.0f};
            } else {
              base = {in[0], in[0], in[0], 1.0f};
            }
          }
          // Coverage scales the alpha and not the colour, so edges fade into the background
          // without darkening.
          const RgbaColor out = blendOver({top[0], top[1], top[2], top[3] * c}, base);
          float* op = drawn + tileOffset(x, y, 4);
          op[0] = out[0];
          op[1] = out[1];
          op[2] = out[2];
          op[3] = out[3];
        }
      }
    });

    setImageOutput(ctx, descriptor(), 0, std::move(overlay));
    setImageOutput(ctx, descriptor(), 1, std::move(mask));
    // All hands found are counted, not just the chosen one.
    setTypedOutput<long long>(ctx, descriptor(), 2, static_cast<long long>(r.hands.size()));
    setTypedOutput<bool>(ctx, descriptor(), 3, chosen >= 0);
    // Normalised, and published even when the joint is below the threshold; the confidence output
    // lets the user judge it.
    setTypedOutput<double>(ctx, descriptor(), 4, jointX);
    setTypedOutput<double>(ctx, descriptor(), 5, jointY);
    setTypedOutput<double>(ctx, descriptor(), 6, jointConfidence);
    setTypedOutput<std::string>(ctx, descriptor(), 7, std::move(side));
  }
};

}  // namespace

bool registerHandPoseNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.handpose", "Handpose",
      analysisUnavailableHere("Erkennt 21 Handgelenke. Zeichnet für eine gewählte Hand ein Skelett als "
                              "Überlagerung, liefert eine weiche Maske sowie Position und Konfidenz eines Gelenks."),
      1);
  d.inputs = {{"image", types.image.id, false}};
  // evaluate writes by these positions, with the overlay before the mask.
  d.outputs = {{"overlay", types.image.id, false},  {"mask", types.image.id, false},
               {"count", types.integer.id, false},  {"found", types.boolean.id, false},
               {"jointX", types.scalar.id, false},  {"jointY", types.scalar.id, false},
               {"jointConfidence", types.scalar.id, false}, {"chirality", types.text.id, false}};
  // The hand entries are passed to chooseHand by position; handIndex goes along with them. The
  // joint entries come from jointLabels, so their positions are the joint indices.
  d.params = {
      visionEnumParam("hand", "Hand", 0, {"Größte", "Index", "Linke", "Rechte"}),
      visionIntParam("handIndex", "Index", 0, 0, 3, "spinbox"),
      visionEnumParam("joint", "Gelenk", 8, jointLabels()),
      visionFloatParam("minConfidence", "Mindestkonfidenz", 0.3, 0.0, 1.0, "slider"),
      visionIntParam("maxHands", "Max. Hände", 2, 1, 4, "spinbox"),
      visionEnumParam("display", "Darstellung", 0, {"Auf Bild", "Auf Schwarz"}),
      visionFloatParam("lineWidth", "Linienstärke (px)", 3.0, 0.0, 50.0, "slider"),
      visionFloatParam("pointSize", "Punktgröße (px)", 8.0, 0.0, 100.0, "slider"),
      visionColorParam("color", "Farbe", {0.1f, 1.0f, 0.4f, 1.0f}),
      visionFloatParam("maskThickness", "Maskendicke (px)", 24.0, 1.0, 300.0, "slider"),
      visionFloatParam("feather", "Weiche Kante (px)", 6.0, 0.0, 200.0, "slider"),
      visionBoolParam("invert", "Invertieren", false),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<HandPoseNode>(d));
}

}  // namespace velto::nodes::detail
