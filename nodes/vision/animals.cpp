// velto.ai.animals: dogs and cats from the Vision layer's animal
// recognition, as one soft mask of rectangles or ellipses around their boxes
// and the label, count, centre and size of the largest animal.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/tile_loop.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "vision/classification.h"

namespace velto::nodes::detail {

namespace {

// Turns recognised animals into a grey mask and a few figures about the largest one. Detections
// are first filtered by confidence and kind; the survivors supply the label, centre, size and
// count, and are converted to pixel boxes for the mask. Each mask pixel takes its distance to
// every box, turns it into a soft coverage and keeps the highest. If recognition fails, the node
// adds a warning and carries on with an empty list, so its outputs are still written.
struct PixelBox {
  float cx, cy, hw, hh;
};

// Signed distance from p to a box grown by `margin` (negative inside).
inline float rectangleDistance(const PixelBox& b, float px, float py, float margin) {
  // How far the point lies beyond the box edge on each axis, negative within. With a centre of 50,
  // a half width of 20 and a margin of 5, px = 80 gives 30 - 25 = 5.
  const float qx = std::fabs(px - b.cx) - (b.hw + margin);
  const float qy = std::fabs(py - b.cy) - (b.hh + margin);
  const float ox = qx > 0.0f ? qx : 0.0f;
  const float oy = qy > 0.0f ? qy : 0.0f;
  // Inside the box both values are negative and the larger one belongs to the nearest edge.
  // Outside, the square root takes over: 3 and 4 beyond a corner give a distance of 5.
  const float inner = std::max(qx, qy);
  return std::sqrt(ox * ox + oy * oy) + (inner < 0.0f ? inner : 0.0f);
}

// Distance from the centre minus the ellipse's radius along the same ray.
inline float ellipseDistance(const PixelBox& b, float px, float py, float margin) {
  const float dx = px - b.cx;
  const float dy = py - b.cy;
  const float d = std::sqrt(dx * dx + dy * dy);
  float r = 0.0f;
  // At the centre there is no direction to divide by, so the radius calculation is skipped.
  if (d > 1e-6f) {
    float s = 0.0f;
    const float ax = b.hw + margin;
    const float ay = b.hh + margin;
    // A negative margin can shrink a half axis to zero or below, and the test keeps it out of the
    // division. With neither axis left, s stays 0 and so does the radius.
    if (ax > 1e-6f) s += (dx / d) * (dx / d) / (ax * ax);
    if (ay > 1e-6f) s += (dy / d) * (dy / d) / (ay * ay);
    // Along the x axis dx/d is ±1 and s is 1/(ax·ax), so the radius comes out as ax, as expected.
    r = s > 0.0f ? 1.0f / std::sqrt(s) : 0.0f;
  }
  return d - r;
}

class AnimalsNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long kind = paramInt(ctx, "kind");
    const auto minConfidence = static_cast<float>(paramDouble(ctx, "minConfidence", 0.5));
    const long long shape = paramInt(ctx, "maskShape");
    const double maskMargin = paramDouble(ctx, "maskMargin");
    const double featherParam = paramDouble(ctx, "feather", 4.0);
    const bool invert = paramBool(ctx, "invert");
    const float scale = ctx.renderScale();
    // Margin and feather are set in pixels and multiplied by the render scale so that they shrink
    // with the picture: a margin of 20 at scale 0.5 becomes 10.
    const float margin = static_cast<float>(maskMargin) * scale;
    const float featherValue = static_cast<float>(featherParam);
    const float feather = (featherValue > 0.0f ? featherValue : 0.0f) * scale;  // NaN counts as 0

    const core::ImageBuffer& image = visionInputImage(ctx);
    const int width = image.desc.width;
    const int height = image.desc.height;
    vision::AnimalRecognitionResult r = vision::recognizeAnimals(image);
    if (!r.ok) {
      ctx.addWarning(visionUnavailableWarning("Tiere", "Animals", r.error,
                                              ") -- gebe eine schwarze Maske ohne Tiere aus.",
                                              ") -- outputting a black mask without animals."));
      // Clearing the list sends a failed recognition down the same path as a picture without
      // animals.
      r.animals.clear();
    }
    std::vector<vision::AnimalObservation> kept;
    for (vision::AnimalObservation& a : r.animals) {
      // Written as a negated >= so that a NaN confidence is dropped as well; a confidence equal to
      // the limit is kept.
      if (!(a.confidence >= minConfidence)) continue;
      // The labels are compared exactly, including case. Any other label passes only with kind 0.
      const bool kindMatches = kind == 0 || (kind == 1 && a.label == "Dog") || (kind == 2 && a.label == "Cat");
      // The observation is moved out, so r.animals must not be read after this loop.
      if (kindMatches) kept.push_back(std::move(a));
    }

    std::string label;
    // Without an animal the centre outputs rest at the middle of the picture and the size at 0;
    // the "found" output tells this apart from a real animal there.
    float centerX = 0.5f;
    float centerY = 0.5f;
    float size = 0.0f;
    // The result is an index into kept, not a copy, so kept has to stay unchanged while it is
    // used.
    if (const auto largest =
            largestByArea(kept, [](const vision::AnimalObservation& a) { return a.width * a.height; })) {
      const vision::AnimalObservation& a = kept[*largest];
      label = a.label;
      centerX = a.x + a.width / 2.0f;
      centerY = a.y + a.height / 2.0f;
      // Mean of the two normalised sides: 0.4 wide and 0.2 high gives 0.3.
      size = (a.width + a.height) / 2.0f;
    }
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    std::vector<PixelBox> boxes;
    boxes.reserve(kept.size());
    for (const vision::AnimalObservation& a : kept) {
      // Normalised corner and size become centre and half size in pixels. In a picture 800 wide, x
      // = 0.25 and width = 0.5 give cx = 400 and hw = 200.
      boxes.push_back({(a.x + a.width / 2.0f) * w, (a.y + a.height / 2.0f) * h, a.width / 2.0f * w,
                       a.height / 2.0f * h});
    }

    core::ImageDesc desc;
    desc.width = width;
    desc.height = height;
    desc.channels = 4;
    core::ImageBuffer mask(desc, ctx.bufferPool());
    const bool ellipse = shape != 0;
    // The lambda captures by reference but only reads the shared boxes and settings; it writes
    // solely to the tile it is handed.
    forEachOutputTile(ctx, mask, [&](const TileSpan& tile) {
      for (int y = 0; y < tile.rows; ++y) {
        float* to = tile.out + tileOffset(0, y, 4);
        // Adding the tile's origin gives picture coordinates, in which the boxes are stated, and
        // 0.5 moves the sample to the pixel centre. Without the origin the shapes would repeat in
        // each tile.
        const float py = static_cast<float>(tile.y0 + y) + 0.5f;
        for (int x = 0; x < tile.columns; ++x) {
          float v;
          if (boxes.empty()) {
            v = invert ? 1.0f : 0.0f;
          } else {
            const float px = static_cast<float>(tile.x0 + x) + 0.5f;
            float m = 0.0f;
            for (const PixelBox& b : boxes) {
              const float e = ellipse ? ellipseDistance(b, px, py, margin) : rectangleDistance(b, px, py, margin);
              // The maximum joins the shapes without adding them up, so an overlap of 0.6 and 0.7
              // gives 0.7 and no bright seam.
              m = std::max(m, softCoverage(e, feather));
            }
            v = invert ? 1.0f - m : m;
            // Also turns NaN into 0, because the first comparison is then false.
            v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
          }
          to[4 * x] = v;
          to[4 * x + 1] = v;
          to[4 * x + 2] = v;
          to[4 * x + 3] = 1.0f;
        }
      }
    });

    setImageOutput(ctx, descriptor(), 0, std::move(mask));
    // label is moved from here, so nothing after this line may read it.
    setTypedOutput<std::string>(ctx, descriptor(), 1, std::move(label));
    setTypedOutput<long long>(ctx, descriptor(), 2, static_cast<long long>(kept.size()));
    setTypedOutput<double>(ctx, descriptor(), 3, static_cast<double>(centerX));
    setTypedOutput<double>(ctx, descriptor(), 4, static_cast<double>(centerY));
    setTypedOutput<double>(ctx, descriptor(), 5, static_cast<double>(size));
    setTypedOutput<bool>(ctx, descriptor(), 6, !kept.empty());
  }
};

}  // namespace

bool registerAnimalsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.animals", "Tiere",
      analysisUnavailableHere("Erkennt Hunde und Katzen. Liefert eine weiche Maske je erkanntem Tier sowie "
                              "Bezeichnung, Anzahl, Mitte und Größe des größten Tiers."),
      1);
  d.inputs = {{"image", types.image.id, false}};
  // Listed in the order of the indices 0 to 6 that evaluate writes.
  d.outputs = {{"mask", types.image.id, false},     {"label", types.text.id, false},
               {"count", types.integer.id, false},  {"centerX", types.scalar.id, false},
               {"centerY", types.scalar.id, false}, {"size", types.scalar.id, false},
               {"found", types.boolean.id, false}};
  // The enum positions are what evaluate compares with: 1 is dogs, 2 is cats, and any maskShape
  // but 0 is the ellipse. The defaults 0.5 and 4.0 are repeated as fallbacks there, so change both
  // places together.
  d.params = {
      visionEnumParam("kind", "Tierart", 0, {"Alle", "Hunde", "Katzen"}),
      visionFloatParam("minConfidence", "Mindestkonfidenz", 0.5, 0.0, 1.0, "slider"),
      visionEnumParam("maskShape", "Maskenform", 0, {"Rechteck", "Ellipse"}),
      visionFloatParam("maskMargin", "Maskenrand (px)", 0.0, -200.0, 200.0, "slider"),
      visionFloatParam("feather", "Weiche Kante (px)", 4.0, 0.0, 500.0, "slider"),
      visionBoolParam("invert", "Invertieren", false),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<AnimalsNode>(d));
}

}  // namespace velto::nodes::detail
