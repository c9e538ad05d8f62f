// velto.ai.faces: the faces the Vision layer finds (through its face cache),
// as a soft mask of one face region built from the landmarks by plain
// geometry (ellipse, contour closed over the forehead, eyes, lips, brows,
// nose, skin, skin with neck), plus count, centre and size of the largest
// face.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "core/tile_loop.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "vision/face_detection.h"

namespace velto::nodes::detail {

namespace {

// Start value for minimum searches and the answer when there is no outline to measure. Being
// finite, it can still have widths and expansions subtracted from it.
constexpr float kFar = std::numeric_limits<float>::max();

struct P {
  float x = 0.0f;
  float y = 0.0f;
};
using Polygon = std::vector<P>;

// The pixel geometry of one face (image pixels, origin top left).
struct FaceShape {
  // Centre and radii come from the face's box and are filled for each face, while the lists below
  // stay empty when their landmarks are missing.
  P center;
  P radius;
  std::vector<Polygon> contourPolygons;
  std::vector<Polygon> neckPolygons;
  std::vector<Polygon> eyePolygons;
  std::vector<Polygon> lipPolygons;
  // Brow points are kept twice, as open lines and as closed polygons. A brow of two points exists
  // as a line only; from three points on it is in both lists.
  std::vector<Polygon> browLines;
  std::vector<Polygon> browPolygons;
  Polygon nosePoints;
  // Subtracted from the distance to a line, so it acts as half the width of the drawn stroke.
  float lineWidth = 1.0f;
};

// Turns normalised landmarks into pixels, the unit of the expansion, the feather and the sampled
// points.
Polygon scaled(const std::vector<vision::Point2f>& points, float w, float h) {
  Polygon out;
  out.reserve(points.size());
  for (const vision::Point2f& p : points) out.push_back({w * p.x, h * p.y});
  return out;
}

// Fewer than three points enclose no area, so such a landmark is dropped and its region stays
// empty.
void appendPolygon(std::vector<Polygon>& list, const std::vector<vision::Point2f>& points, float w, float h) {
  if (points.size() >= 3) list.push_back(scaled(points, w, h));
}

void appendPolyline(std::vector<Polygon>& list, const std::vector<vision::Point2f>& points, float w, float h) {
  if (points.size() >= 2) list.push_back(scaled(points, w, h));
}

// Runs once per face before the tile loop, so the per-pixel code only measures distances to
// finished outlines.
FaceShape buildFaceShape(const vision::FaceObservation& face, float w, float h) {
  FaceShape s;
  const float left = w * face.x;
  const float top = h * face.y;
  const float fw = w * face.width;
  const float fh = h * face.height;
  s.center = {left + 0.5f * fw, top + 0.5f * fh};
  s.radius = {0.5f * fw, 0.5f * fh};
  // Two percent of the box height but at least one pixel: a face 300 pixels high gets 6, a tiny
  // one still gets a visible stroke.
  s.lineWidth = std::max(0.02f * fh, 1.0f);
  if (face.faceContour.size() >= 3) {
    Polygon contour = scaled(face.faceContour, w, h);
    // Both end points are copied, not referenced, because push_back below may move the vector's
    // storage.
    const P last = contour.back();
    const P first = contour.front();
    // Eleven points lead from the contour's last point back to its first along a half sine,
    // closing the open jaw line over the forehead. Halfway, sine is -1 and y becomes exactly the
    // top of the box: with both ends at y = 200 and top = 100, the middle point lies at 100 and
    // the first one, with sine about -0.26, near 174.
    for (int k = 1; k <= 11; ++k) {
      const float t = static_cast<float>(k) / 12.0f;
      const float sine = std::sin(-3.1415927f * t);
      const float x = last.x + (first.x - last.x) * t;
      const float yl = last.y + (first.y - last.y) * t;
      contour.push_back({x, yl + sine * (yl - top)});
    }
    // Image y grows downwards, so the largest y is the chin.
    float bottom = -kFar;
    for (const P& p : contour) bottom = std::max(bottom, p.y);
    float sum = 0.0f;
    int count = 0;
    // Averages x over the points within 6 percent of the face height above the lowest one, which
    // is steadier than trusting a single point. With fh = 200 and bottom = 300, points from y =
    // 288 on count.
    for (const P& p : contour) {
      if (p.y >= bottom - 0.06f * fh) {
        sum += p.x;
        ++count;
      }
    }
    // The box centre stands in when no point passed the test, which also avoids dividing by zero.
    const float chinX = count > 0 ? sum / static_cast<float>(count) : s.center.x;
    s.contourPolygons.push_back(std::move(contour));
    // A trapezoid below the chin, widening from 0.7 to 0.84 of the face width. It starts 15
    // percent of the face height above the chin so that it overlaps the contour without a gap.
    // Without a contour there is no chin to hang it from, and the list stays empty.
    s.neckPolygons.push_back({{chinX - 0.35f * fw, bottom - 0.15f * fh},
                              {chinX + 0.35f * fw, bottom - 0.15f * fh},
                              {chinX + 0.42f * fw, bottom + 0.65f * fh},
                              {chinX - 0.42f * fw, bottom + 0.65f * fh}});
  }
  appendPolygon(s.eyePolygons, face.leftEye, w, h);
  appendPolygon(s.eyePolygons, face.rightEye, w, h);
  // Outer and inner lips share one list on purpose: tested with the even-odd rule, the inner
  // outline cuts the mouth opening out of the outer one.
  appendPolygon(s.lipPolygons, face.outerLips, w, h);
  appendPolygon(s.lipPolygons, face.innerLips, w, h);
  appendPolyline(s.browLines, face.leftEyebrow, w, h);
  appendPolyline(s.browLines, face.rightEyebrow, w, h);
  appendPolygon(s.browPolygons, face.leftEyebrow, w, h);
  appendPolygon(s.browPolygons, face.rightEyebrow, w, h);
  if (face.nose.size() >= 2) s.nosePoints = scaled(face.nose, w, h);
  return s;
}

// Projects p onto the line through a and b and limits the foot to the segment. For a = (0,0), b =
// (10,0), p = (13,4), u is 1.3, limited to 1, and the distance is 5. A segment of almost no length
// keeps u = 0 and is treated as the point a.
float segmentDistance(P p, P a, P b) {
  const float dx = b.x - a.x;
  const float dy = b.y - a.y;
  const float l = dx * dx + dy * dy;
  float u = 0.0f;
  if (l > 1e-12f) {
    u = ((p.x - a.x) * dx + (p.y - a.y) * dy) / l;
    u = u > 0.0f ? (u < 1.0f ? u : 1.0f) : 0.0f;
  }
  const float ex = p.x - (a.x + u * dx);
  const float ey = p.y - (a.y + u * dy);
  return std::sqrt(ex * ex + ey * ey);
}

// Unsigned distance to the nearest edge. Starting j at the last point includes the closing edge
// from last to first.
float polygonDistance(const std::vector<Polygon>& polygons, P p) {
  float best = kFar;
  for (const Polygon& poly : polygons) {
    if (poly.size() < 2) continue;
    for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
      best = std::min(best, segmentDistance(p, poly[j], poly[i]));
    }
  }
  return best;
}

// Unlike the polygon version this adds no closing edge. A line of a single point has no segment
// and yields kFar.
float polylineDistance(const Polygon& line, P p) {
  float best = kFar;
  for (std::size_t i = 1; i < line.size(); ++i) best = std::min(best, segmentDistance(p, line[i - 1], line[i]));
  return best;
}

float polylineDistance(const std::vector<Polygon>& lines, P p) {
  float best = kFar;
  for (const Polygon& line : lines) best = std::min(best, polylineDistance(line, p));
  return best;
}

// Sums the signed crossings of a ray towards larger x over all polygons. An edge counts when one
// end has y <= p.y and the other y > p.y, so a vertex shared by two edges is not counted twice and
// horizontal edges drop out.
bool insideNonZero(const std::vector<Polygon>& polygons, P p) {
  int winding = 0;
  for (const Polygon& poly : polygons) {
    if (poly.size() < 2) continue;
    for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
      const P a = poly[j];
      const P b = poly[i];
      const float side = (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
      if (a.y <= p.y) {
        if (b.y > p.y && side > 0.0f) ++winding;
      } else if (b.y <= p.y && side < 0.0f) {
        --winding;
      }
    }
  }
  return winding != 0;
}

// Each crossed edge flips the state, across all polygons together. From inside the mouth opening a
// ray typically crosses the inner and the outer outline, two flips, and ends outside. The first
// half of the condition ensures a.y and b.y differ before the division.
bool insideEvenOdd(const std::vector<Polygon>& polygons, P p) {
  bool inside = false;
  for (const Polygon& poly : polygons) {
    if (poly.size() < 2) continue;
    for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
      const P a = poly[j];
      const P b = poly[i];
      if ((b.y > p.y) != (a.y > p.y) && p.x < b.x + (p.y - b.y) * (a.x - b.x) / (a.y - b.y)) inside = !inside;
    }
  }
  return inside;
}

// Negative inside, positive outside. Under the even-odd rule the edge of a hole counts as boundary
// too, so a point in the mouth opening gets its distance to the nearest lip edge.
float signedDistance(const std::vector<Polygon>& polygons, P p, bool evenOdd) {
  const float d = polygonDistance(polygons, p);
  const bool inside = evenOdd ? insideEvenOdd(polygons, p) : insideNonZero(polygons, p);
  return inside ? -d : d;
}

// Subtracting the expansion moves the edge: with 5, a point 3 pixels outside becomes -2 and counts
// as inside. Negative values shrink the shape.
float polygonCoverage(const std::vector<Polygon>& polygons, P p, bool evenOdd, float expansion, float feather) {
  if (polygons.empty()) return 0.0f;
  return softCoverage(signedDistance(polygons, p, evenOdd) - expansion, feather);
}

float browCoverage(const FaceShape& s, P p, float expansion, float feather) {
  if (s.browLines.empty() && s.browPolygons.empty()) return 0.0f;
  const float stroke = (s.browLines.empty() ? kFar : polylineDistance(s.browLines, p)) - s.lineWidth - expansion;
  float e = stroke;
  // The smaller of two signed distances is the union of the shapes. The stroke gives thin brows
  // some width, the polygon fills the area between their points.
  if (!s.browPolygons.empty()) e = std::min(stroke, signedDistance(s.browPolygons, p, false) - expansion);
  return softCoverage(e, feather);
}

// The case numbers are the positions in the region parameter's list. An unknown region, or one
// whose landmarks are missing, has no coverage.
float faceCoverage(const FaceShape& s, long long region, P p, float expansion, float feather) {
  switch (region) {
    case 0: {
      const float dx = p.x - s.center.x;
      const float dy = p.y - s.center.y;
      const float r = std::sqrt(dx * dx + dy * dy);
      float boundary = 0.0f;
      // Finds how far the ellipse reaches in the direction of p, from 1 / sqrt(cos² / a² + sin² /
      // b²). With radii 40 and 60, a point 50 pixels to the right of the centre has boundary 40
      // and lies 10 outside. The distance runs along the ray from the centre, not at right angles
      // to the outline, so off the axes it is an approximation. An axis without extent is left out
      // of the sum to avoid dividing by zero.
      if (r > 1e-6f) {
        float sum = 0.0f;
        if (s.radius.x > 1e-6f) sum += (dx / r) * (dx / r) / (s.radius.x * s.radius.x);
        if (s.radius.y > 1e-6f) sum += (dy / r) * (dy / r) / (s.radius.y * s.radius.y);
        boundary = sum > 0.0f ? 1.0f / std::sqrt(sum) : 0.0f;
      }
      return softCoverage(r - boundary - expansion, feather);
    }
    case 1: return polygonCoverage(s.contourPolygons, p, false, expansion, feather);
    case 2: return polygonCoverage(s.eyePolygons, p, false, expansion, feather);
    case 3: return polygonCoverage(s.lipPolygons, p, true, expansion, feather);
    case 4: return browCoverage(s, p, expansion, feather);
    case 5:
      if (s.nosePoints.empty()) return 0.0f;
      return softCoverage(polylineDistance(s.nosePoints, p) - s.lineWidth - expansion, feather);
    // Skin is the contour, in case 7 joined with the neck, multiplied by the uncovered part of
    // eyes, brows and lips. The expansion applies to these cut-outs as well, so a larger value
    // also widens the holes. The mouth opening is not part of the lips and therefore stays in the
    // skin.
    case 6:
    case 7: {
      float base = polygonCoverage(s.contourPolygons, p, false, expansion, feather);
      // The maximum, not the sum, keeps the overlap of neck and chin from exceeding full coverage.
      if (region == 7) base = std::max(base, polygonCoverage(s.neckPolygons, p, false, expansion, feather));
      // Outside the skin the product is zero anyway, so the costlier distance searches are
      // skipped.
      if (base <= 0.0f) return 0.0f;
      const float eyes = polygonCoverage(s.eyePolygons, p, false, expansion, feather);
      const float brows = browCoverage(s, p, expansion, feather);
      const float lips = polygonCoverage(s.lipPolygons, p, true, expansion, feather);
      return ((base * (1.0f - eyes)) * (1.0f - brows)) * (1.0f - lips);
    }
    default: return 0.0f;
  }
}

class FacesNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long region = paramInt(ctx, "region");
    const long long facesMode = paramInt(ctx, "faces");
    const double expand = paramDouble(ctx, "expand");
    const double featherParam = paramDouble(ctx, "feather");
    const bool invert = paramBool(ctx, "invert");
    const float scale = ctx.renderScale();
    // Pixel parameters are multiplied by the render scale, so that a reduced render shows the same
    // proportions. Expansion keeps its sign, whereas a negative feather becomes 0.
    const float expansion = static_cast<float>(expand) * scale;
    const float feather = std::max(static_cast<float>(featherParam), 0.0f) * scale;

    const core::ImageBuffer& image = visionInputImage(ctx);
    const int width = image.desc.width;
    const int height = image.desc.height;
    vision::FaceDetectionResult result = vision::detectFacesCached(image);
    std::vector<vision::FaceObservation> faces;
    // A failed analysis only warns. The face list stays empty and the rest runs as for a picture
    // without faces.
    if (!result.ok) {
      ctx.addWarning(visionUnavailableWarning("Gesichter", "Faces", result.error,
                                              ") -- gebe eine schwarze Maske ohne Gesichter aus.",
                                              ") -- outputting a black mask without faces."));
    } else {
      faces = std::move(result.faces);
    }

    // Neutral answers for a picture without faces: the middle of the image and size 0.
    float centerX = 0.5f;
    float centerY = 0.5f;
    float size = 0.0f;
    std::vector<FaceShape> shapes;
    // Areas are compared in normalised units; the factor to pixels is the same for each face, so
    // the ranking does not change.
    const auto largest =
        largestByArea(faces, [](const vision::FaceObservation& f) { return f.width * f.height; });
    if (largest) {
      const vision::FaceObservation& f = faces[*largest];
      centerX = f.x + 0.5f * f.width;
      centerY = f.y + 0.5f * f.height;
      // Mean of normalised width and height: 0.2 and 0.3 give 0.25.
      size = (f.width + f.height) * 0.5f;
      const auto w = static_cast<float>(width);
      const auto h = static_cast<float>(height);
      // The mode decides only which faces enter the mask. Centre and size describe the largest
      // face either way.
      if (facesMode == 0) {
        for (const vision::FaceObservation& face : faces) shapes.push_back(buildFaceShape(face, w, h));
      } else {
        shapes.push_back(buildFaceShape(f, w, h));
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
        for (int x = 0; x < tile.columns; ++x) {
          float v;
          // Without shapes the mask is uniform, and inverting makes it white.
          if (shapes.empty()) {
            v = invert ? 1.0f : 0.0f;
          } else {
            const P p{static_cast<float>(tile.x0 + x) + 0.5f, static_cast<float>(tile.y0 + y) + 0.5f};
            float m = 0.0f;
            // The maximum joins overlapping faces: coverages 0.6 and 0.8 give 0.8.
            for (const FaceShape& s : shapes) m = std::max(m, faceCoverage(s, region, p, expansion, feather));
            v = invert ? 1.0f - m : m;
            // Limits the value to 0..1; written this way, NaN ends as 0.
            v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
          }
          to[4 * x] = v;
          to[4 * x + 1] = v;
          to[4 * x + 2] = v;
          // Alpha stays opaque even where the mask is black.
          to[4 * x + 3] = 1.0f;
        }
      }
    });

    setImageOutput(ctx, descriptor(), 0, std::move(mask));
    // Counts the detected faces, not the shapes, so the number is the same when the mask shows
    // just the largest.
    setTypedOutput<long long>(ctx, descriptor(), 1, static_cast<long long>(faces.size()));
    setTypedOutput<double>(ctx, descriptor(), 2, static_cast<double>(centerX));
    setTypedOutput<double>(ctx, descriptor(), 3, static_cast<double>(centerY));
    setTypedOutput<double>(ctx, descriptor(), 4, static_cast<double>(size));
    setTypedOutput<bool>(ctx, descriptor(), 5, !faces.empty());
  }
};

}  // namespace

bool registerFacesNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.faces", "Gesichter",
      analysisUnavailableHere("Erkennt Gesichter. Liefert eine Maske für einen wählbaren Gesichtsbereich "
                              "(Gesicht, Augen, Lippen, Haut und weitere) sowie Anzahl, Mitte und Größe."),
      1);
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"mask", types.image.id, false},    {"count", types.integer.id, false},
               {"centerX", types.scalar.id, false}, {"centerY", types.scalar.id, false},
               {"size", types.scalar.id, false},    {"found", types.boolean.id, false}};
  // The entries of both lists are stored by position: region feeds the switch in faceCoverage, and
  // 0 in faces means all of them.
  d.params = {
      visionEnumParam("region", "Region", 0,
                      {"Gesicht", "Gesichtskontur", "Augen", "Lippen", "Brauen", "Nase", "Haut", "Haut mit Hals"}),
      visionEnumParam("faces", "Gesichter", 0, {"Alle", "Nur größtes"}),
      visionFloatParam("expand", "Ausdehnen (px)", 0.0, -200.0, 200.0, "slider"),
      visionFloatParam("feather", "Weiche Kante (px)", 2.0, 0.0, 500.0, "slider"),
      visionBoolParam("invert", "Invertieren", false),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<FacesNode>(d));
}

}  // namespace velto::nodes::detail
