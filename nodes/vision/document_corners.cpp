// velto.ai.documentcorners: the four corners of a document or whiteboard
// from the Vision layer, optionally pushed outwards by a margin, and the
// picture rectified onto an upright rectangle sized by the quad's edges
// through the projective map between quadrilaterals and bilinear sampling.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "core/dense_image.h"
#include "core/tile_loop.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/transform/geometry.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "vision/horizon_document.h"

namespace velto::nodes::detail {

namespace {

// Nearest integer, halves away from zero, at least 1. A quad inside the
// picture, even grown by the largest margin, has edges shorter than twice
// the picture's width plus height; a bound there keeps a size from a broken
// answer convertible.
int roundSize(double v, double maxSide) {
  // Writing the test as r >= 1.0 makes NaN fail it and come out as 1. Infinity passes and is cut
  // to maxSide before the cast, because casting a value outside int's range is undefined.
  const double r = std::round(v);
  return r >= 1.0 ? static_cast<int>(std::min(r, maxSide)) : 1;
}

// Both ways out of evaluate fill all ten outputs: image at 0, corner coordinates at 1 to 8, found
// at 9.
class DocumentCornersNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const bool rectify = paramBool(ctx, "rectify", true);
    // The size bound in roundSize counts on this upper limit for the margin.
    const double margin = std::clamp(paramDouble(ctx, "margin"), 0.0, 0.1);
    const auto minConfidence = static_cast<float>(std::clamp(paramDouble(ctx, "minConfidence", 0.5), 0.0, 1.0));

    const core::ImageBuffer& image = visionInputImage(ctx);
    const vision::DocumentDetectionResult r = vision::detectDocument(image, minConfidence);
    // Keeps its default corners when the analysis fails or finds nothing. They are still
    // published, so only the found output tells whether they describe a document.
    vision::DocumentQuad quad;
    bool found = false;
    if (!r.ok) {
      ctx.addWarning(visionUnavailableWarning("Dokumentkanten", "Document Corners", r.error,
                                              ") -- Bild wird unverändert durchgereicht.",
                                              ") -- passing the image through unchanged."));
    } else if (r.found) {
      quad = vision::growQuad(r.corners, margin);
      found = true;
    }
    // Corner k lands on outputs 1 + 2k and 2 + 2k, so k = 2 fills 5 and 6, which the descriptor
    // names x3 and y3.
    for (int k = 0; k < 4; ++k) {
      setTypedOutput<double>(ctx, descriptor(), 1 + 2 * k, quad.corners[k].x);
      setTypedOutput<double>(ctx, descriptor(), 2 + 2 * k, quad.corners[k].y);
    }
    setTypedOutput<bool>(ctx, descriptor(), 9, found);

    // Corners that are not finite are still published above, but they must not reach the
    // homography, where one NaN would spread through the coefficients.
    bool finite = true;
    for (const auto& p : quad.corners) finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
    if (!(found && rectify && finite)) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const int width = image.desc.width;
    const int height = image.desc.height;
    const int channels = image.desc.channels;
    // Edge lengths have to be measured in pixels. In a 4000 x 3000 picture a normalised length of
    // 0.5 means 2000 pixels across but 1500 down, so measuring normalised corners would give the
    // wrong aspect ratio.
    vision::DocumentQuad pixels;
    Quad source{};
    for (int k = 0; k < 4; ++k) {
      pixels.corners[k] = {quad.corners[k].x * width, quad.corners[k].y * height};
      source[2 * k] = pixels.corners[k].x;
      source[2 * k + 1] = pixels.corners[k].y;
    }
    const auto [qw, qh] = vision::quadOutputSize(pixels);
    // A 4000 x 3000 picture gives a limit of 14000 pixels per side.
    const double maxSide = 2.0 * (static_cast<double>(width) + height);
    const int outW = roundSize(qw, maxSide);
    const int outH = roundSize(qh, maxSide);
    // The forward map takes the source quad to the upright rectangle. Its inverse is needed
    // because the loop below runs over output pixels and asks where each one comes from, which
    // leaves no holes in the result.
    const Homography m = invertHomography(quadToQuadHomography(source, rectangleQuad(outW, outH)));

    const DenseImage dense(ctx, image);
    // Starting from the input's description keeps its channel count; just the size changes.
    core::ImageDesc desc = image.desc;
    desc.width = outW;
    desc.height = outH;
    core::ImageBuffer out(desc, ctx.bufferPool());
    out.desc = desc;
    forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
      for (int y = 0; y < tile.rows; ++y) {
        float* row = tile.out + tileOffset(0, y, channels);
        // Coordinates are mapped at pixel centres, hence + 0.5 here and - 0.5 after the mapping,
        // which turns the result back into pixel indices for the bilinear weights.
        const double v = tile.y0 + y + 0.5;
        for (int x = 0; x < tile.columns; ++x) {
          const double u = tile.x0 + x + 0.5;
          const double w = m[6] * u + m[7] * v + m[8];
          // With the denominator this close to zero, k = 0 keeps sx and sy finite instead of
          // dividing.
          const double k = std::fabs(w) <= kHomographyEpsilon ? 0.0 : 1.0 / w;
          const double sx = (m[0] * u + m[1] * v + m[2]) * k - 0.5;
          const double sy = (m[3] * u + m[4] * v + m[5]) * k - 0.5;
          float* px = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
          // The limits are the picture's outer edges in index coordinates. The negated form also
          // sends NaN into this branch, before the integer casts below. Every channel becomes 0,
          // so a fourth channel does too.
          if (!(sx >= -0.5 && sy >= -0.5 && sx <= width - 0.5 && sy <= height - 0.5)) {
            for (int c = 0; c < channels; ++c) px[c] = 0.0f;
            continue;
          }
          const double fx0 = std::floor(sx);
          const double fy0 = std::floor(sy);
          const auto fx = static_cast<float>(sx - fx0);
          const auto fy = static_cast<float>(sy - fy0);
          const int ix = static_cast<int>(fx0);
          const int iy = static_cast<int>(fy0);
          // Clamping both neighbours repeats the border pixels. With width 100 and sx = 99.2, ix
          // is 99 and ix + 1 = 100 is pulled back to 99, so both reads hit the last column.
          const int x0 = std::clamp(ix, 0, width - 1);
          const int x1 = std::clamp(ix + 1, 0, width - 1);
          const int y0 = std::clamp(iy, 0, height - 1);
          const int y1 = std::clamp(iy + 1, 0, height - 1);
          // Indexing by the full picture width needs the contiguous copy in dense, since a sample
          // may fall in a different tile from the one being written.
          const auto at = [&](int xx, int yy) {
            return dense.pixels.data() +
                   (static_cast<std::size_t>(yy) * static_cast<std::size_t>(width) + static_cast<std::size_t>(xx)) *
                       static_cast<std::size_t>(channels);
          };
          const float* p00 = at(x0, y0);
          const float* p10 = at(x1, y0);
          const float* p01 = at(x0, y1);
          const float* p11 = at(x1, y1);
          for (int c = 0; c < channels; ++c) {
            // Blends horizontally within each row, then vertically. For sx = 10.25 the pixel in
            // column 11 gets weight 0.25 and the one in column 10 gets 0.75.
            px[c] = (p11[c] * fx + p01[c] * (1.0f - fx)) * fy + (p10[c] * fx + p00[c] * (1.0f - fx)) * (1.0f - fy);
          }
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(out));
  }
};

}  // namespace

bool registerDocumentCornersNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.documentcorners", "Dokumentecken",
      analysisUnavailableHere("Erkennt die vier Ecken eines Dokuments oder Whiteboards und liefert sie als "
                              "normierte Koordinaten. Kann das Bild auch gleich entzerren."),
      1);
  d.inputs = {{"image", types.image.id, false}};
  // The order is a contract with evaluate, which addresses outputs by position.
  d.outputs = {{"image", types.image.id, false}, {"x1", types.scalar.id, false}, {"y1", types.scalar.id, false},
               {"x2", types.scalar.id, false},    {"y2", types.scalar.id, false}, {"x3", types.scalar.id, false},
               {"y3", types.scalar.id, false},    {"x4", types.scalar.id, false}, {"y4", types.scalar.id, false},
               {"found", types.boolean.id, false}};
  // Names and defaults have to agree with the reads at the top of evaluate, which also clamps both
  // sliders to the ranges given here.
  d.params = {
      visionBoolParam("rectify", "Entzerren", true),
      visionFloatParam("margin", "Rand", 0.0, 0.0, 0.1, "slider"),
      visionFloatParam("minConfidence", "Mindestkonfidenz", 0.5, 0.0, 1.0, "slider"),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<DocumentCornersNode>(d));
}

}  // namespace velto::nodes::detail
