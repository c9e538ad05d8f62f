// velto.ai.smartcrop: cuts the picture to an aspect ratio around a region of
// interest (saliency, or the faces with head room and an optional eye line on
// the upper third). The cut copies the input's pixels one to one; without
// Vision it is centred.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "core/tile_loop.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "vision/face_detection.h"
#include "vision/saliency.h"

namespace velto::nodes::detail {

namespace {

// Width and height of the fixed ratios, looked up with aspect − 1, so the rows must stay in the
// order of the "aspect" labels after "Original": value 6 reads row 5, which is 16:9.
constexpr double kAspects[7][2] = {{1, 1}, {4, 5}, {5, 4}, {3, 2}, {2, 3}, {16, 9}, {9, 16}};

// lo for anything below lo, NaN included; hi above hi.
double clampTo(double v, double lo, double hi) { return v > lo ? (v < hi ? v : hi) : lo; }

// A region in fractions of the picture, origin at the top left. The defaults span the whole
// picture, so a detector that finds nothing can hand back an untouched Interest and evaluate then
// centres the cut. eyeY is read when eyeLine is set, and found goes to the output without steering
// the cut.
struct Interest {
  double x = 0.0;
  double y = 0.0;
  double width = 1.0;
  double height = 1.0;
  bool found = false;
  bool eyeLine = false;
  double eyeY = 0.0;
};

// Turns a region from saliencyInterest or faceInterest into a pixel rectangle and has cut copy it.
// The geometry runs in double-precision pixels, passes through fractions of the picture for the
// eye line, and is rounded to whole pixels at the end.
class SmartCropNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long aspect = paramInt(ctx, "aspect");
    const long long kind = paramInt(ctx, "kind");
    const double margin = paramDouble(ctx, "margin", 0.1);
    const double zoom = paramDouble(ctx, "zoom", 0.5);
    const double freeWidth = paramDouble(ctx, "freeWidth", 16.0);
    const double freeHeight = paramDouble(ctx, "freeHeight", 9.0);
    const long long facesMode = paramInt(ctx, "faces");
    const double minConfidence = paramDouble(ctx, "minConfidence", 0.5);
    const double headroom = paramDouble(ctx, "headroom", 0.5);
    const bool eyeLineThird = paramBool(ctx, "eyeLineThird");

    const core::ImageBuffer& image = visionInputImage(ctx);
    const int width = image.desc.width;
    const int height = image.desc.height;
    // An empty input counts as 1 × 1 here, which keeps the divisions below defined. The true width
    // and height still decide at the end whether there is anything to copy.
    const double wp = std::max(width, 1);
    const double hp = std::max(height, 1);

    Interest roi;
    if (kind == 2 || kind == 3) {
      roi = faceInterest(ctx, image, kind, facesMode, minConfidence, headroom, eyeLineThird);
    } else {
      roi = saliencyInterest(ctx, image, kind == 1);
    }

    // The cut's width divided by its height. Values from 8 up take the free ratio, and if either
    // free side is zero, negative or NaN, the picture's own ratio stands in.
    double a;
    if (aspect >= 1 && aspect <= 7) {
      a = kAspects[aspect - 1][0] / kAspects[aspect - 1][1];
    } else if (aspect <= 0) {
      a = width > 0 && height > 0 ? static_cast<double>(width) / height : wp / hp;
    } else {
      a = freeWidth > 0.0 && freeHeight > 0.0 ? freeWidth / freeHeight : wp / hp;
    }
    // Bounding the ratio also turns a NaN into the lower limit, so cutW / a below stays finite.
    a = clampTo(a, 1.0 / 1024.0, 1024.0);

    const double m = clampTo(margin, 0.0, 0.5);
    const double z = clampTo(zoom, 0.0, 1.0);
    const double px = clampTo(roi.x, 0.0, 1.0);
    const double py = clampTo(roi.y, 0.0, 1.0);
    // The size is limited by what remains right of px (and below py for the height), so a region
    // that reaches past the border is shortened, not shifted.
    const double qw = clampTo(roi.width, 0.0, 1.0 - px);
    const double qh = clampTo(roi.height, 0.0, 1.0 - py);
    const double x0 = px * wp;
    const double y0 = py * hp;
    const double w0 = qw * wp;
    const double h0 = qh * hp;
    const double mx = m * w0;
    const double my = m * h0;
    // The region with its margin on both sides, at least one pixel across so that an empty box
    // still has a centre to aim at. For a 1600 × 900 picture, a region at (0.5, 0.25) sized 0.25 ×
    // 0.5 and a margin of 0.1, x0 = 800 and w0 = 400 give needW = 480, needH = 540 and the centre
    // (1000, 450).
    const double needW = std::max(w0 + 2.0 * mx, 1.0);
    const double needH = std::max(h0 + 2.0 * my, 1.0);
    const double cx = x0 - mx + needW / 2.0;
    const double cy = y0 - my + needH / 2.0;
    // tightW is the narrowest width of ratio a that holds the padded region, maxW the widest that
    // fits the picture. With a = 1 the example gives max(480, 540) = 540 and min(1600, 900) = 900.
    const double tightW = std::max(needW, a * needH);
    const double maxW = std::min(wp, a * hp);
    // Zoom 0 takes the widest cut, zoom 1 the tightest; 0.5 gives 900 + 0.5 · (540 − 900) = 720. A
    // region too large for the ratio makes tightW exceed maxW, and the min then keeps the cut
    // inside the picture at the cost of trimming the region.
    double cutW = maxW + z * (tightW - maxW);
    cutW = std::min(cutW, maxW);
    cutW = std::max(cutW, 1.0);
    const double cutH = cutW / a;
    // Centred on the region, then pushed back inside the picture: left = 1000 − 360 = 640 and top
    // = 450 − 360 = 90. The inner max covers a cut taller than the picture, which the one-pixel
    // minimum width can cause with a very narrow ratio; it then starts at 0.
    const double left = clampTo(cx - cutW / 2.0, 0.0, std::max(wp - cutW, 0.0));
    const double top = clampTo(cy - cutH / 2.0, 0.0, std::max(hp - cutH, 0.0));

    const double nx = clampTo(left / wp, 0.0, 1.0);
    double ny = clampTo(top / hp, 0.0, 1.0);
    const double nw = std::min(cutW / wp, 1.0 - nx);
    const double nh = cutH / hp < 0.0 ? 0.0 : std::min(cutH / hp, 1.0 - ny);
    // Replaces the vertical centring so that the eyes lie a third of the way down the cut: eyeY =
    // 0.4 and nh = 0.6 give ny = 0.2. The picture's borders win over the third, and the last line
    // also turns a NaN into 0. The size of the cut is left as it was.
    if (roi.eyeLine) {
      ny = roi.eyeY - nh / 3.0;
      ny = std::min(ny, std::max(1.0 - nh, 0.0));
      ny = ny > 0.0 ? ny : 0.0;
    }

    // The start is held to the last pixel, so at least one column and one row remain. Start and
    // size are rounded separately and could together overrun the edge by a pixel, hence the limits
    // of width − cropX and height − cropY.
    const int cropX = std::max(std::min(roundToInt(nx * width), width - 1), 0);
    const int cropY = std::max(std::min(roundToInt(ny * height), height - 1), 0);
    int cropW = roundToInt(nw * width);
    cropW = cropW >= 1 ? std::min(cropW, width - cropX) : 1;
    int cropH = roundToInt(nh * height);
    cropH = cropH >= 1 ? std::min(cropH, height - cropY) : 1;

    if (width >= 1 && height >= 1) {
      setImageOutput(ctx, descriptor(), 0, cut(ctx, image, cropX, cropY, cropW, cropH));
    } else {
      setImageOutput(ctx, descriptor(), 0, core::ImageBuffer{});
    }
    // The reported fractions come from the rounded rectangle, so they describe the pixels really
    // copied. An empty input reports 0, 0, 1, 1.
    const double wd = std::max(width, 1);
    const double hd = std::max(height, 1);
    setTypedOutput<double>(ctx, descriptor(), 1, cropX / wd);
    setTypedOutput<double>(ctx, descriptor(), 2, cropY / hd);
    setTypedOutput<double>(ctx, descriptor(), 3, cropW / wd);
    setTypedOutput<double>(ctx, descriptor(), 4, cropH / hd);
    setTypedOutput<bool>(ctx, descriptor(), 5, roi.found);
  }

 private:
  // Nearest integer, halves away from zero; NaN gives 0 and the range is
  // bounded before the conversion.
  static int roundToInt(double v) {
    const double r = std::round(v);
    // The r == r test is reached by NaN and by values at or below −1e9, and fails for NaN alone.
    return r > -1e9 ? (r < 1e9 ? static_cast<int>(r) : 1000000000) : (r == r ? -1000000000 : 0);
  }

  // On failure the node warns and keeps the full-picture default. On success the box is taken over
  // even if hasSalientBox is false; that flag goes to the "found" output.
  static Interest saliencyInterest(runtime::EvalContext& ctx, const core::ImageBuffer& image, bool objectness) {
    Interest roi;
    const vision::SaliencyResult r = vision::computeSaliency(image, objectness ? 1u : 0u, ctx.bufferPool(), contextLoop(ctx));
    if (r.ok) {
      roi.x = r.boxX;
      roi.y = r.boxY;
      roi.width = r.boxWidth;
      roi.height = r.boxHeight;
      roi.found = r.hasSalientBox;
    } else {
      ctx.addWarning(visionUnavailableWarning("Intelligenter Zuschnitt", "Smart Crop", r.error,
                                              ") -- schneide mittig zu.", ") -- cropping to the center."));
    }
    return roi;
  }

  // Joins the accepted faces into one box, adds head room above it and works out the eye height.
  // With no face left, kind 3 falls back to saliency and kind 2 to the whole picture; this also
  // applies when detection fails, after its warning.
  static Interest faceInterest(runtime::EvalContext& ctx, const core::ImageBuffer& image, long long kind,
                               long long facesMode, double minConfidence, double headroom, bool eyeLineThird) {
    const vision::FaceDetectionResult r = vision::detectFacesCached(image);
    // The pointers refer into r.faces, so r has to outlive this list.
    std::vector<const vision::FaceObservation*> candidates;
    if (r.ok) {
      for (const vision::FaceObservation& f : r.faces) {
        // A NaN confidence fails this comparison and drops the face.
        if (static_cast<double>(f.confidence) >= minConfidence) candidates.push_back(&f);
      }
      if (facesMode != 0 && candidates.size() >= 2) {
        const std::size_t best = *largestByArea(
            candidates, [](const vision::FaceObservation* f) { return f->width * f->height; });
        candidates = {candidates[best]};
      }
    } else {
      ctx.addWarning(core::localizedMessage(
          "Intelligenter Zuschnitt: Gesichtserkennung nicht verfügbar (" + r.error + ").",
          "Smart Crop: face detection unavailable (" + r.error + ")."));
    }
    if (candidates.empty()) {
      if (kind == 3) return saliencyInterest(ctx, image, false);
      return Interest{};
    }
    // Starting from the first face relies on the return for an empty list above. Faces spanning
    // 0.2 to 0.4 and 0.5 to 0.8 give a box from 0.2 to 0.8.
    double minX = candidates[0]->x;
    double minY = candidates[0]->y;
    double maxR = static_cast<double>(candidates[0]->x) + candidates[0]->width;
    double maxB = static_cast<double>(candidates[0]->y) + candidates[0]->height;
    double eyeSum = 0.0;
    std::size_t eyePoints = 0;
    for (const vision::FaceObservation* f : candidates) {
      minX = std::min(minX, static_cast<double>(f->x));
      minY = std::min(minY, static_cast<double>(f->y));
      maxR = std::max(maxR, static_cast<double>(f->x) + f->width);
      maxB = std::max(maxB, static_cast<double>(f->y) + f->height);
      // The mean runs over single landmark points, not over faces, so a face with more eye points
      // weighs more.
      for (const auto* eye : {&f->leftEye, &f->rightEye}) {
        for (const vision::Point2f& p : *eye) {
          eyeSum += p.y;
          ++eyePoints;
        }
      }
    }
    const double bx = clampTo(minX, 0.0, 1.0);
    const double by = clampTo(minY, 0.0, 1.0);
    const double bw = clampTo(maxR - minX, 0.0, 1.0 - bx);
    const double bh = clampTo(maxB - minY, 0.0, 1.0 - by);
    Interest roi;
    // Without eye points the eyes are assumed a third of the way down the face box. This uses the
    // box before head room is added, which would otherwise raise the estimate.
    roi.eyeY = eyePoints > 0 ? eyeSum / static_cast<double>(eyePoints) : by + bh / 3.0;
    if (!(roi.eyeY == roi.eyeY)) roi.eyeY = by + bh / 3.0;  // a NaN landmark
    const double h = clampTo(headroom, 0.0, 1.0);
    // Head room moves the top edge up and leaves the bottom where it is: by = 0.3, bh = 0.2 and h
    // = 0.5 give top = 0.2 and a height of 0.3. Near the picture's upper edge there is less room
    // to add.
    const double top = std::max(by - h * bh, 0.0);
    roi.x = bx;
    roi.y = top;
    roi.width = bw;
    roi.height = std::max(by + bh - top, 0.0);
    roi.found = true;
    roi.eyeLine = eyeLineThird;
    return roi;
  }

  // The rectangle of the input's pixels, copied tile by tile into an image
  // with the input's description and the cut's size. Every pixel of the cut
  // is copied, so its tiles are taken without zeroing.
  static core::ImageBuffer cut(runtime::EvalContext& ctx, const core::ImageBuffer& image, int x0, int y0, int width,
                               int height) {
    core::ImageDesc desc = image.desc;
    desc.width = width;
    desc.height = height;
    core::ImageBuffer out(desc, ctx.bufferPool(), core::TileFill::ForOverwrite);
    out.desc = desc;  // the constructor leaves the origin path and placement empty
    const int channels = image.desc.channels;
    // The rectangle must lie inside the input, which evaluate ensures by clamping it first. Output
    // and input tiles rarely line up, so one output row may draw on several input tiles.
    forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
      for (int y = 0; y < tile.rows; ++y) {
        const int sy = y0 + tile.y0 + y;
        int x = 0;
        while (x < tile.columns) {
          const int sx = x0 + tile.x0 + x;
          // A run ends at the output tile's edge or at the input tile's, whichever comes first,
          // because pixels are contiguous only within a tile row. If tiles were 256 wide, x0 = 200
          // would split the first full row into runs of 56 and 200.
          const int run = std::min(tile.columns - x, core::kTileSize - sx % core::kTileSize);
          const float* from = image.tile(sx / core::kTileSize, sy / core::kTileSize)->data +
                              tileOffset(sx % core::kTileSize, sy % core::kTileSize, channels);
          std::memcpy(tile.out + tileOffset(x, y, channels), from,
                      static_cast<std::size_t>(run) * static_cast<std::size_t>(channels) * sizeof(float));
          x += run;
        }
      }
    });
    return out;
  }
};

}  // namespace

// The order of the outputs is the index evaluate writes to (0 image, 1 to 4 the rectangle, 5
// found), and the order of the enum labels is the number it compares. Both have to change together
// with evaluate.
bool registerSmartCropNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.smartcrop", "Intelligenter Zuschnitt",
      "Schneidet das Bild auf ein gewähltes Seitenverhältnis zu und hält dabei die auffällige Region oder die "
      "erkannten Gesichter im Bild. Für Porträts sind Kopfraum und Augenlinie einstellbar.",
      2);
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}, {"cropX", types.scalar.id, false},
               {"cropY", types.scalar.id, false}, {"cropW", types.scalar.id, false},
               {"cropH", types.scalar.id, false}, {"found", types.boolean.id, false}};
  d.params = {
      visionEnumParam("aspect", "Seitenverhältnis", 0,
                      {"Original", "1:1", "4:5", "5:4", "3:2", "2:3", "16:9", "9:16", "Benutzerdefiniert"}),
      visionEnumParam("kind", "Modus", 0, {"Aufmerksamkeit", "Objekte", "Gesichter", "Gesichter, sonst Salienz"}),
      visionFloatParam("margin", "Rand um die Region", 0.1, 0.0, 0.5, "slider"),
      visionFloatParam("zoom", "Zoom", 0.5, 0.0, 1.0, "slider"),
      visionFloatParam("freeWidth", "Breite (benutzerdefiniert)", 16.0, 0.01, 100.0),
      visionFloatParam("freeHeight", "Höhe (benutzerdefiniert)", 9.0, 0.01, 100.0),
      visionEnumParam("faces", "Gesichter", 0, {"Alle", "Nur größtes"}),
      visionFloatParam("minConfidence", "Mindestkonfidenz", 0.5, 0.0, 1.0, "slider"),
      visionFloatParam("headroom", "Kopfraum", 0.5, 0.0, 1.0, "slider"),
      visionBoolParam("eyeLineThird", "Augenlinie auf Drittel", false),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<SmartCropNode>(d));
}

}  // namespace velto::nodes::detail
