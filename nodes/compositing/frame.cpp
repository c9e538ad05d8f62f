// velto.render.frame: puts an image into a frame without cropping it: an
// inner border, an outer border and extra space up to a page aspect ratio,
// with rounded image corners and a soft shadow on the borders. The outer
// colour is fixed, white, black, the image's dominant colour or its average
// (plain or darkened).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/color.h"
#include "core/dense_image.h"
#include "nodes/analyze/dominant_color_clusters.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/compositing/frame_shadow.h"
#include "nodes/compositing/text_nodes.h"
#include "nodes/print/print_layer.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

using Rgb = std::array<float, 3>;

// Red, green, blue and alpha of a pixel: a missing green or blue repeats
// channel 0, a missing alpha is 1.
inline std::array<float, 4> readPixel(const float* p, int channels) {
  return {p[0], channels >= 2 ? p[1] : p[0], channels >= 3 ? p[2] : p[0], channels >= 4 ? p[3] : 1.0f};
}

// Coverage of a W x H rectangle with corners of radius r at pixel (x, y)
// inside it: the signed distance to the rounded outline, anti-aliased over
// one pixel.
inline float roundedCoverage(int x, int y, float width, float height, float r) {
  // Below a radius of one pixel the rectangle is plain and every pixel counts as fully covered.
  if (r < 1.0f) return 1.0f;
  // The pixel centre's distance beyond the box that holds the corner circles' centres, negative
  // inside it. With width 100 and r 10, column 0 gives |0.5 - 50| - 40 = 9.5.
  const float qx = std::abs(static_cast<float>(x) + 0.5f - width / 2.0f) - (width / 2.0f - r);
  const float qy = std::abs(static_cast<float>(y) + 0.5f - height / 2.0f) - (height / 2.0f - r);
  const float ox = std::max(qx, 0.0f);
  const float oy = std::max(qy, 0.0f);
  // The first term applies where both distances are negative, the root where at least one is
  // positive. For a 100 x 100 rectangle with r 10, pixel (0, 0) gives about 13.4 - 10 = 3.4 and
  // ends at coverage 0; pixel (0, 50) gives 9.5 - 10 = -0.5 and ends at exactly 1, so straight
  // edges aren't softened.
  const float d = std::min(std::max(qx, qy), 0.0f) + std::sqrt(ox * ox + oy * oy) - r;
  return std::clamp(0.5f - d, 0.0f, 1.0f);
}

// The ratio width : height of an `aspect` option; false for "as image" and
// anything unknown.
bool aspectRatio(long long aspect, double customW, double customH, double& rw, double& rh) {
  // Entry 0 is a placeholder that keeps the option number usable as the index; it is never
  // returned, because the lookup starts at 1.
  static constexpr std::array<std::array<double, 2>, 9> kRatios{{{0, 0},
                                                                  {1, 1},
                                                                  {4, 5},
                                                                  {5, 4},
                                                                  {3, 2},
                                                                  {2, 3},
                                                                  {16, 9},
                                                                  {9, 16},
                                                                  {1, 1.4142135623730951}}};
  if (aspect >= 1 && aspect <= 8) {
    rw = kRatios[static_cast<std::size_t>(aspect)][0];
    rh = kRatios[static_cast<std::size_t>(aspect)][1];
    return true;
  }
  // Both custom sides must be positive, since the caller divides by each of them. Otherwise the
  // function returns false, rw and rh stay untouched and the page keeps the ratio its borders give
  // it.
  if (aspect == 9 && customW > 0.0 && customH > 0.0) {
    rw = customW;
    rh = customH;
    return true;
  }
  return false;
}

// Keeps no fields of its own: whatever evaluate works out lives in its locals and is captured by
// reference in the parallel loops.
class FrameNode final : public runtime::INode {
 public:
  using INode::INode;

  // Works out the page size first, then the outer colour, then the optional shadow mask, and
  // composes the tiles last from all three. The size comes first because it decides whether the
  // input can be handed on unchanged and whether the page fits in memory at all.
  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int W = src->desc.width;
    const int H = src->desc.height;
    const int C = src->desc.channels;
    const double rs = ctx.renderScale();
    const long long unit = std::get<long long>(ctx.param("unit"));
    const double innerWidth = std::get<double>(ctx.param("innerWidth"));
    const core::Color innerColor = std::get<core::Color>(ctx.param("innerColor"));
    const double outerWidth = std::get<double>(ctx.param("outerWidth"));
    const long long outerColorMode = std::get<long long>(ctx.param("outerColorMode"));
    const core::Color outerColor = std::get<core::Color>(ctx.param("outerColor"));
    const long long aspect = std::get<long long>(ctx.param("aspect"));
    const double aspectW = std::get<double>(ctx.param("aspectW"));
    const double aspectH = std::get<double>(ctx.param("aspectH"));
    const double cornerRadius = std::get<double>(ctx.param("cornerRadius"));
    const bool shadow = std::get<bool>(ctx.param("shadow"));
    const double shadowSize = std::get<double>(ctx.param("shadowSize"));
    const auto shadowOpacity = static_cast<float>(std::clamp(std::get<double>(ctx.param("shadowOpacity")), 0.0, 1.0));
    const int S = std::min(W, H);

    // Border sizes in whole pixels, the page grown to the ratio, all in double
    // until the page is known to fit in memory.
    double ni = 0.0, no = 0.0, rc = 0.0;
    // Pixel sizes are scaled by the render scale; percentages are taken from the short edge of the
    // input at hand and so need no scaling. With a 300 x 200 image, 5 percent is 10 pixels on
    // every side.
    if (unit == 1) {
      ni = std::round(innerWidth * rs);
      no = std::round(outerWidth * rs);
      rc = cornerRadius * rs;
    } else {
      ni = std::round(innerWidth / 100.0 * S);
      no = std::round(outerWidth / 100.0 * S);
      rc = cornerRadius / 100.0 * S;
    }
    const double inner = std::max(0.0, ni);
    const double outer = std::max(0.0, no);
    // Half the short edge is the largest radius at which opposite corners still meet without
    // overlapping; it also keeps the inner box in roundedCoverage from getting a negative size.
    const int r = std::min(S / 2, roundToInt(std::max(0.0, rc), 0, S / 2));
    const double innerW = W + 2.0 * inner;
    const double innerH = H + 2.0 * inner;
    double totalW = innerW + 2.0 * outer;
    double totalH = innerH + 2.0 * outer;
    double rw = 0.0, rh = 0.0;
    if (aspectRatio(aspect, aspectW, aspectH, rw, rh)) {
      // The width the ratio asks for at the present height decides which side grows. A 320 x 220
      // page at 1:1 needs 220 columns, fewer than it has, so the height becomes 320. At 16:9 it
      // needs 391.1, so the width becomes 391.
      const double needW = rw * totalH / rh;
      if (needW < totalW) {
        // The maximum keeps rounding from taking anything off a page that already has the right
        // ratio, so the image and its borders are never cut.
        totalH = std::max(totalH, std::round(rh * totalW / rw));
      } else {
        totalW = std::max(totalW, std::round(needW));
      }
    }
    const double outWD = std::max(1.0, totalW);
    const double outHD = std::max(1.0, totalH);
    // With no border, growth, rounding or shadow the output would equal the input, so the input
    // value itself is passed on and no page is allocated.
    if (outWD == W && outHD == H && inner == 0.0 && outer == 0.0 && r == 0 && !shadow) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    // The page and, with a shadow, its mask (a float and the blur's running
    // sums per pixel) must fit before anything is made: within the declared
    // ranges a custom ratio asks for pages terabytes large.
    const std::uint64_t bytesPerPixel = 4u * static_cast<std::uint64_t>(C) + (shadow ? 12u : 0u);
    // Four bytes per float channel, plus twelve with a shadow: a four-channel page with a shadow
    // counts 28 bytes per pixel.
    if (!layerFitsMemory(ctx, descriptor(), roundToInt64(outWD), roundToInt64(outHD), C, bytesPerPixel)) return;
    // Narrowed to int only after the memory check, as the doubles can be huge: a ratio of 100 to
    // 0.01 on a page 4000 high asks for 40,000,000 columns.
    const int outW = static_cast<int>(outWD);
    const int outH = static_cast<int>(outHD);
    core::ImageDesc desc = src->desc;
    desc.width = outW;
    desc.height = outH;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), desc);
    if (!out) return;
    out->desc.originPath = src->desc.originPath;

    // The fixed colour stands for mode 0 and for any mode not handled below. Its alpha is not
    // used; border pixels are written opaque.
    Rgb outerRgb{outerColor.r, outerColor.g, outerColor.b};
    if (outerColorMode == 1) outerRgb = {1.0f, 1.0f, 1.0f};
    if (outerColorMode == 2) outerRgb = {0.0f, 0.0f, 0.0f};
    if (outerColorMode == 3) {
      const DominantColorClusters clusters = computeDominantColorClusters(ctx, *src, 3, 0, 0, 0, 0, 0, 0);
      // The first cluster supplies the colour; an image that yields no clusters gets a black
      // border.
      outerRgb = clusters.clusters.empty()
                     ? Rgb{0.0f, 0.0f, 0.0f}
                     : Rgb{clusters.clusters[0].color.r, clusters.clusters[0].color.g, clusters.clusters[0].color.b};
    }
    if (outerColorMode == 4 || outerColorMode == 5) {
      outerRgb = computeAverageColorLinear(ctx, *src);
      if (outerColorMode == 5) {
        for (float& c : outerRgb) c *= 0.5f;
      }
    }
    const Rgb innerRgb{innerColor.r, innerColor.g, innerColor.b};

    // Centres the inner frame, image plus inner border, on the page. The division drops the
    // remainder, so an odd spare pixel goes to the right or the bottom: 21 spare columns become 10
    // on the left and 11 on the right.
    const int offX = (outW - static_cast<int>(innerW)) / 2;
    const int offY = (outH - static_cast<int>(innerH)) / 2;
    const int innerI = static_cast<int>(inner);
    const int imageX = offX + innerI;
    const int imageY = offY + innerI;
    // Exclusive right and bottom limits of the inner frame. Space added for the aspect ratio lies
    // outside them and therefore takes the outer colour.
    const int innerRight = offX + static_cast<int>(innerW);
    const int innerBottom = offY + static_cast<int>(innerH);
    const auto fw = static_cast<float>(W);
    const auto fh = static_cast<float>(H);
    const auto fr = static_cast<float>(r);

    std::vector<float> mask;
    if (shadow) {
      // Zeros in large pages mapped on the workers: the blur then walks its
      // columns a row apart without a page table walk per row.
      mask = freshSampleVector(ctx, static_cast<std::size_t>(outW) * static_cast<std::size_t>(outH));
      // Stamps the image's rounded shape into the mask at its place on the page, leaving zeros
      // around it for the blur to spread into. Each worker writes its own rows, so no locking is
      // needed.
      ctx.parallelFor(static_cast<std::size_t>(H), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
          float* row = mask.data() + (static_cast<std::size_t>(imageY) + y) * static_cast<std::size_t>(outW) + imageX;
          for (int x = 0; x < W; ++x) row[x] = roundedCoverage(x, static_cast<int>(y), fw, fh, fr);
        }
      });
      // The shadow size is in pixels whichever unit the borders use, so it is scaled by the render
      // scale here. A radius of 0 skips the blur, and the shadow then stays within the image's own
      // outline.
      const int radius = roundToInt(shadowSize * rs, 0, std::max(outW, outH));
      if (radius >= 1) {
        // Three box blurs in a row come close to a Gaussian, at a cost per pixel that a running
        // sum keeps independent of the radius.
        for (int pass = 0; pass < 3; ++pass) boxBlurMaskPair(ctx, mask, outW, outH, radius);
      }
    }

    const core::ImageBuffer& input = *src;
    // Tiles are composed independently: they share only the input, the finished mask and the
    // colours, all of which are just read here.
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      for (int ty = 0; ty < tile.rows; ++ty) {
        const int py = tile.y0 + ty;
        for (int tx = 0; tx < tile.columns; ++tx) {
          const int px = tile.x0 + tx;
          float a = 0.0f;
          float alpha = 1.0f;
          Rgb colour{};
          if (px >= imageX && px < imageX + W && py >= imageY && py < imageY + H) {
            const int lx = px - imageX;
            const int ly = py - imageY;
            // The same coverage that went into the mask, computed afresh because the blur has
            // overwritten it there.
            a = roundedCoverage(lx, ly, fw, fh, fr);
            // The image's offset on the page means that input and output tiles don't line up, so
            // the input tile is looked up for each pixel.
            const std::array<float, 4> in = readPixel(
                input.tile(lx / core::kTileSize, ly / core::kTileSize)->data +
                    tileOffset(lx % core::kTileSize, ly % core::kTileSize, C),
                C);
            // Cut corners show the inner colour even when the inner border is zero wide. With
            // inner 1.0, image 0.2 and coverage 0.25 the result is 0.8.
            for (int c = 0; c < 3; ++c) colour[c] = innerRgb[c] + (in[c] - innerRgb[c]) * a;
            // The alpha fades to 1 along with the colour: the image keeps its own transparency
            // where fully covered, while the cut corners are opaque.
            alpha = 1.0f + (in[3] - 1.0f) * a;
          } else {
            const bool inInner = px >= offX && px < innerRight && py >= offY && py < innerBottom;
            colour = inInner ? innerRgb : outerRgb;
          }
          if (shadow) {
            const float m = mask[static_cast<std::size_t>(py) * static_cast<std::size_t>(outW) + px] * shadowOpacity;
            // The factor 1 - a keeps the shadow off the image itself: full coverage leaves the
            // colour as it is. On the border, a mask value of 0.5 at opacity 0.35 multiplies the
            // colour by 0.825. Alpha is not changed.
            for (float& c : colour) c *= 1.0f - (1.0f - a) * m;
          }
          float* q = tile.out + tileOffset(tx, ty, C);
          // Only the channels the image has are written, so a one-channel image gets just the red
          // part of the border colours.
          q[0] = colour[0];
          if (C >= 2) q[1] = colour[1];
          if (C >= 3) q[2] = colour[2];
          if (C >= 4) q[3] = alpha;
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerFrameNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.render.frame";
  d.displayName = "Rahmen";
  d.category = "Generate";
  d.description =
      "Legt Rand, Passepartout und ein Ziel-Seitenverhältnis um ein Bild, ohne es zu beschneiden. Gedacht für den "
      "Serien-Export in Social-Media- oder Druckformate.";
  d.version = {0, 1, 0};
  // One output pixel can depend on distant input: the automatic colours are drawn from the whole
  // image and the shadow is blurred across the page.
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  using K = runtime::ParamKind;
  // The default is a double because evaluate reads these parameters with std::get<double>, which
  // throws on any other alternative; the enums use 0LL for the same reason.
  auto number = [](const char* key, const char* label, double value, double lo, double hi, const char* hint) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = K::Float, .defaultValue = value, .min = lo, .max = hi,
                              .uiHint = hint};
  };
  auto colour = [](const char* key, const char* label) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = K::Color,
                              .defaultValue = core::Color{1.0f, 1.0f, 1.0f, 1.0f}, .uiHint = "colorpicker"};
  };
  // The keys must match the strings evaluate asks for, and the position of an enum label is the
  // number it compares against. Reordering the aspect labels would also mean reordering kRatios,
  // where the A format is 8, and moving the custom case from 9.
  d.params = {
      {.key = "unit", .label = "Einheit", .kind = K::Enum, .defaultValue = 0LL,
       .enumLabels = {"Prozent der kurzen Kante", "Pixel"}},
      number("innerWidth", "Innenrand", 0.0, 0.0, 50.0, "slider"),
      colour("innerColor", "Innenfarbe"),
      number("outerWidth", "Außenrand", 5.0, 0.0, 50.0, "slider"),
      {.key = "outerColorMode", .label = "Außenfarbe-Modus", .kind = K::Enum, .defaultValue = 0LL,
       .enumLabels = {"Fest", "Weiß", "Schwarz", "Dominante Bildfarbe", "Durchschnittsfarbe",
                      "Durchschnitt, abgedunkelt"}},
      colour("outerColor", "Außenfarbe"),
      {.key = "aspect", .label = "Seitenverhältnis", .kind = K::Enum, .defaultValue = 0LL,
       .enumLabels = {"Wie Bild", "1:1", "4:5", "5:4", "3:2", "2:3", "16:9", "9:16", "A-Format (1:√2)",
                      "Benutzerdefiniert"}},
      number("aspectW", "Seitenverhältnis Breite", 1.0, 0.01, 100.0, ""),
      number("aspectH", "Seitenverhältnis Höhe", 1.0, 0.01, 100.0, ""),
      number("cornerRadius", "Eckenradius", 0.0, 0.0, 50.0, "slider"),
      {.key = "shadow", .label = "Schatten", .kind = K::Bool, .defaultValue = false, .uiHint = "checkbox"},
      number("shadowSize", "Schattengröße (px)", 2.0, 0.0, 200.0, ""),
      number("shadowOpacity", "Schattendeckkraft", 0.35, 0.0, 1.0, "slider"),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<FrameNode>(d));
}

}  // namespace velto::nodes::detail
