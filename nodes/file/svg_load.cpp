// velto.io.svgload: an SVG drawing rasterised at a target width or a scale of
// its own size, converted to linear light and laid over a background colour.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/input_file.h"
#include "core/messages.h"
#include "core/paths.h"
#include "nodes/common/context_params.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/source_file.h"
#include "nodes/file/file_nodes.h"
#include "nodes/io/decoded_image.h"
#include "platform/isolated_svg_drawing.h"
#include "runtime/node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

std::string parseErrorMessage(const std::string& file) {
  return core::localizedMessage(
             "SVG-Datei konnte nicht geladen oder geparst werden (oder hat keine gültigen Abmessungen): ",
             "Failed to load or parse the SVG file (or it has no valid dimensions): ") +
         file;
}

// Why the drawing process gave no drawing or no picture.
std::string helperErrorMessage(platform::SvgHelperResult result, const platform::SvgHelperSettings& settings,
                               const std::string& file) {
  switch (result) {
    case platform::SvgHelperResult::TimedOut: {
      const long long ms = settings.timeLimit.count();
      const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
      return core::localizedMessage("SVG-Datei braucht zum Zeichnen zu lange (Zeitgrenze " + limit +
                                        " überschritten, Zeichnen abgebrochen): ",
                                    "Drawing the SVG file takes too long (time limit of " + limit +
                                        " exceeded, drawing stopped): ") +
             file;
    }
    case platform::SvgHelperResult::NotStarted:
      return core::localizedMessage("SVG-Zeichenprozess konnte nicht gestartet werden: ",
                                    "Failed to start the SVG drawing process: ") +
             platform::svgHelperProgram(settings);
    default:
      return core::localizedMessage(
                 "SVG-Zeichenprozess ist abgebrochen (zu wenig Speicher oder fehlerhafte Datei): ",
                 "The SVG drawing process failed (out of memory or a malformed file): ") +
             file;
  }
}

// 256 entries: entry i is the opacity of the 8-bit alpha i, i / 255.
const float* opacityTable() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = static_cast<float>(i) / 255.0f;
    return t;
  }();
  return table.data();
}

using RunRows = platform::IsolatedSvgDrawing::Rows;

// round(v), halves away from zero, at least 1.
double sideOf(double v) {
  const double r = std::round(v);
  return r >= 1.0 ? r : 1.0;
}

class SvgLoadNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const std::string file = stringParam(ctx, "file");
    lastPath_ = file;
    if (!requirePath(ctx, file)) return;
    std::optional<std::vector<std::uint8_t>> bytes = core::readInputFile(file, kMaxImageFileBytes);
    if (!bytes || bytes->empty()) {
      ctx.setError(parseErrorMessage(file));
      return;
    }
    const platform::SvgHelperSettings settings = platform::svgHelperSettings();
    platform::IsolatedSvgDrawing drawing(bytes->data(), bytes->size(), settings);
    bytes.reset();
    if (drawing.result() != platform::SvgHelperResult::Done) {
      ctx.setError(drawing.result() == platform::SvgHelperResult::NotDrawable
                       ? parseErrorMessage(file)
                       : helperErrorMessage(drawing.result(), settings, file));
      return;
    }

    const float W = static_cast<float>(drawing.width());
    const float H = static_cast<float>(drawing.height());
    const float k = intParam(ctx, "mode") == 1 ? static_cast<float>(doubleParam(ctx, "scale"))
                                                : static_cast<float>(std::max(1LL, intParam(ctx, "width"))) / W;
    const float f = std::max(ctx.renderScale() * k, 1.0f / 65536.0f);
    // Sizes in double first: a thin drawing at a large width, or a large one
    // at scale 100, must be refused, not wrapped into an int.
    const double wd = sideOf(static_cast<double>(W) * static_cast<double>(f));
    const double hd = sideOf(static_cast<double>(H) * static_cast<double>(f));
    std::string error;
    const auto clamp = [](double v) { return v < 4.0e18 ? static_cast<std::int64_t>(v) : std::int64_t{4} << 60; };
    if (!checkDecodePixelLimit(clamp(wd), clamp(hd), file, error)) {
      ctx.setError(std::move(error));
      return;
    }
    const int w = static_cast<int>(wd);
    const int h = static_cast<int>(hd);

    core::ImageDesc desc;
    desc.width = w;
    desc.height = h;
    desc.channels = 4;
    // Every sample inside the image is written as its rows arrive.
    std::optional<core::ImageBuffer> image = makeOutputImage(ctx, descriptor(), desc, core::TileFill::ForOverwrite);
    if (!image) return;
    image->desc.originPath = file;
    const runtime::ParamValue bgParam = ctx.param("background");
    const core::Color* bgColor = std::get_if<core::Color>(&bgParam);
    const core::Color bg = bgColor != nullptr ? *bgColor : core::Color{};
    const bool composite = bg.a > 0.0f;
    const float* table = srgb8ToLinearTable();
    const float* opacity = opacityTable();
    // Pixels [x0, x0 + columns) of a row of the picture into the row of the
    // tile at `to`; zeros where `from` is null.
    const auto convert = [&](const std::uint8_t* from, float* to, int columns) {
      if (from == nullptr) {
        std::fill(to, to + static_cast<std::size_t>(columns) * 4, 0.0f);
        return;
      }
      for (int x = 0; x < columns; ++x, from += 4, to += 4) {
        const float a = opacity[from[3]];
        const float r = table[from[0]], g = table[from[1]], b = table[from[2]];
        if (!composite) {
          to[0] = r, to[1] = g, to[2] = b, to[3] = a;
          continue;
        }
        const float c = 1.0f - a;
        const float alpha = a + bg.a * c;
        if (alpha > 0.000001f) {
          to[0] = (r * a + bg.r * bg.a * c) / alpha;
          to[1] = (g * a + bg.g * bg.a * c) / alpha;
          to[2] = (b * a + bg.b * bg.a * c) / alpha;
        } else {
          to[0] = to[1] = to[2] = 0.0f;
        }
        to[3] = alpha;
      }
    };
    // The tiles made writable once, here: the runs write parts of them from
    // several threads.
    const int across = image->tilesAcross();
    std::vector<float*> tiles(static_cast<std::size_t>(across) * static_cast<std::size_t>(image->tilesDown()));
    for (std::size_t t = 0; t < tiles.size(); ++t) {
      tiles[t] = image->mutableTile(static_cast<int>(t % static_cast<std::size_t>(across)),
                                    static_cast<int>(t / static_cast<std::size_t>(across)))
                     ->mutableData();
    }
    // Each run of rows, within one row of tiles, goes into the tiles on the
    // workers in pieces of a tile's columns and a few rows, while the next
    // run is received. Pieces a cancelled loop skipped are zeroed, as tiles
    // taken zeroed would read.
    constexpr int kPieceRows = 16;
    const platform::SvgHelperResult drawn = drawing.render(f, w, h, core::kTileSize, [&](const RunRows& run) {
      const int ty = run.y0 / core::kTileSize;
      const int tx0 = run.x0 / core::kTileSize;
      const int tilesInRun = (run.x0 + run.columns - 1) / core::kTileSize - tx0 + 1;
      const int groups = (run.rows + kPieceRows - 1) / kPieceRows;
      const std::size_t count = static_cast<std::size_t>(tilesInRun) * static_cast<std::size_t>(groups);
      const std::size_t rowBytes = static_cast<std::size_t>(run.columns) * 4;
      const auto piece = [&](std::size_t i, bool write) {
        const int tx = tx0 + static_cast<int>(i % static_cast<std::size_t>(tilesInRun));
        const int g = static_cast<int>(i / static_cast<std::size_t>(tilesInRun));
        const int xBegin = std::max(run.x0, tx * core::kTileSize);
        const int xEnd = std::min(run.x0 + run.columns, (tx + 1) * core::kTileSize);
        float* tile = tiles[static_cast<std::size_t>(ty * across + tx)];
        for (int y = g * kPieceRows; y < std::min(run.rows, (g + 1) * kPieceRows); ++y) {
          const std::uint8_t* row = run.pixels + static_cast<std::size_t>(y) * rowBytes;
          float* to = tile + tileOffset(xBegin - tx * core::kTileSize, run.y0 + y - ty * core::kTileSize, 4);
          convert(write ? row + static_cast<std::size_t>(xBegin - run.x0) * 4 : nullptr, to, xEnd - xBegin);
        }
      };
      const std::unique_ptr<bool[]> reached(new bool[count]());
      ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
        std::fill(reached.get() + begin, reached.get() + end, true);
        for (std::size_t i = begin; i < end; ++i) piece(i, true);
      });
      for (std::size_t i = 0; i < count; ++i) {
        if (!reached[i]) piece(i, false);
      }
    });
    if (drawn == platform::SvgHelperResult::DrawFailed) {
      ctx.setError(core::localizedMessage("Rasterisierer konnte nicht erzeugt werden", "Failed to create the rasterizer"));
      return;
    }
    if (drawn != platform::SvgHelperResult::Done) {
      ctx.setError(helperErrorMessage(drawn, settings, file));
      return;
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*image));
  }

  // The stamp of the file this evaluation reads, as it is now; the LUT bake
  // key, asked without the run's values, takes the file the previous
  // evaluation read.
  std::uint64_t cacheSaltFor(const runtime::ParamView& params, const std::vector<core::Value>&) const override {
    return paramFileStamp(params, "file");
  }
  std::uint64_t cacheSalt() const override { return fileStamp(lastPath_); }

 private:
  std::string lastPath_;
};

}  // namespace

bool registerSvgLoadNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.io.svgload";
  d.displayName = "SVG laden";
  d.category = "IO";
  d.description =
      "Rastert eine SVG-Vektorgrafik in ein Pixelbild, immer mit Kantenglättung. „Modus“ wählt Zielbreite oder "
      "Skalierung, „Hintergrund“ legt eine Farbe unter die Grafik.";
  d.version = {0, 1, 0};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = "file", .label = "Datei", .kind = runtime::ParamKind::File, .defaultValue = std::string(),
       .uiHint = "filepicker", .auxLabelsA = {"SVG (*.svg)"}},
      {.key = "mode", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Breite in Pixel", "Skalierung"}},
      {.key = "width", .label = "Breite (px)", .kind = runtime::ParamKind::Int, .defaultValue = 1024LL, .min = 1LL,
       .max = 16384LL, .uiHint = "spinbox"},
      {.key = "scale", .label = "Skalierung", .kind = runtime::ParamKind::Float, .defaultValue = 1.0, .min = 0.001,
       .max = 100.0},
      {.key = "background", .label = "Hintergrund", .kind = runtime::ParamKind::Color,
       .defaultValue = core::Color{0.0f, 0.0f, 0.0f, 0.0f}, .uiHint = "colorpicker"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<SvgLoadNode>(d));
}

}  // namespace velto::nodes::detail
