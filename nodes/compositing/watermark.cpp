// velto.render.watermark: a signature text, a logo or both laid
// semi-transparently over an image, once at one of nine positions or as a
// rotated pattern over the whole image, plus the watermark alone as an RGBA
// overlay. Every size follows the image (font size and gap the short edge,
// logo width and margins the width and height), so one patch serves a batch.
#include <stb/stb_truetype.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/buffer_pool.h"
#include "core/canvas.h"
#include "core/color.h"
#include "core/dense_image.h"
#include "core/image_limits.h"
#include "core/paths.h"
#include "core/resample.h"
#include "core/text_kit.h"
#include "core/tile_loop.h"
#include "engine/area_downsample.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/compositing/text_nodes.h"
#include "nodes/print/print_layer.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Red, green, blue and alpha of a pixel of `channels` samples: a missing
// green or blue repeats channel 0, a missing alpha is 1.
inline RgbaColor readPixel(const float* p, int channels) {
  return RgbaColor{p[0], channels >= 2 ? p[1] : p[0], channels >= 3 ? p[2] : p[0], channels >= 4 ? p[3] : 1.0f};
}

// Whether every sample of `tile` outside its first `rows` rows and `columns`
// columns (what lies beyond the image in an edge tile) is +0.
bool zeroBeyond(const core::Tile& tile, int columns, int rows) {
  const auto channels = static_cast<std::size_t>(tile.channels);
  const std::size_t rowFloats = static_cast<std::size_t>(core::kTileSize) * channels;
  std::uint32_t bits = 0;
  const auto gather = [&bits](const float* from, std::size_t n) {
    std::uint32_t any = 0;
    for (std::size_t i = 0; i < n; ++i) any |= std::bit_cast<std::uint32_t>(from[i]);
    bits |= any;
  };
  if (columns < core::kTileSize) {
    const std::size_t first = static_cast<std::size_t>(columns) * channels;
    for (int y = 0; y < rows; ++y) {
      gather(tile.data + static_cast<std::size_t>(y) * rowFloats + first, rowFloats - first);
    }
  }
  if (rows < core::kTileSize) {
    gather(tile.data + static_cast<std::size_t>(rows) * rowFloats,
           static_cast<std::size_t>(core::kTileSize - rows) * rowFloats);
  }
  return bits == 0;
}

// The watermark before placement: logo at the top left, text below it.
struct Block {
  int width = 0;
  int height = 0;
  std::vector<float> rgba;  // straight alpha, row-major
};

// The text drawn with its shadow and outline on a canvas of its own.
struct TextCanvas {
  int width = 0;
  int height = 0;
  std::vector<float> rgba;
};

class WatermarkNode final : public runtime::INode {
 public:
  using INode::INode;

  // The stamp of the font this evaluation resolves, as it is now; the LUT
  // bake key, asked without the run's values, takes the font the previous
  // evaluation resolved.
  std::uint64_t cacheSaltFor(const runtime::ParamView& params, const std::vector<core::Value>&) const override {
    return fontFileStamp(params);
  }
  std::uint64_t cacheSalt() const override { return fileStamp(resolvedFontPath_); }

  void evaluate(runtime::EvalContext& ctx) override {
    const double opacity = std::get<double>(ctx.param("opacity"));
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const core::ImageBuffer* logo = usableImageInput(ctx, 1);
    const std::string* connected = ctx.input(2).getString();
    const std::string text = connected != nullptr ? *connected : std::get<std::string>(ctx.param("text"));
    const int W = src->desc.width;
    const int H = src->desc.height;
    core::ImageDesc overlayDesc = src->desc;
    overlayDesc.channels = 4;

    if (!(opacity > 0.0) || (text.empty() && logo == nullptr)) {
      std::optional<core::ImageBuffer> overlay = makeOutputImage(ctx, descriptor(), overlayDesc);
      if (!overlay) return;
      ctx.setOutput(0, core::Value(ctx.input(0)));
      setImageOutput(ctx, descriptor(), 1, std::move(*overlay));
      return;
    }

    resolvedFontPath_.clear();
    const float rs = ctx.renderScale();
    const double S = std::min(W, H);
    const double fontSize = std::get<double>(ctx.param("fontSize"));

    TextCanvas textCanvas;
    if (!text.empty() && !drawText(ctx, text, fontSize, S, rs, textCanvas)) return;

    Block block;
    if (!buildBlock(ctx, logo, textCanvas, fontSize, S, W, block)) return;

    const bool tiled = std::get<bool>(ctx.param("tile"));
    const double tileAngle = std::get<double>(ctx.param("tileAngle"));
    const long long position = std::get<long long>(ctx.param("position"));
    const double offsetX = std::get<double>(ctx.param("offsetX"));
    const double offsetY = std::get<double>(ctx.param("offsetY"));

    // The same bounds a fresh result and overlay would meet, checked before
    // anything is taken.
    const int C = src->desc.channels;
    for (const int channels : {C, 4}) {
      if (core::imageTileBytes(W, H, channels) > core::maxImageTileBytes()) {
        reportImageTooLarge(ctx, descriptor(), W, H, channels);
        return;
      }
    }

    const double bw = block.width;
    const double bh = block.height;
    const double spacing = 1.5 * bw;
    const double theta = tileAngle * kPi / 180.0;
    const double cosT = std::cos(theta);
    const double sinT = std::sin(theta);
    const double cx = W / 2.0;
    const double cy = H / 2.0;
    const long long column = position % 3;
    const long long row = position / 3;
    const double mx = offsetX / 100.0 * W;
    const double my = offsetY / 100.0 * H;
    const double x = column == 0 ? mx : (column == 1 ? (W - bw) * 0.5 : W - mx - bw);
    const double y = row == 0 ? my : (row == 1 ? (H - bh) * 0.5 : H - my - bh);
    const double x0 = std::round(x);
    const double y0 = std::round(y);
    const auto wOpacity = static_cast<float>(opacity);
    const core::ImageBuffer& input = *src;

    // Whether the placed block covers image column px or row py (every one
    // for the pattern): outside either, blockPixel is null.
    const auto blockColumn = [&](int px) {
      const double bx = px - x0;
      return tiled || (bx >= 0.0 && bx < bw);
    };
    const auto blockRow = [&](int py) {
      const double by = py - y0;
      return tiled || (by >= 0.0 && by < bh);
    };

    // The block pixel under image pixel (px, py), or null outside every block.
    const auto blockPixel = [&](int px, int py) -> const float* {
      double bx = 0.0;
      double by = 0.0;
      if (tiled) {
        const double dx = px + 0.5 - cx;
        const double dy = py + 0.5 - cy;
        double u = dx * cosT + dy * sinT;
        double v = -dx * sinT + dy * cosT;
        u -= spacing * std::floor(u / spacing + 0.5);
        v -= spacing * std::floor(v / spacing + 0.5);
        if (!(std::abs(u) < bw / 2.0 && std::abs(v) < bh / 2.0)) return nullptr;
        bx = std::clamp(std::floor(u + bw / 2.0), 0.0, bw - 1.0);
        by = std::clamp(std::floor(v + bh / 2.0), 0.0, bh - 1.0);
      } else {
        bx = px - x0;
        by = py - y0;
        if (!(bx >= 0.0 && bx < bw && by >= 0.0 && by < bh)) return nullptr;
      }
      return block.rgba.data() + (static_cast<std::size_t>(by) * static_cast<std::size_t>(block.width) +
                                  static_cast<std::size_t>(bx)) *
                                     4;
    };

    // The tile columns and rows the block reaches; a placed block reaches a
    // few tiles of a large image. The result's other tiles are the input's
    // own, shared, and the overlay's one zero tile, shared: a later write into
    // a shared tile copies it first.
    const int across = input.tilesAcross();
    const int down = input.tilesDown();
    const auto count = static_cast<std::size_t>(across) * static_cast<std::size_t>(down);
    // The columns and rows of tile t inside the image.
    const auto tileColumns = [&](std::size_t t) {
      return std::min(core::kTileSize, W - static_cast<int>(t % static_cast<std::size_t>(across)) * core::kTileSize);
    };
    const auto tileRows = [&](std::size_t t) {
      return std::min(core::kTileSize, H - static_cast<int>(t / static_cast<std::size_t>(across)) * core::kTileSize);
    };
    std::vector<char> columnReached(static_cast<std::size_t>(across), 0);
    std::vector<char> rowReached(static_cast<std::size_t>(down), 0);
    for (int px = 0; px < W; ++px) {
      if (blockColumn(px)) columnReached[static_cast<std::size_t>(px / core::kTileSize)] = 1;
    }
    for (int py = 0; py < H; ++py) {
      if (blockRow(py)) rowReached[static_cast<std::size_t>(py / core::kTileSize)] = 1;
    }
    const auto reachedTile = [&](std::size_t t) {
      return columnReached[t % static_cast<std::size_t>(across)] && rowReached[t / static_cast<std::size_t>(across)];
    };
    // The tiles in the order they are dealt: those the block reaches first,
    // so the threads share the compositing.
    std::vector<std::size_t> order;
    order.reserve(count);
    for (std::size_t t = 0; t < count; ++t) {
      if (reachedTile(t)) order.push_back(t);
    }
    const std::size_t marked = order.size();
    for (std::size_t t = 0; t < count; ++t) {
      if (!reachedTile(t)) order.push_back(t);
    }

    core::BufferPool& pool = ctx.bufferPool();
    core::ImageBuffer out;
    core::ImageBuffer overlay;
    out.desc = src->desc;
    out.desc.placement = 0;
    overlay.desc = out.desc;
    overlay.desc.channels = 4;
    out.pool = &pool;
    overlay.pool = &pool;
    std::vector<std::shared_ptr<core::Tile>> freshOut;
    std::vector<std::shared_ptr<core::Tile>> freshOverlay;
    try {
      // Tiles a cancelled run does not reach read 0, as zeroed fresh tiles
      // would.
      const std::shared_ptr<core::Tile> zero = pool.acquireTile(C);
      const std::shared_ptr<core::Tile> zeroOverlay = C == 4 ? zero : pool.acquireTile(4);
      out.tiles.assign(count, zero);
      overlay.tiles.assign(count, zeroOverlay);
      // Every sample of a reached result tile inside the image is written
      // below; a reached overlay tile is zeroed there, on the loop's threads.
      freshOut = pool.acquireTilesForOverwrite(C, marked, [&](std::size_t i, core::Tile& tile) {
        core::zeroOutside(tile, tileColumns(order[i]), tileRows(order[i]));
      });
      freshOverlay = pool.acquireTilesForOverwrite(4, marked, {});
    } catch (const std::bad_alloc&) {
      reportImageTooLarge(ctx, descriptor(), W, H, C);
      return;
    }

    // Composites the block over a tile it reaches: rows and columns outside
    // the block keep the input's samples and the overlay's zeros.
    const auto compositeTile = [&](const TileSpan& tile, float* over) {
      const float* in = input.tiles[tile.index]->data;
      int first = 0;
      int last = tile.columns;
      if (!tiled) {
        while (first < tile.columns && !blockColumn(tile.x0 + first)) ++first;
        while (last > first && !blockColumn(tile.x0 + last - 1)) --last;
      }
      for (int ty = 0; ty < tile.rows; ++ty) {
        const std::size_t offset = tileOffset(0, ty, C);
        if (!blockRow(tile.y0 + ty)) {
          std::copy(in + offset, in + offset + static_cast<std::size_t>(tile.columns) * C, tile.out + offset);
          continue;
        }
        std::copy(in + offset, in + tileOffset(first, ty, C), tile.out + offset);
        std::copy(in + tileOffset(last, ty, C), in + tileOffset(tile.columns, ty, C),
                  tile.out + tileOffset(last, ty, C));
        for (int tx = first; tx < last; ++tx) {
          const float* p = in + tileOffset(tx, ty, C);
          float* q = tile.out + tileOffset(tx, ty, C);
          float* o = over + tileOffset(tx, ty, 4);
          RgbaColor pixel = readPixel(p, C);
          const float* b = blockPixel(tile.x0 + tx, tile.y0 + ty);
          if (b != nullptr && b[3] > 0.0f) {
            const float wa = b[3] * wOpacity;
            const float a = pixel[3];
            const float oa = a * (1.0f - wa) + wa;
            if (oa <= 1e-6f) {
              pixel = RgbaColor{0.0f, 0.0f, 0.0f, 0.0f};
            } else {
              for (int c = 0; c < 3; ++c) pixel[c] = (b[c] * wa + pixel[c] * a * (1.0f - wa)) / oa;
              pixel[3] = oa;
            }
            o[0] = b[0];
            o[1] = b[1];
            o[2] = b[2];
            o[3] = wa;
          }
          for (int c = 0; c < C; ++c) q[c] = pixel[static_cast<std::size_t>(c)];
        }
      }
    };

    // An edge tile of the input whose samples beyond the image are not all 0
    // is copied instead of shared, after the loop, so that the result's are.
    std::vector<char> copied(count, 0);
    IndexDealer dealer(count);
    ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
      dealer.deal(end - begin, [&](std::size_t k) {
        const std::size_t t = order[k];
        if (k >= marked) {
          if (zeroBeyond(*input.tiles[t], tileColumns(t), tileRows(t))) {
            out.tiles[t] = input.tiles[t];
          } else {
            copied[t] = 1;
          }
          return;
        }
        out.tiles[t] = std::move(freshOut[k]);
        overlay.tiles[t] = std::move(freshOverlay[k]);
        float* over = overlay.tiles[t]->mutableData();
        std::fill(over, over + overlay.tiles[t]->sampleCount(), 0.0f);
        compositeTile(outputTileSpan(out, t, across), over);
      });
    });
    for (std::size_t t = 0; t < count; ++t) {
      if (!copied[t]) continue;
      const int columns = tileColumns(t);
      const int rows = tileRows(t);
      try {
        out.tiles[t] = pool.acquireTileForOverwrite(C, columns, rows);
      } catch (const std::bad_alloc&) {
        reportImageTooLarge(ctx, descriptor(), W, H, C);
        return;
      }
      const float* in = input.tiles[t]->data;
      float* to = out.tiles[t]->mutableData();
      for (int y = 0; y < rows; ++y) {
        const std::size_t offset = tileOffset(0, y, C);
        std::copy(in + offset, in + offset + static_cast<std::size_t>(columns) * C, to + offset);
      }
    }
    out.desc.originPath = src->desc.originPath;
    overlay.desc.originPath = src->desc.originPath;
    setImageOutput(ctx, descriptor(), 0, std::move(out));
    setImageOutput(ctx, descriptor(), 1, std::move(overlay));
  }

 private:
  // The text with its shadow and outline on a canvas padded for both.
  bool drawText(runtime::EvalContext& ctx, std::string const& text, double fontSize, double S, float rs,
                TextCanvas& canvas) {
    std::vector<unsigned char> fontBytes;
    stbtt_fontinfo font;
    std::string error;
    if (loadNodeFont(std::get<std::string>(ctx.param("fontFile")), resolvedFontPath_, fontBytes, font, error) !=
        FontLoad::Loaded) {
      ctx.setError(std::move(error));
      return false;
    }
    const double ph = std::max(1.0, fontSize / 100.0 * S);
    const float scale = fontScaleForSize(font, ph);
    const TextLines lines = decodeUtf8Lines(text);
    const TextMetrics metrics = measureTextLines(font, lines, scale);

    double outline = std::get<double>(ctx.param("outline"));
    if (std::isnan(outline)) outline = 0.0;
    const bool shadow = std::get<bool>(ctx.param("shadow"));
    const float ro = rs * static_cast<float>(outline);
    const double po = ro > 0.0f ? std::ceil(static_cast<double>(ro)) : 0.0;
    const int so = std::max(1, roundToInt(2.0 * rs, 1, 1 << 20));
    const double pad = shadow ? std::max(po, 2.0 * so) : po;
    if (!textBlockFits(metrics.width + 2.0 * pad, metrics.height + 2.0 * pad, error)) {
      ctx.setError(std::move(error));
      return false;
    }
    const int p = static_cast<int>(pad);
    canvas.width = metrics.width + 2 * p;
    canvas.height = metrics.height + 2 * p;
    const std::vector<float> coverage =
        rasterizeTextWindow(font, lines, metrics, scale, -p, -p, canvas.width, canvas.height);
    std::vector<float> shadowMask;
    if (shadow) {
      shadowMask = boxBlurCoverageMask(shiftCoverageMask(coverage, canvas.width, canvas.height, so, so), canvas.width,
                                       canvas.height, so);
    }
    std::vector<float> outlineMask;
    if (ro > 0.0f) outlineMask = dilateCoverageMask(coverage, canvas.width, canvas.height, ro);

    const core::Color color = std::get<core::Color>(ctx.param("color"));
    canvas.rgba.assign(coverage.size() * 4, 0.0f);
    for (std::size_t i = 0; i < coverage.size(); ++i) {
      RgbaColor px{0.0f, 0.0f, 0.0f, 0.0f};
      if (shadow) px = blendOver(RgbaColor{0.0f, 0.0f, 0.0f, 0.5f * shadowMask[i]}, px);
      if (ro > 0.0f) px = blendOver(RgbaColor{0.0f, 0.0f, 0.0f, 0.5f * outlineMask[i]}, px);
      px = blendOver(RgbaColor{color.r, color.g, color.b, coverage[i]}, px);
      std::copy(px.begin(), px.end(), canvas.rgba.begin() + static_cast<std::ptrdiff_t>(i * 4));
    }
    return true;
  }

  // The logo scaled to its width, and the block holding logo and text; the
  // text's pixels move into the block when it is the text alone.
  bool buildBlock(runtime::EvalContext& ctx, const core::ImageBuffer* logo, TextCanvas& text, double fontSize,
                  double S, int W, Block& block) {
    int lw = 0;
    int lh = 0;
    std::vector<float> logoPixels;
    int logoChannels = 0;
    if (logo != nullptr) {
      const int logoW = logo->desc.width;
      const int logoH = logo->desc.height;
      logoChannels = logo->desc.channels;
      const double logoScale = std::get<double>(ctx.param("logoScale"));
      const double lwD = std::max(1.0, std::round(logoScale / 100.0 * W));
      const double lhD = std::max(1.0, std::round(static_cast<double>(logoH) / logoW * lwD));
      // The scaled logo and the block it lies in, both before anything is made.
      const double blockW = std::max(lwD, static_cast<double>(text.width));
      if (!layerFitsMemory(ctx, descriptor(), roundToInt64(lwD), roundToInt64(lhD), logoChannels,
                           static_cast<std::uint64_t>(4 * logoChannels)) ||
          !layerFitsMemory(ctx, descriptor(), roundToInt64(blockW), roundToInt64(lhD + text.height), 4, 16)) {
        return false;
      }
      lw = static_cast<int>(lwD);
      lh = static_cast<int>(lhD);
      DenseImage dense(ctx, *logo);
      if (lw == logoW && lh == logoH) {
        logoPixels = std::move(dense.pixels);
      } else if (logoW < lw || logoH < lh) {
        logoPixels = resamplePixelsBilinear(dense.pixels, logoW, logoH, lw, lh, logoChannels);
      } else {
        logoPixels = engine::areaDownsample(ctx, dense.pixels, logoW, logoH, lw, lh, logoChannels);
      }
    }
    const double gapD = (logo != nullptr && text.width > 0) ? std::max(0.0, std::round(fontSize * 0.5 / 100.0 * S)) : 0.0;
    const double bw = std::max({1.0, static_cast<double>(lw), static_cast<double>(text.width)});
    const double bh = std::max(1.0, gapD + lh + text.height);
    if (!layerFitsMemory(ctx, descriptor(), roundToInt64(bw), roundToInt64(bh), 4, 16)) return false;
    const int gap = static_cast<int>(gapD);
    block.width = static_cast<int>(bw);
    block.height = static_cast<int>(bh);
    if (logo == nullptr && block.width == text.width && block.height == text.height &&
        text.rgba.size() == static_cast<std::size_t>(block.width) * static_cast<std::size_t>(block.height) * 4) {
      block.rgba = std::move(text.rgba);
      return true;
    }
    block.rgba.assign(static_cast<std::size_t>(block.width) * static_cast<std::size_t>(block.height) * 4, 0.0f);
    const auto bwz = static_cast<std::size_t>(block.width);
    for (int y = 0; y < lh; ++y) {
      for (int x = 0; x < lw; ++x) {
        const RgbaColor px = readPixel(
            logoPixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(lw) + x) * logoChannels,
            logoChannels);
        std::copy(px.begin(), px.end(), block.rgba.begin() + static_cast<std::ptrdiff_t>((y * bwz + x) * 4));
      }
    }
    const int r0 = logo != nullptr ? gap + lh : 0;
    for (int y = 0; y < text.height; ++y) {
      std::copy_n(text.rgba.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * text.width * 4),
                  static_cast<std::size_t>(text.width) * 4,
                  block.rgba.begin() + static_cast<std::ptrdiff_t>((static_cast<std::size_t>(r0 + y) * bwz) * 4));
    }
    return true;
  }

  std::string resolvedFontPath_;
};

}  // namespace

bool registerWatermarkNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.render.watermark";
  d.displayName = "Wasserzeichen";
  d.category = "Generate";
  d.description =
      "Legt Signatur und/oder Logo als Wasserzeichen auf ein Bild, mit Position, „Deckkraft“, „Kontur (px)“, "
      "„Schatten“ und wahlweise diagonalen „Kacheln“. Gedacht für Serienbearbeitung im HotFolder.";
  d.version = {0, 2, 0};
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  d.inputs = {{"image", types.image.id, false}, {"logo", types.image.id, true}, {"text", types.text.id, true}};
  d.outputs = {{"image", types.image.id, false}, {"overlay", types.image.id, false}};
  using K = runtime::ParamKind;
  auto number = [](const char* key, const char* label, double value, double lo, double hi, const char* hint) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = K::Float, .defaultValue = value, .min = lo, .max = hi,
                              .uiHint = hint};
  };
  d.params = {
      {.key = "text", .label = "Text", .kind = K::String, .defaultValue = std::string("© Orbisal Velto")},
      fontFileParam(),
      number("fontSize", "Schriftgröße (%)", 4.0, 0.5, 50.0, "slider"),
      {.key = "color", .label = "Farbe", .kind = K::Color, .defaultValue = core::Color{1.0f, 1.0f, 1.0f, 1.0f},
       .uiHint = "colorpicker"},
      number("opacity", "Deckkraft", 0.6, 0.0, 1.0, "slider"),
      {.key = "position", .label = "Position", .kind = K::Enum, .defaultValue = 8LL, .enumLabels = ninePositionLabels()},
      number("offsetX", "Rand X (%)", 2.0, 0.0, 50.0, ""),
      number("offsetY", "Rand Y (%)", 2.0, 0.0, 50.0, ""),
      number("logoScale", "Logo-Größe (%)", 15.0, 0.5, 100.0, ""),
      number("outline", "Kontur (px)", 0.0, 0.0, 32.0, ""),
      {.key = "shadow", .label = "Schatten", .kind = K::Bool, .defaultValue = false, .uiHint = "checkbox"},
      {.key = "tile", .label = "Kacheln", .kind = K::Bool, .defaultValue = false, .uiHint = "checkbox"},
      number("tileAngle", "Kachelwinkel", -30.0, -180.0, 180.0, "angle"),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<WatermarkNode>(d));
}

}  // namespace velto::nodes::detail
