// velto.io.svgload: an SVG drawing rasterised at a target width or a scale of
// its own size, converted to linear light and laid over a background colour.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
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

    // Zeroed memory as calloc gives it: a large block comes as fresh pages,
    // which read as zero without a pass over them before the transfer writes
    // the picture into them.
    const std::unique_ptr<std::uint8_t, decltype(&std::free)> rgba8(
        static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 4)),
        &std::free);
    if (!rgba8) {
      ctx.setError(decodeOutOfMemoryMessage(file));
      return;
    }
    const platform::SvgHelperResult drawn = drawing.render(f, w, h, rgba8.get());
    if (drawn == platform::SvgHelperResult::DrawFailed) {
      ctx.setError(core::localizedMessage("Rasterisierer konnte nicht erzeugt werden", "Failed to create the rasterizer"));
      return;
    }
    if (drawn != platform::SvgHelperResult::Done) {
      ctx.setError(helperErrorMessage(drawn, settings, file));
      return;
    }

    core::ImageDesc desc;
    desc.width = w;
    desc.height = h;
    desc.channels = 4;
    // Every sample inside the image is written below.
    std::optional<core::ImageBuffer> image = makeOutputImage(ctx, descriptor(), desc, core::TileFill::ForOverwrite);
    if (!image) return;
    image->desc.originPath = file;
    const runtime::ParamValue bgParam = ctx.param("background");
    const core::Color* bgColor = std::get_if<core::Color>(&bgParam);
    const core::Color bg = bgColor != nullptr ? *bgColor : core::Color{};
    const bool composite = bg.a > 0.0f;
    const float* table = srgb8ToLinearTable();
    const float* opacity = opacityTable();
    // The 8-bit picture goes straight into the tiles: no interleaved float
    // copy of the whole image is held.
    forEachOutputTile(ctx, *image, [&](const TileSpan& tile) {
      for (int y = 0; y < tile.rows; ++y) {
        const std::uint8_t* from =
            rgba8.get() + (static_cast<std::size_t>(tile.y0 + y) * static_cast<std::size_t>(w) + tile.x0) * 4;
        float* to = tile.out + tileOffset(0, y, 4);
        for (int x = 0; x < tile.columns; ++x, from += 4, to += 4) {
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
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*image));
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
