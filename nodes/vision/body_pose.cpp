// velto.ai.bodypose: the stick figure of a chosen person over the image, a
// soft body mask (limb capsules, torso, head disc) and one joint's position
// and confidence.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/canvas.h"
#include "core/messages.h"
#include "core/tile_loop.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/shape_distance.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "vision/pose_detection.h"

namespace velto::nodes::detail {

namespace {

// Each pair indexes the joints in the order of jointLabels, so {6, 8} runs from the left shoulder
// to the left elbow and 18 is the pelvis. Both the overlay strokes and the mask capsules in
// evaluate use this table, so a changed pair alters both outputs.
constexpr int kLimbs[13][2] = {{6, 8},   {8, 10},  {7, 9},  {9, 11},  {12, 14}, {14, 16}, {13, 15},
                               {15, 17}, {1, 6},   {1, 7},  {1, 18},  {18, 12}, {18, 13}};
// These pairs join neck, eyes and ears to the nose for the overlay alone. The mask covers the head
// with a disc instead.
constexpr int kHead[5][2] = {{0, 1}, {0, 2}, {0, 3}, {2, 4}, {3, 5}};

// The position of a label is the joint's index: the "joint" parameter offers this list, and
// evaluate uses the chosen number directly on the detected joints. Reordering the labels would
// make the node report a different joint than the one named.
const std::vector<std::string>& jointLabels() {
  static const std::vector<std::string> labels = {
      "Nase",           "Nacken",          "Linkes Auge",       "Rechtes Auge",       "Linkes Ohr",
      "Rechtes Ohr",    "Linke Schulter",  "Rechte Schulter",   "Linker Ellbogen",    "Rechter Ellbogen",
      "Linkes Handgelenk", "Rechtes Handgelenk", "Linke Hüfte", "Rechte Hüfte",       "Linkes Knie",
      "Rechtes Knie",   "Linker Knöchel",  "Rechter Knöchel",   "Becken"};
  return labels;
}

std::string decimal(long long v) { return std::to_string(v); }

class BodyPoseNode final : public runtime::INode {
 public:
  using INode::INode;

  // Picks one person, copies that person's joints into pixel arrays, and builds the overlay and
  // the mask from them independently. When nobody is chosen it still sets all seven outputs, with
  // neutral joint values.
  void evaluate(runtime::EvalContext& ctx) override {
    const long long personMode = paramInt(ctx, "person", 0);
    // The index counts from 1 for the user and is turned into a vector position further down.
    const long long personIndex = std::clamp(paramInt(ctx, "personIndex", 1), 1LL, 8LL);
    const auto joint = static_cast<std::size_t>(std::clamp(paramInt(ctx, "joint", 0), 0LL, 18LL));
    const float t = vision::clamp01(static_cast<float>(paramDouble(ctx, "minConfidence", 0.3)));
    const bool onBlack = paramInt(ctx, "display", 0) != 0;
    // Sizes are given in full-size pixels, so each is multiplied by the render scale to keep the
    // figure's proportions in a reduced render: a 3 px line at scale 0.5 is drawn 1.5 px wide.
    const float s = ctx.renderScale();
    const float lineWidth = std::max(static_cast<float>(paramDouble(ctx, "lineWidth", 3.0)), 0.0f) * s;
    const float radius = std::max(static_cast<float>(paramDouble(ctx, "pointSize", 6.0)), 0.0f) * s;
    const core::Color color = paramColor(ctx, "color", {0.1f, 1.0f, 0.2f, 1.0f});
    const float thickness = std::max(static_cast<float>(paramDouble(ctx, "maskThickness", 14.0)), 0.0f) * s;
    const float feather = std::max(static_cast<float>(paramDouble(ctx, "feather", 4.0)), 0.0f) * s;
    const bool invert = paramBool(ctx, "invert", false);

    const core::ImageBuffer& image = visionInputImage(ctx);
    const int width = image.desc.width;
    const int height = image.desc.height;
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    vision::BodyPoseResult r = vision::detectBodyPoseCached(image);
    if (!r.ok) {
      ctx.addWarning(visionUnavailableWarning("Körperpose", "Body Pose", r.error,
                                              ") -- gebe eine schwarze Maske ohne Person aus.",
                                              ") -- outputting a black mask without a person."));
      // Clearing the list lets a failed detection take the same path as an image without people:
      // count 0, found false, nothing drawn.
      r.bodies.clear();
    }
    const auto count = static_cast<long long>(r.bodies.size());

    // -1 stands for nobody, and every later use of a body is guarded by chosen >= 0.
    int chosen = -1;
    if (personMode == 0) {
      const auto largest =
          largestByArea(r.bodies, [](const vision::BodyPose& b) { return b.boundsWidth * b.boundsHeight; });
      if (largest) chosen = static_cast<int>(*largest);
    } else if (personIndex <= count) {
      chosen = static_cast<int>(personIndex - 1);
    } else if (count > 0) {
      // Asking for person 3 when two were found gives this warning and leaves chosen at -1, while
      // count stays 2 and found stays true. With no people at all there is no warning, because
      // that is an ordinary result.
      ctx.addWarning(core::localizedMessage(
          "Körperpose: Index " + decimal(personIndex) + " liegt außerhalb der erkannten Personen (" + decimal(count) +
              ").",
          "Body Pose: Index " + decimal(personIndex) + " is outside the detected people (" + decimal(count) + ")."));
    }

    // The image centre with confidence 0 is reported when nobody is chosen or the joint has no
    // confidence. The position stays normalised to 0..1, and minConfidence does not filter it.
    double jointX = 0.5, jointY = 0.5, jointConfidence = 0.0;
    std::array<float, 2 * vision::kBodyJointCount> points{};
    std::array<float, vision::kBodyJointCount> confidences{};
    // A joint takes part in the drawing and the mask when its confidence reaches the threshold.
    // With a threshold of 0 the zero-filled arrays would pass as well, so the chosen >= 0 checks
    // must stay in front of any use.
    const auto ok = [&](int j) { return confidences[static_cast<std::size_t>(j)] >= t; };
    const auto px = [&](int j) { return points[2 * static_cast<std::size_t>(j)]; };
    const auto py = [&](int j) { return points[2 * static_cast<std::size_t>(j) + 1]; };
    if (chosen >= 0) {
      const vision::BodyPose& body = r.bodies[static_cast<std::size_t>(chosen)];
      if (body.confidences[joint] > 0.0f) {
        jointX = body.joints[joint].x;
        jointY = body.joints[joint].y;
        jointConfidence = body.confidences[joint];
      }
      for (std::size_t j = 0; j < confidences.size(); ++j) {
        // Joints are stored as interleaved x, y in pixels, each axis scaled by its own side: x =
        // 0.25 in an image 800 wide becomes 200.
        points[2 * j] = body.joints[j].x * w;
        points[2 * j + 1] = body.joints[j].y * h;
        confidences[j] = body.confidences[j];
      }
    }

    // The overlay: the input (or black) with the figure drawn over it.
    RgbaCanvas canvas(width, height);
    if (width >= 1 && height >= 1) {
      const int channels = image.desc.channels;
      for (int y = 0; y < height; ++y) {
        // The factors are widened before they are multiplied, so the offset of a late row in a
        // large image cannot overflow int.
        float* row = canvas.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
        for (int x = 0; x < width; ++x) {
          float* p = row + 4 * static_cast<std::size_t>(x);
          if (onBlack) {
            p[0] = p[1] = p[2] = 0.0f;
          } else {
            const float r0 = image.pixel(x, y, 0);
            p[0] = r0;
            // One or two channels show as grey (a second channel is not read).
            p[1] = channels >= 3 ? image.pixel(x, y, 1) : r0;
            p[2] = channels >= 3 ? image.pixel(x, y, 2) : r0;
          }
          // The overlay's background is opaque whatever alpha the input carries.
          p[3] = 1.0f;
        }
      }
    }
    if (chosen >= 0 && (lineWidth > 0.0f || radius > 0.0f)) {
      const RgbaColor paint{color.r, color.g, color.b, color.a};
      if (lineWidth > 0.0f) {
        const auto segment = [&](const int (&pair)[2]) {
          // A segment needs both ends; one uncertain joint removes every line that touches it but
          // leaves the other lines alone.
          if (!ok(pair[0]) || !ok(pair[1])) return;
          strokeLine(canvas, paint, px(pair[0]), py(pair[0]), px(pair[1]), py(pair[1]), lineWidth, 0.0, 0.0);
        };
        for (const auto& pair : kLimbs) segment(pair);
        for (const auto& pair : kHead) segment(pair);
      }
      // Discs come after the lines so that they lie on top of the line ends. Either part can be
      // switched off by setting its size to 0.
      if (radius > 0.0f) {
        for (int j = 0; j < vision::kBodyJointCount; ++j) {
          if (ok(j)) fillCircle(canvas, paint, px(j), py(j), radius);
        }
      }
    }

    // Mask shapes.
    bool head = false;
    float headX = 0.0f, headY = 0.0f, headRadius = 0.0f;
    std::array<float, 8> torso{};
    bool hasTorso = false;
    if (chosen >= 0) {
      const vision::BodyPose& body = r.bodies[static_cast<std::size_t>(chosen)];
      // Measured in normalised coordinates, without regard to the image's aspect ratio; the
      // conversion to pixels below uses the mean of width and height.
      const auto normalisedDistance = [&body](int a, int b) {
        return std::hypot(body.joints[static_cast<std::size_t>(a)].x - body.joints[static_cast<std::size_t>(b)].x,
                          body.joints[static_cast<std::size_t>(a)].y - body.joints[static_cast<std::size_t>(b)].y);
      };
      // The disc is centred on the nose, so without a nose there is none. The ear distance serves
      // as the head's diameter; if an ear is missing, the eye distance times 2.2 replaces it, so
      // eyes 0.05 apart count as 0.11.
      if (ok(0)) {
        float d = 0.0f;
        if (ok(4) && ok(5)) {
          d = normalisedDistance(4, 5);
        } else if (ok(2) && ok(3)) {
          d = 2.2f * normalisedDistance(2, 3);
        }
        if (d > 0.0f) {
          // Half the diameter times the mean side: ears 0.1 apart in a 1000 x 600 image give 800 *
          // 0.05 = 40 pixels.
          headRadius = ((w + h) * 0.5f) * (d * 0.5f);
          headX = px(0);
          headY = py(0);
          head = headRadius > 0.0f;
        }
      }
      if (ok(6) && ok(7) && ok(12) && ok(13)) {
        // The corners go round the outline: left shoulder, right shoulder, right hip, left hip.
        // Listing them in index order would make the edges cross and turn the quadrilateral into a
        // bow tie.
        torso = {px(6), py(6), px(7), py(7), px(13), py(13), px(12), py(12)};
        hasTorso = true;
      }
    }
    core::ImageDesc desc;
    desc.width = width;
    desc.height = height;
    desc.channels = 4;
    core::ImageBuffer mask(desc, ctx.bufferPool());
    forEachOutputTile(ctx, mask, [&](const TileSpan& tile) {
      for (int y = 0; y < tile.rows; ++y) {
        float* to = tile.out + tileOffset(0, y, 4);
        // Distances are taken from the pixel's centre in whole-image coordinates, hence the tile
        // origin plus 0.5. Using tile-local positions would repeat the figure's offset in every
        // tile.
        const float cy = static_cast<float>(tile.y0 + y) + 0.5f;
        for (int x = 0; x < tile.columns; ++x) {
          const float cx = static_cast<float>(tile.x0 + x) + 0.5f;
          float v = 0.0f;
          if (chosen >= 0) {
            for (const auto& limb : kLimbs) {
              if (!ok(limb[0]) || !ok(limb[1])) continue;
              const float d = segmentDistance(cx, cy, px(limb[0]), py(limb[0]), px(limb[1]), py(limb[1]));
              // Subtracting the thickness turns the distance to the bone into a signed distance to
              // a capsule, negative inside. The thickness therefore acts as a radius: 14 gives a
              // limb 28 pixels across. Taking the maximum unites the shapes without adding up
              // their soft edges where they overlap.
              v = std::max(v, softCoverage(d - thickness, feather));
            }
            if (hasTorso) v = std::max(v, softCoverage(polygonSignedDistance(torso.data(), 4, cx, cy), feather));
            if (head) v = std::max(v, softCoverage(std::hypot(cx - headX, cy - headY) - headRadius, feather));
          }
          // Inversion follows the union of all shapes, so it flips the finished mask: 0.25 becomes
          // 0.75.
          if (invert) v = 1.0f - v;
          v = std::clamp(v, 0.0f, 1.0f);
          to[4 * x] = v;
          to[4 * x + 1] = v;
          to[4 * x + 2] = v;
          to[4 * x + 3] = 1.0f;
        }
      }
    });

    // The output numbers are positions in the d.outputs list of registerBodyPoseNode; both must
    // change together, including the value types.
    setImageOutput(ctx, descriptor(), 0, canvasToImage(canvas, ctx.bufferPool()));
    setImageOutput(ctx, descriptor(), 1, std::move(mask));
    setTypedOutput<long long>(ctx, descriptor(), 2, count);
    setTypedOutput<bool>(ctx, descriptor(), 3, count > 0);
    setTypedOutput<double>(ctx, descriptor(), 4, jointX);
    setTypedOutput<double>(ctx, descriptor(), 5, jointY);
    setTypedOutput<double>(ctx, descriptor(), 6, jointConfidence);
  }
};

}  // namespace

bool registerBodyPoseNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.bodypose", "Körperpose",
      analysisUnavailableHere("Erkennt die Körperhaltung von Personen (19 Gelenke). Liefert für eine gewählte "
                              "Person ein Strichmännchen als Überlagerung, eine weiche Maske und Position und "
                              "Konfidenz eines Gelenks."),
      1);
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"overlay", types.image.id, false}, {"mask", types.image.id, false},
               {"count", types.integer.id, false}, {"found", types.boolean.id, false},
               {"jointX", types.scalar.id, false}, {"jointY", types.scalar.id, false},
               {"jointConfidence", types.scalar.id, false}};
  // Enum values are list positions, so "Größte" must stay first for the personMode == 0 test. The
  // defaults are repeated as fallbacks in evaluate and should be kept equal there.
  d.params = {
      visionEnumParam("person", "Person", 0, {"Größte", "Index"}),
      visionIntParam("personIndex", "Index", 1, 1, 8, "spinbox"),
      visionEnumParam("joint", "Gelenk", 0, jointLabels()),
      visionFloatParam("minConfidence", "Mindestkonfidenz", 0.3, 0.0, 1.0, "slider"),
      visionEnumParam("display", "Darstellung", 0, {"Skelett über Bild", "Nur Skelett auf Schwarz"}),
      visionFloatParam("lineWidth", "Linienstärke (px)", 3.0, 0.0, 50.0, "slider"),
      visionFloatParam("pointSize", "Punktgröße (px)", 6.0, 0.0, 100.0, "slider"),
      visionColorParam("color", "Farbe", {0.1f, 1.0f, 0.2f, 1.0f}, "colorpicker"),
      visionFloatParam("maskThickness", "Maskendicke (px)", 14.0, 0.0, 300.0, "slider"),
      visionFloatParam("feather", "Weiche Kante (px)", 4.0, 0.0, 500.0, "slider"),
      visionBoolParam("invert", "Invertieren", false),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<BodyPoseNode>(d));
}

}  // namespace velto::nodes::detail
