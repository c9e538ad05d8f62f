// velto.ai.saliency: a heat map of how conspicuous each part of the picture
// is (attention or objectness saliency, or filled ellipses over the faces,
// with an attention fallback), optionally stretched to 0..1 and softened, and
// the conspicuous region as four control values.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "core/tile_loop.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/mask_refinement.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "vision/face_detection.h"
#include "vision/saliency.h"

namespace velto::nodes::detail {

namespace {

// One evaluation picks a map maker from the kind parameter, and that maker hands back both a map
// and a Region in fractions of the picture. The first channel of the map is then optionally
// stretched, clamped into a flat plane, softened and sent out beside the region. The face path can
// hand over to the saliency path, and both fall back to a black map, so the outputs are set even
// when an analysis fails. A Region that no path fills in keeps its defaults, the full picture with
// found false. Registration at the end fixes the parameter names and the output order that
// evaluate relies on.
struct Region {
  float x = 0.0f;
  float y = 0.0f;
  float width = 1.0f;
  float height = 1.0f;
  bool found = false;
};

// Has the layout that the other maps are read with. Only the first channel is read later, so the
// alpha left here does not reach the output.
core::ImageBuffer blackMap(runtime::EvalContext& ctx, int width, int height) {
  core::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.channels = 4;
  return core::ImageBuffer(desc, ctx.bufferPool());
}

// Written so that NaN fails the first comparison and becomes 0.
float clampUnit(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

class SaliencyNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long kind = paramInt(ctx, "kind");
    const bool normalize = paramBool(ctx, "normalize", true);
    const double featherParam = paramDouble(ctx, "feather");
    const float scale = ctx.renderScale();
    const long long facesMode = paramInt(ctx, "faces");
    const double minConfidence = paramDouble(ctx, "minConfidence", 0.5);

    const core::ImageBuffer& image = visionInputImage(ctx);
    const int width = image.desc.width;
    const int height = image.desc.height;
    Region region;
    core::ImageBuffer source;
    // The numbers follow the order of the choices in registerSaliencyNode: 0 attention, 1 objects,
    // 2 faces, 3 faces with the attention fallback.
    if (kind == 2 || kind == 3) {
      source = facePath(ctx, image, kind, facesMode, minConfidence, region);
    } else {
      source = runSaliency(ctx, image, kind == 1, region);
    }

    // Stretch to the full range: extremes per tile, combined once here.
    bool stretch = false;
    // With lo 0.2 and hi 0.6 the factor is 2.5, so a value of 0.4 becomes (0.4 - 0.2) * 2.5 = 0.5.
    float minimum = 0.0f;
    float factor = 1.0f;
    const int across = source.tilesAcross();
    const int down = source.tilesDown();
    const int channels = source.desc.channels;
    if (normalize && channels > 0) {
      const auto count = static_cast<std::size_t>(across) * static_cast<std::size_t>(down);
      // The inverted infinities are neutral for minimum and maximum: the first ordinary sample
      // replaces both.
      std::vector<std::pair<float, float>> extremes(
          count, {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()});
      // Each tile writes only its own entry of extremes, so the workers need no lock.
      ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
          // Tiles are numbered row by row: with 3 tiles across, t = 5 is row 1, column 2.
          const int ty = static_cast<int>(t / static_cast<std::size_t>(across));
          const int tx = static_cast<int>(t % static_cast<std::size_t>(across));
          // Tiles on the right and bottom edges may be partly filled, and samples past the picture
          // must not enter the extremes. The map's own size is used because it is compared with
          // the input's size only further down.
          const int columns = std::min(core::kTileSize, source.desc.width - tx * core::kTileSize);
          const int rows = std::min(core::kTileSize, source.desc.height - ty * core::kTileSize);
          const float* data = source.tile(tx, ty)->data;
          float lo = extremes[t].first;
          float hi = extremes[t].second;
          for (int y = 0; y < rows; ++y) {
            const float* row = data + tileOffset(0, y, channels);
            for (int x = 0; x < columns; ++x) {
              const float v = row[static_cast<std::size_t>(x) * static_cast<std::size_t>(channels)];
              // NaN fails both comparisons and so leaves the extremes alone.
              lo = v < lo ? v : lo;
              hi = v > hi ? v : hi;
            }
          }
          extremes[t] = {lo, hi};
        }
      });
      float lo = std::numeric_limits<float>::infinity();
      float hi = -std::numeric_limits<float>::infinity();
      for (const auto& [a, b] : extremes) {
        lo = std::min(lo, a);
        hi = std::max(hi, b);
      }
      // A flat map (hi equal to lo) has no range to divide by and keeps its values, so an
      // all-black map stays black. With no tiles lo stays above hi, which also switches the
      // stretch off.
      stretch = hi > lo;
      minimum = lo;
      factor = stretch ? 1.0f / (hi - lo) : 1.0f;
    }

    // The heat map's colour channels are equal and its alpha is 1: the
    // normalised values go into one plane, which is softened and written as
    // (v, v, v, 1), so the blur runs on one channel and alpha stays exactly 1.
    std::vector<float> plane(static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0)),
                             0.0f);
    // A map of another size is not copied: the plane stays at 0 and the output still has the
    // input's size.
    if (channels > 0 && source.desc.width == width && source.desc.height == height) {
      const auto count = static_cast<std::size_t>(across) * static_cast<std::size_t>(down);
      ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
          const int ty = static_cast<int>(t / static_cast<std::size_t>(across));
          const int tx = static_cast<int>(t % static_cast<std::size_t>(across));
          const int x0 = tx * core::kTileSize;
          const int y0 = ty * core::kTileSize;
          const int columns = std::min(core::kTileSize, width - x0);
          const int rows = std::min(core::kTileSize, height - y0);
          const float* data = source.tile(tx, ty)->data;
          for (int y = 0; y < rows; ++y) {
            const float* in = data + tileOffset(0, y, channels);
            // Goes from tile order to a plane of width floats a row. Tiles cover separate
            // rectangles, so workers never write the same element.
            float* out = plane.data() + static_cast<std::size_t>(y0 + y) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(x0);
            for (int x = 0; x < columns; ++x) {
              float v = in[static_cast<std::size_t>(x) * static_cast<std::size_t>(channels)];
              if (stretch) v = (v - minimum) * factor;
              // Clamped without the stretch too, since the map's values may lie outside 0..1; NaN
              // ends as 0.
              out[x] = clampUnit(v);
            }
          }
        }
      });
    }
    // The parameter is in full-size pixels, so it shrinks with the render scale: 20 at a scale of
    // 0.5 softens by 10.
    const float feather = std::max(static_cast<float>(featherParam), 0.0f) * scale;
    core::ImageBuffer heat = featheredMaskFromPlane(ctx, plane, width, height, feather);

    // The indices 0 to 5 are positions in d.outputs below; reordering one list means reordering
    // the other.
    setImageOutput(ctx, descriptor(), 0, std::move(heat));
    setTypedOutput<double>(ctx, descriptor(), 1, static_cast<double>(region.x));
    setTypedOutput<double>(ctx, descriptor(), 2, static_cast<double>(region.y));
    setTypedOutput<double>(ctx, descriptor(), 3, static_cast<double>(region.width));
    setTypedOutput<double>(ctx, descriptor(), 4, static_cast<double>(region.height));
    setTypedOutput<bool>(ctx, descriptor(), 5, region.found);
  }

 private:
  // Writes region only on success. On failure the caller's defaults remain and the error becomes a
  // warning, so evaluation goes on.
  static core::ImageBuffer runSaliency(runtime::EvalContext& ctx, const core::ImageBuffer& image, bool objectness,
                                       Region& region) {
    vision::SaliencyResult r = vision::computeSaliency(image, objectness ? 1u : 0u, ctx.bufferPool(), contextLoop(ctx));
    if (r.ok) {
      region = {r.boxX, r.boxY, r.boxWidth, r.boxHeight, r.hasSalientBox};
      // The move is needed: a member of a local is not moved implicitly on return, so the map
      // would be copied.
      return std::move(r.heatMap);
    }
    ctx.addWarning(visionUnavailableWarning("Salienz", "Saliency", r.error,
                                            ") -- gebe eine schwarze Heatmap und die volle Bildfläche aus.",
                                            ") -- outputting a black heatmap and the full image area."));
    return blackMap(ctx, image.desc.width, image.desc.height);
  }

  // Turns the kept faces into a map of filled ellipses and their common bounding box. A failed
  // detection only warns and then goes the same way as a picture without faces.
  static core::ImageBuffer facePath(runtime::EvalContext& ctx, const core::ImageBuffer& image, long long kind,
                                    long long facesMode, double minConfidence, Region& region) {
    vision::FaceDetectionResult r = vision::detectFacesCached(image);
    std::vector<vision::FaceObservation> kept;
    if (!r.ok) {
      ctx.addWarning(core::localizedMessage("Salienz: Gesichtserkennung nicht verfügbar (" + r.error + ").",
                                            "Saliency: face detection unavailable (" + r.error + ")."));
    } else {
      for (vision::FaceObservation& f : r.faces) {
        // The threshold is inclusive: a confidence of exactly 0.5 passes a minimum of 0.5.
        if (static_cast<double>(f.confidence) >= minConfidence) kept.push_back(std::move(f));
      }
      if (facesMode != 0 && kept.size() >= 2) {
        const std::size_t best =
            *largestByArea(kept, [](const vision::FaceObservation& f) { return f.width * f.height; });
        // The chosen face is copied into the initializer list before the old contents are
        // replaced, so reading from kept here is fine.
        kept = {kept[best]};
      }
    }
    // Only kind 3 falls back to attention saliency, which then sets region itself. Kind 2 gives a
    // black map and leaves region at the full picture with found false.
    if (kept.empty()) {
      if (kind == 3) return runSaliency(ctx, image, false, region);
      return blackMap(ctx, image.desc.width, image.desc.height);
    }
    // Grows a box around all kept faces: spans 0.1 to 0.3 and 0.5 to 0.8 give 0.1 to 0.8. Starting
    // from the first face needs the check for an empty list above.
    float minX = kept[0].x;
    float minY = kept[0].y;
    float maxX = kept[0].x + kept[0].width;
    float maxY = kept[0].y + kept[0].height;
    for (const vision::FaceObservation& f : kept) {
      minX = static_cast<double>(f.x) < minX ? f.x : minX;
      minY = static_cast<double>(f.y) < minY ? f.y : minY;
      const float right = f.x + f.width;
      const float bottom = f.y + f.height;
      maxX = static_cast<double>(right) > maxX ? right : maxX;
      maxY = static_cast<double>(bottom) > maxY ? bottom : maxY;
    }
    const float x = clampUnit(minX);
    const float y = clampUnit(minY);
    // Keeps the box from running past the right or bottom edge: a box from 0.8 to 1.1 has a span
    // of 0.3 but room for 0.2, so its width is 0.2. A negative or NaN span becomes 0.
    const auto limit = [](float span, float room) { return span > room ? room : (span >= 0.0f ? span : 0.0f); };
    region = {x, y, limit(maxX - minX, 1.0f - x), limit(maxY - minY, 1.0f - y), true};

    const int width = image.desc.width;
    const int height = image.desc.height;
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    struct Ellipse {
      float fx, fy, ax, ay;
    };
    // Worked out once before the tile loop; the workers only read it.
    std::vector<Ellipse> ellipses;
    for (const vision::FaceObservation& f : kept) {
      // Centre and half axes in pixels: x 0.25 and width 0.5 in a picture 400 wide give centre 200
      // and half axis 100. The floor of 1e-6 keeps a face without extent from causing a division
      // by zero below.
      ellipses.push_back({(f.x + 0.5f * f.width) * w, (f.y + 0.5f * f.height) * h,
                          std::max(0.5f * f.width * w, 1e-6f), std::max(0.5f * f.height * h, 1e-6f)});
    }
    core::ImageBuffer map = blackMap(ctx, width, height);
    forEachOutputTile(ctx, map, [&](const TileSpan& tile) {
      for (int row = 0; row < tile.rows; ++row) {
        float* to = tile.out + tileOffset(0, row, 4);
        // Pixels are tested at their centres, hence the half.
        const float py = static_cast<float>(tile.y0 + row) + 0.5f;
        for (int col = 0; col < tile.columns; ++col) {
          const float px = static_cast<float>(tile.x0 + col) + 0.5f;
          float v = 0.0f;
          for (const Ellipse& e : ellipses) {
            const float u = (px - e.fx) / e.ax;
            const float t = (py - e.fy) / e.ay;
            // The ellipse equation, border included. One hit settles the pixel, so overlapping
            // faces merge instead of adding up.
            if (u * u + t * t <= 1.0f) {
              v = 1.0f;
              break;
            }
          }
          to[4 * col] = v;
          to[4 * col + 1] = v;
          to[4 * col + 2] = v;
          to[4 * col + 3] = 1.0f;
        }
      }
    });
    return map;
  }
};

}  // namespace

// Returns what the registry reports. The same descriptor goes to the registry and to the factory
// that builds the nodes.
bool registerSaliencyNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.saliency", "Salienz",
      analysisUnavailableHere("Erzeugt eine Heatmap, wie auffällig jeder Bildbereich ist (Aufmerksamkeit, Objekte "
                              "oder Gesichter). Liefert auch den Bereich der auffälligen Motive als Steuerwerte, "
                              "etwa für Zuschneiden."),
      2);
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"heatmap", types.image.id, false}, {"regionX", types.scalar.id, false},
               {"regionY", types.scalar.id, false}, {"regionW", types.scalar.id, false},
               {"regionH", types.scalar.id, false}, {"found", types.boolean.id, false}};
  // The names must match the strings evaluate reads, and the order of the choices gives the
  // numbers it compares with, so a new choice belongs at the end of its list.
  d.params = {
      visionEnumParam("kind", "Modus", 0, {"Aufmerksamkeit", "Objekte", "Gesichter", "Gesichter, sonst Salienz"}),
      visionBoolParam("normalize", "Normalisieren", true),
      visionFloatParam("feather", "Weiche Kante (px)", 0.0, 0.0, 500.0, "slider"),
      visionEnumParam("faces", "Gesichter", 0, {"Alle", "Nur größtes"}),
      visionFloatParam("minConfidence", "Mindestkonfidenz", 0.5, 0.0, 1.0, "slider"),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<SaliencyNode>(d));
}

}  // namespace velto::nodes::detail
